/*
 * Runs the checks a list of track files must pass before conversion and builds the localized
 * refusal texts, naming files by their file name only. check() drops empty files, refuses when
 * none is left or the converter is missing, then, unless the user chose the format, runs
 * detectionMessage() over the kept files and takes the first one's format. It ends with
 * unreadableFormatMessage(). detectionMessage() compares every file's detected format with the
 * first one's, and flags a format known only from the extension once the installed GPSBabel's
 * formats are ready.
 */
#include "engine/formats/GPSInputFileList.h"

#include "engine/GPSConversionHelperManager.h"
#include "engine/formats/TrackFileFormat.h"
#include "engine/helpers/GPSBabelFormatList.h"
#include "engine/helpers/GPSBabelHelper.h"
#include "platform/Localization.h"
#include "platform/SystemLog.h"

#include <QFileInfo>

#include <tuple>

namespace {

// A linear search of the format table; a format it does not list is shown by its converter name,
// which formatName() then recognises by equality.
QString displayName(const QString &format)
{
    for (const TrackFileFormat &known : TrackFileFormat::trackFileFormats()) {
        if (known.format() == format)
            return known.name();
    }
    return format;
}

QString fileName(const QString &path)
{
    return QFileInfo(path).fileName();
}

// "a", "a or b", "a, b or c".
QString alternatives(const QStringList &items)
{
    // Zero items give an empty string and one item gives that item; for "a", "b", "c" the first
    // two are joined to "a, b", which fills "%1 or %2" as "a, b or c".
    if (items.size() < 2)
        return items.value(0);
    return Localization::localizedString(QStringLiteral("%1 or %2"))
        .arg(items.first(items.size() - 1).join(QStringLiteral(", ")), items.last());
}

} // namespace

// Only regular files of size zero are dropped; a path that is no file is kept for the later checks
// to judge.
QStringList GPSInputFileList::withoutEmptyFiles(const QStringList &paths, bool logLeftOut)
{
    QStringList kept;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        // A logger's card may hold a log just begun.
        if (info.isFile() && info.size() == 0) {
            if (logLeftOut)
                SystemLog::log(QStringLiteral("The input file %1 is empty; left out of the conversion").arg(path));
            continue;
        }
        kept.append(path);
    }
    return kept;
}

// The first non-empty file sets the reference format; for formats A, A, B the message names the
// first A file and the B file.
std::optional<QString> GPSInputFileList::detectionMessage(const QStringList &paths, const std::atomic<bool> *cancelled)
{
    std::optional<QString> firstFormat;
    QString firstPath;
    // Asked for when the list is checked (check()); here only looked at, never waited for.
    const GPSBabelFormatList *installed = GPSBabelFormatList::installedIfReady();
    for (const QString &path : paths) {
        // Read before each file, so a long list stops within one file of being cancelled; the
        // absent answer is then no verdict.
        if (cancelled && cancelled->load(std::memory_order_relaxed))
            return std::nullopt;
        if (QFileInfo(path).size() == 0)
            continue;
        const std::optional<QString> format = TrackFileFormat::formatFromFile(path);
        // An unknown format is refused before the name-only check and before any comparison.
        if (!format)
            return unknownFormatText(path);
        // Told by the name alone: said so wherever the file stands in the list, not claimed as the
        // format of a list of two.
        if (std::optional<QString> untold = installed ? untoldFormatText(*format, path, *installed) : std::nullopt)
            return untold;
        if (!firstFormat) {
            firstFormat = format;
            firstPath = path;
        } else if (*format != *firstFormat) {
            return Localization::localizedString(
                QStringLiteral("The input files are of different formats: “%1” is %2, “%3” is %4. Convert "
                               "files of one format at a time."))
                .arg(fileName(firstPath), displayName(*firstFormat), fileName(path), displayName(*format));
        }
    }
    return std::nullopt;
}

// Files ending in "log" or "nmea" get the wording that they hold no NMEA sentence; every other
// extension gets the generic text.
QString GPSInputFileList::unknownFormatText(const QString &path)
{
    const QString extension = TrackFileFormat::extensionOfPath(path);
    if (extension == u"log" || extension == u"nmea")
        return Localization::localizedString(QStringLiteral("“%1” is not an NMEA log: none of its first lines is an "
                                                            "NMEA sentence. Choose the input format."))
            .arg(fileName(path));
    return Localization::localizedString(QStringLiteral("The format of “%1” is not known. Choose the input format."))
        .arg(fileName(path));
}

QString GPSInputFileList::emptyFilesText(const QStringList &paths)
{
    // One path gives the singular text; three give "The 3 input files are all empty", naming the
    // first.
    if (paths.size() == 1)
        return Localization::localizedString(QStringLiteral("“%1” is empty: it holds no GPS data to convert."))
            .arg(fileName(paths.first()));
    return Localization::localizedString(
        QStringLiteral("The %1 input files are all empty, the first of them “%2”: they hold no GPS data to convert."))
        .arg(QString::number(paths.size()), fileName(paths.value(0)));
}

// True only when no helper reads the format, the installed list is known and cannot read it, the
// extension is not one told by content, and the table lists this format for the extension.
bool GPSInputFileList::isToldByNameOnly(const QString &format, const QString &path, const GPSBabelFormatList &installed)
{
    // The application reads these itself; the list is not known yet, or reads the format.
    if (GPSConversionHelperManager::helperClassWithInputFormat(format) || installed.isEmpty()
        || installed.canRead(format))
        return false;
    const QString extension = TrackFileFormat::extensionOfPath(path);
    return !TrackFileFormat::isDetectedByContent(extension)
        && TrackFileFormat::formatsWithExtension(extension).contains(format);
}

std::optional<QString> GPSInputFileList::toldFormat(const QString &path, const GPSBabelFormatList *installed)
{
    std::optional<QString> format = TrackFileFormat::formatFromFile(path);
    // Without an installed list the detected format stands as it is.
    if (format && installed && isToldByNameOnly(*format, path, *installed))
        return std::nullopt;
    return format;
}

std::optional<QString> GPSInputFileList::untoldFormatText(
    const QString &format, const QString &path, const GPSBabelFormatList &installed)
{
    if (!isToldByNameOnly(format, path, installed))
        return std::nullopt;
    // Only the name said what the file is, and other formats use that ending too: the file is not
    // said to be what it may well not be.
    const QString extension = TrackFileFormat::extensionOfPath(path);
    // The table's formats come first, as formatName() shows them; the installed GPSBabel's formats
    // for the extension follow as "description (name)", skipping any already listed, whatever
    // their case.
    QStringList meanings;
    const QStringList ours = TrackFileFormat::formatsWithExtension(extension);
    for (const QString &known : ours)
        meanings.append(formatName(known));
    for (const QString &other : installed.readableFormatsWithExtension(extension)) {
        if (!ours.contains(other, Qt::CaseInsensitive))
            meanings.append(QStringLiteral("%1 (%2)").arg(installed.description(other), other));
    }
    return Localization::localizedString(QStringLiteral("The format of “%1” could not be told: a “.%2” file may be "
                                                        "%3. The installed GPSBabel cannot read %4. Choose the input "
                                                        "format."))
        .arg(fileName(path), extension, alternatives(meanings), formatName(format));
}

std::optional<QString> GPSInputFileList::unreadableFormatMessage(
    const std::optional<QString> &format, const QString &firstPath, bool chosen)
{
    // The order decides the message: no format, then a helper that reads it, then an unknown or
    // reading GPSBabel, then the name-only case, then plain unreadability.
    if (!format || format->isEmpty())
        return unknownFormatText(firstPath);
    // The application reads these itself.
    if (GPSConversionHelperManager::helperClassWithInputFormat(*format))
        return std::nullopt;
    const GPSBabelFormatList &installed = GPSBabelFormatList::installed();
    if (installed.isEmpty() || installed.canRead(*format))
        return std::nullopt;
    // A format the user chose did not come from the file's name, so only the plain unreadable text
    // applies.
    if (!chosen) {
        if (std::optional<QString> untold = untoldFormatText(*format, firstPath, installed))
            return untold;
    }
    return Localization::localizedString(QStringLiteral("“%1” is %2, a format the installed GPSBabel cannot read."))
        .arg(fileName(firstPath), formatName(*format));
}

GPSInputFileList::Check GPSInputFileList::check(
    const QStringList &paths, const std::optional<QString> &format, bool chosen, const std::atomic<bool> *cancelled)
{
    Check result;
    // No logging here; emptyFilesText() gets the original paths, so it counts all of them and
    // names the first.
    result.files = withoutEmptyFiles(paths, false);
    result.format = format;
    if (result.files.isEmpty()) {
        result.refusal = emptyFilesText(paths);
        return result;
    }
    // Every conversion ends in a GPSBabel run.
    if ((result.refusal = GPSBabelHelper::missingConverter()))
        return result;
    if (!chosen) {
        // What the installed GPSBabel reads decides whether a name alone may tell a file's format.
        std::ignore = GPSBabelFormatList::installed();
        if ((result.refusal = detectionMessage(result.files, cancelled)))
            return result;
        // The files' own format, also where the list begins with an empty file that told nothing.
        result.format = TrackFileFormat::formatFromFile(result.files.first());
    }
    result.refusal = unreadableFormatMessage(result.format, result.files.first(), chosen);
    return result;
}

// A format "f" whose display name is "N" becomes "N (f)"; a format without a table entry stays
// "f".
QString GPSInputFileList::formatName(const QString &format)
{
    const QString name = displayName(format);
    return name == format ? format : QStringLiteral("%1 (%2)").arg(name, format);
}
