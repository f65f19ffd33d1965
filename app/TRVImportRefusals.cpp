/*
 * Finds what would stop a preset's run, or shorten it, by looking up the helper class the preset
 * names. A download helper can report a missing tool, and a converter helper can name a protocol
 * that the installed GPSBabel list lacks or that takes no erase option. Whenever a check cannot
 * decide, it answers with no refusal, so an unknown helper or an empty list never blocks the
 * screen.
 */
#include "app/TRVImportRefusals.h"

#include "engine/GPSHelper.h"
#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperManager.h"
#include "engine/helpers/GPSBabelFormatList.h"
#include "platform/Localization.h"
#include "presets/GPSPreset.h"

#include <memory>

namespace {

const GPSHelperClass *helperClassOf(const GPSPreset &preset)
{
    const std::optional<QString> helperName = preset.helperName();
    // A preset without a helper name yields no class, and both callers treat that as nothing to
    // refuse.
    return helperName ? GPSHelperManager::helperClassWithName(*helperName) : nullptr;
}

} // namespace

std::optional<QString> TRVImportRefusals::eraseUnavailableReason(const GPSPreset *preset)
{
    const GPSHelperClass *helperClass = preset ? helperClassOf(*preset) : nullptr;
    if (!helperClass || !helperClass->isConverterHelper())
        return std::nullopt;
    // installedIfReady gives null until the list has been read, so the Erase box stays on while
    // the answer is pending. The view controller asks again once the list is ready.
    const GPSBabelFormatList *installed = GPSBabelFormatList::installedIfReady();
    const QString protocol = preset->protocol().value_or(QString());
    if (!installed || installed->isEmpty() || installed->takesOption(protocol, QStringLiteral("erase")))
        return std::nullopt;
    return Localization::localizedString(
        QStringLiteral("The installed GPSBabel cannot clear this logger: its driver %1 takes no erase option."))
        .arg(protocol);
}

std::optional<QString> TRVImportRefusals::importRefusal(const GPSPreset &preset)
{
    const GPSHelperClass *helperClass = helperClassOf(preset);
    if (!helperClass || !helperClass->makeDownloadHelper)
        return std::nullopt;
    // The helper is made only to ask for a missing tool and is freed at the end of this block.
    // This check comes first, so a missing tool is reported for converter helpers too.
    if (const std::unique_ptr<GPSHelper> helper = helperClass->makeDownloadHelper()) {
        if (auto missing = helper->missingTool())
            return missing;
    }
    if (!helperClass->isConverterHelper())
        return std::nullopt;
    const GPSBabelFormatList &installed = GPSBabelFormatList::installed();
    const QString protocol = preset.protocol().value_or(QString());
    if (installed.isEmpty() || installed.hasFormat(protocol))
        return std::nullopt;
    return Localization::localizedString(QStringLiteral("The installed GPSBabel has no driver %1 for this logger."))
        .arg(protocol);
}
