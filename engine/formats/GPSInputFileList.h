#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The checks a list of track files passes before it is converted, shared by the convert screen
// (before it asks for the output file) and the convert page (before anything starts).
//
// One converter run reads every input in one format, and GPSBabel reads nothing, without a word,
// from a file of another; a file it cannot read at all fails the whole run. So empty files are left
// out (they hold nothing in any format), a list of recognisably different formats is refused unless
// the user chose the format for the whole list, and a format that the installed GPSBabel cannot read
// is refused by name.
class GPSInputFileList
{
public:
    // The files that are not empty, in order; each one left out is logged when logLeftOut.
    static QStringList withoutEmptyFiles(const QStringList &paths, bool logLeftOut = true);
    // Why the files cannot be converted in one run because they are of different formats, naming
    // the first two; absent when they can. Empty files and files whose format is not recognised pass.
    static std::optional<QString> mixedFormatsMessage(const QStringList &paths);
    // Why files of format cannot be converted here, naming the first of them: no format at all, or
    // one the installed GPSBabel does not read and no helper of the application reads. Absent when
    // they can be, and when the installed GPSBabel's formats are not known.
    static std::optional<QString> unreadableFormatMessage(
        const std::optional<QString> &format, const QString &firstPath);
    // The first reason of the three above (after a converter missing from the bundle), for a list
    // with its format; chosen tells that the user
    // chose the format for the whole list (no mixed-format refusal then).
    static std::optional<QString> refusal(const QStringList &paths, const std::optional<QString> &format, bool chosen);

    // A format as messages name it: its display name, and the converter's name when it differs.
    static QString formatName(const QString &format);
};
