#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// The track-file formats the system converts from: each pairs a converter input format name with
// its file extensions (lower case, without the period) and a display name from the
// "TrackFileFormats" localization table (the format name itself when the table has none).
//
// formatFromFile() detects a file's format from the table by its extension and, for "bin", "csv",
// "log", "nmea" and "txt", by its first records or lines. A "log" or "nmea" file is NMEA only when one of its first
// lines is an NMEA sentence (a Magellan log when the first is "$PMGN…"); one that cannot be opened, or is empty,
// goes by its extension. A "bin" file that is no Qstarz log is an
// iTrackU log only when none of its first records lies beyond the globe. It reads at most a few KiB of the file, so a
// large file without line breaks answers at once. Any other extension names its format alone, unseen: a ".trk" or
// ".trl" is also what other formats than the table's use (isDetectedByContent() tells which extensions are looked
// into).
//
// The table, its display names and its extensions are made at their first use; after that every operation may
// be called on any thread.
class TrackFileFormat
{
public:
    static constexpr const char *kDisplayNameTable = "TrackFileFormats";
    // Bytes read at most for one line during detection.
    static constexpr qint64 kMaximumDetectionLineLength = 4096;

    TrackFileFormat(const QString &format, const QStringList &extensions);

    QString name() const;
    const QString &format() const { return m_format; }
    const QStringList &extensions() const { return m_extensions; }

    // The table's formats, sorted by format name without regard to case.
    static const QList<TrackFileFormat> &trackFileFormats();
    static const QSet<QString> &readableExtensions();
    // The converter input format name of the file, or absent.
    static std::optional<QString> formatFromFile(const QString &path);
    // True when the file exists, can be read and has a readable extension.
    static bool isReadableFile(const QString &path);
    // The table's formats that use the extension (lower case, without the period), in table order.
    static QStringList formatsWithExtension(const QString &extension);
    // Whether formatFromFile() looks into a file of that extension; for any other it goes by the
    // extension alone.
    static bool isDetectedByContent(const QString &extension);
    // The extension as detection takes it: after the last period of the name, in lower case; empty
    // for none (a leading period starts a hidden name).
    static QString extensionOfPath(const QString &path);

private:
    // The format that alone has the extension; absent for one no format has or several share.
    static std::optional<QString> onlyFormatWithExtension(const QString &extension);

    QString m_format;
    QStringList m_extensions;
    // The display name, looked up on first use (null until then).
    mutable QString m_name;
};
