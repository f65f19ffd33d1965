#include "engine/formats/GPSInputFileList.h"

#include "engine/GPSConversionHelperManager.h"
#include "engine/formats/GPSOutputFileCheck.h"
#include "engine/formats/TrackFileFormat.h"
#include "engine/helpers/GPSBabelFormatList.h"
#include "engine/helpers/GPSBabelHelper.h"
#include "platform/Localization.h"
#include "platform/SystemLog.h"

#include <QFileInfo>

namespace {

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

} // namespace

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

std::optional<QString> GPSInputFileList::mixedFormatsMessage(const QStringList &paths)
{
    std::optional<QString> firstFormat;
    QString firstPath;
    for (const QString &path : paths) {
        if (QFileInfo(path).size() == 0)
            continue;
        const std::optional<QString> format = TrackFileFormat::formatFromFile(path);
        if (!format)
            continue;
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

std::optional<QString> GPSInputFileList::unreadableFormatMessage(
    const std::optional<QString> &format, const QString &firstPath)
{
    if (!format || format->isEmpty())
        return Localization::localizedString(
            QStringLiteral("The format of “%1” is not known. Choose the input format."))
            .arg(fileName(firstPath));
    // The application reads these itself.
    if (GPSConversionHelperManager::helperClassWithInputFormat(*format))
        return std::nullopt;
    const GPSBabelFormatList &installed = GPSBabelFormatList::installed();
    if (installed.isEmpty() || installed.canRead(*format))
        return std::nullopt;
    return Localization::localizedString(QStringLiteral("“%1” is %2, a format the installed GPSBabel cannot read."))
        .arg(fileName(firstPath), formatName(*format));
}

std::optional<QString> GPSInputFileList::refusal(
    const QStringList &paths, const std::optional<QString> &format, bool chosen)
{
    const QStringList files = withoutEmptyFiles(paths, false);
    if (files.isEmpty())
        return GPSOutputFileCheck::noPointsText();
    // Every conversion ends in a GPSBabel run.
    if (auto missing = GPSBabelHelper::missingConverter())
        return missing;
    if (!chosen) {
        if (auto mixed = mixedFormatsMessage(files))
            return mixed;
    }
    return unreadableFormatMessage(format, files.first());
}

QString GPSInputFileList::formatName(const QString &format)
{
    const QString name = displayName(format);
    return name == format ? format : QStringLiteral("%1 (%2)").arg(name, format);
}
