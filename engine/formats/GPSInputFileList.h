#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <optional>

class GPSBabelFormatList;

// The checks a list of track files passes before it is converted, shared by the convert screen
// (before it asks for the output file) and the convert page (before anything starts).
//
// One converter run reads every input in one format, and GPSBabel reads nothing, without a word,
// from a file of another; a file it cannot read at all fails the whole run. So empty files are left
// out (they hold nothing in any format); unless the user chose the format for the whole list, a file
// whose format is not known is refused by name (the user is asked to choose one), and so is a list
// of recognisably different formats; and a format that the installed GPSBabel cannot read is refused
// by name. A format known only from the file's extension, where other formats use that extension
// too, is not claimed for the file: the message says the format could not be told and which formats
// such a file may be (the table's and the installed GPSBabel's), wherever the file stands in the list.
//
// Everything here reads files only and may run on any thread; the checks of a long list stop early
// once cancelled (may be null) is set, and their answer is then to be dropped.
class GPSInputFileList
{
public:
    // The files that are not empty, in order; each one left out is logged when logLeftOut.
    static QStringList withoutEmptyFiles(const QStringList &paths, bool logLeftOut = true);
    // Why the files cannot be converted in one run in the format detected from them: the first whose
    // format is not known or only claimed by its name (once the installed GPSBabel's formats are
    // known), or the first two of different formats. Absent when they can. Empty files pass.
    static std::optional<QString> detectionMessage(
        const QStringList &paths, const std::atomic<bool> *cancelled = nullptr);
    // Why files of format cannot be converted here, naming the first of them: no format at all, or
    // one the installed GPSBabel does not read and no helper of the application reads. Absent when
    // they can be, and when the installed GPSBabel's formats are not known. chosen: the user chose
    // the format (otherwise it was detected from firstPath).
    static std::optional<QString> unreadableFormatMessage(
        const std::optional<QString> &format, const QString &firstPath, bool chosen = false);
    // The checks of a list before it is converted, in order: not all empty, a converter in the
    // bundle, then (unless chosen: the user chose the format for the whole list) each file's format,
    // then the format's readability.
    struct Check
    {
        std::optional<QString> refusal; // the first reason the list cannot be converted; absent: it can
        QStringList files; // the files that are not empty, in order
        std::optional<QString> format; // the format to convert from: the chosen one, or the files' own
    };
    static Check check(const QStringList &paths, const std::optional<QString> &format, bool chosen,
        const std::atomic<bool> *cancelled = nullptr);

    // A format as messages name it: its display name, and the converter's name when it differs.
    static QString formatName(const QString &format);
    // The message for a file of no known format; for a "log" or "nmea" file, that it is not NMEA.
    static QString unknownFormatText(const QString &path);
    // The message for a list of only empty files (paths, not empty), naming the first.
    static QString emptyFilesText(const QStringList &paths);

    // The file's format as far as it can be told: absent where formatFromFile() goes by the name
    // alone and the installed GPSBabel (when known: installed not null) cannot read what it names.
    static std::optional<QString> toldFormat(const QString &path, const GPSBabelFormatList *installed);

private:
    // Whether format is claimed for the file by its extension alone, without a look into it, and the
    // installed GPSBabel cannot read it (false while the installed list is not known).
    static bool isToldByNameOnly(const QString &format, const QString &path, const GPSBabelFormatList &installed);
    // The "could not be told" message for such a file, with what else its extension may mean.
    static std::optional<QString> untoldFormatText(
        const QString &format, const QString &path, const GPSBabelFormatList &installed);
};
