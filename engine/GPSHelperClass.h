#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class GPSHelper;
class GPSConversionHelper;

// Which helper contract a class adopts.
enum class GPSHelperContract { None, Download, Conversion };

// The class side of a helper class: what the class answers without an instance, and a factory for
// instances. One static descriptor per helper class; registries hold pointers to them.
struct GPSHelperClass
{
    QString className;
    GPSHelperContract contract = GPSHelperContract::None;
    const GPSHelperClass *superclass = nullptr;

    std::function<std::unique_ptr<GPSHelper>()> makeDownloadHelper;
    std::function<std::unique_ptr<GPSConversionHelper>()> makeConversionHelper;

    // Download helpers: the helper data file's protocols, settings and properties.
    std::function<QStringList()> supportedProtocols;
    std::function<std::optional<QVariantMap>(const QString &)> preferredSettingsForProtocol;
    std::function<std::optional<QVariantMap>(const QString &)> propertiesForProtocol;
    // Empty when the class offers no credit text.
    std::function<QString()> creditString;

    bool respondsToCreditString() const { return static_cast<bool>(creditString); }
    // This class, or one derived from it, is `other`.
    bool isKindOf(const GPSHelperClass &other) const
    {
        for (const GPSHelperClass *c = this; c; c = c->superclass) {
            if (c == &other)
                return true;
        }
        return false;
    }
    // The class is the converter's own (GPSBabel's download or conversion helper): its run is one
    // converter run that writes the user's format itself, with a driver and options that the
    // installed converter's format list must have. Any other helper writes GPX for a converter stage.
    bool isConverterHelper() const;
};
