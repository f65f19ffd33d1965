// The user-defaults file on arbitrary bytes, read as the application reads its settings file, and
// every value read back through each typed read: none may crash or be undefined (a real that no
// integer holds, as the sanitizers check), and a damaged file is set aside, not read.
//
// Longest input: 4096 bytes (a settings file of a few dozen keys).

#include "fuzz/support/FuzzSupport.h"
#include "platform/PropertyList.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString &folder = fuzz::scratchFolder("fuzz_user_defaults");
    SystemLog::setMirrorFilePath(folder + QStringLiteral("/log.txt"));
    const QString path = folder + QStringLiteral("/Trelvane.plist");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(fuzz::bytes(data, size));
    }
    // The keys the file holds, and those the application reads as numbers.
    QStringList keys {QStringLiteral("daysUsed"), QStringLiteral("WiFiMaximumDownloadSize"),
        QStringLiteral("mainTabViewSelectedTabIndex")};
    if (const auto root = PropertyList::fromData(fuzz::bytes(data, size)))
        keys += root->toMap().keys();
    {
        const UserDefaults defaults(path);
        for (const QString &key : std::as_const(keys)) {
            (void)defaults.boolForKey(key);
            (void)defaults.integerForKey(key);
            (void)defaults.doubleForKey(key);
            (void)defaults.stringForKey(key);
            (void)defaults.stringArrayForKey(key);
            (void)defaults.dictionaryForKey(key);
        }
    }
    // What was set aside goes, so the folder holds one input's files at a time.
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden))
        QFile::remove(folder + QLatin1Char('/') + name);
    return 0;
}
