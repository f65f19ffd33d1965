/*
 * Finds the bundle folder and the paths below it, and caches Info.plist, all through one
 * process-wide BundleState guarded by its mutex. bundlePath() returns the folder set through
 * setBundlePath() if there is one. Otherwise it returns a path fixed on first use, from the
 * environment or from the executable's folder. resourcePath(), pathForResource(),
 * pathForAuxiliaryExecutable() and infoDictionary() all build on that path. The info cache
 * remembers the path it was read from, so a changed bundle path leads to a fresh read.
 */
#include "platform/AppBundle.h"

#include "platform/PropertyList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

namespace {

// Shared by every static member. overridePath takes precedence over fixedPath, and info is valid
// only while infoLoaded is set and infoPath matches the current Info.plist path.
struct BundleState
{
    QMutex mutex;
    QString overridePath;
    QString fixedPath;
    QString infoPath;
    QVariantMap info;
    bool infoLoaded = false;
};

BundleState &state()
{
    // A function-local static, so it is built on first use whatever the order of static
    // initialisation.
    static BundleState s;
    return s;
}

QString executableDir()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Without an application object, the kernel's link to the running executable gives its folder.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

} // namespace

QString AppBundle::bundlePath()
{
    QMutexLocker lock(&state().mutex);
    if (!state().overridePath.isEmpty())
        return state().overridePath;
    // Fixed at the first use for the whole run, as a canonical path: the bundle may be moved or
    // renamed while the application runs, and what was read from it stays where it was read.
    if (state().fixedPath.isEmpty()) {
        QString path;
        const QString fromEnv = qEnvironmentVariable("TRELVANE_BUNDLE");
        if (!fromEnv.isEmpty()) {
            path = QDir(fromEnv).absolutePath();
        } else {
            QDir dir(executableDir());
            // An executable in bin/ sits one level below the bundle root, e.g. /opt/app/bin gives
            // /opt/app; any other folder is taken as the bundle itself.
            if (dir.dirName() == QLatin1String("bin"))
                dir.cdUp();
            path = dir.absolutePath();
        }
        const QString canonical = QFileInfo(path).canonicalFilePath();
        // A path that does not exist has no canonical form, so the cleaned absolute path is kept
        // instead.
        state().fixedPath = QDir::cleanPath(canonical.isEmpty() ? path : canonical);
    }
    return state().fixedPath;
}

void AppBundle::setBundlePath(const QString &path)
{
    QMutexLocker lock(&state().mutex);
    state().overridePath = path.isEmpty() ? QString() : QDir::cleanPath(QDir(path).absolutePath());
    // Forces infoDictionary() to read again, even when the new folder gives the same Info.plist
    // path.
    state().infoLoaded = false;
}

QString AppBundle::resourcePath()
{
    return bundlePath() + QStringLiteral("/share/resources");
}

std::optional<QString> AppBundle::pathForResource(const QString &name, const QString &type)
{
    // A name with a slash or a leading dot is refused, so a lookup stays directly inside the
    // resources folder and cannot reach "..", hidden files or subfolders.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')))
        return std::nullopt;
    QString file = name;
    if (!type.isEmpty())
        file += QLatin1Char('.') + type;
    const QFileInfo info(resourcePath() + QLatin1Char('/') + file);
    if (!info.isFile())
        return std::nullopt;
    return info.absoluteFilePath();
}

std::optional<QString> AppBundle::pathForAuxiliaryExecutable(const QString &name)
{
    // Unlike resources, subfolders are allowed here, but no path component may be "..":
    // "tools/helper" passes and "../bin/x" does not.
    if (name.isEmpty() || name.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        return std::nullopt;
    const QFileInfo info(bundlePath() + QStringLiteral("/libexec/") + name);
    if (!info.exists() || info.isDir() || !info.isExecutable())
        return std::nullopt;
    return info.absoluteFilePath();
}

QVariantMap AppBundle::infoDictionary()
{
    // Computed before taking the lock, because bundlePath() takes the same mutex, which does not
    // allow recursive locking.
    const QString path = bundlePath() + QStringLiteral("/Info.plist");
    QMutexLocker lock(&state().mutex);
    if (!state().infoLoaded || state().infoPath != path) {
        // A missing or unreadable file is cached as an empty dictionary, so it is not read again
        // until the path changes.
        state().info = PropertyList::readDictionary(path).value_or(QVariantMap());
        state().infoPath = path;
        state().infoLoaded = true;
    }
    return state().info;
}

QVariant AppBundle::objectForInfoDictionaryKey(const QString &key)
{
    return infoDictionary().value(key);
}

QString AppBundle::bundleName()
{
    const QVariant name = objectForInfoDictionaryKey(QStringLiteral("CFBundleName"));
    // Only a non-empty string counts; a value of any other type falls back to the process name.
    if (name.typeId() == QMetaType::QString && !name.toString().isEmpty())
        return name.toString();
    return processName();
}

QString AppBundle::processName()
{
    if (QCoreApplication::instance())
        return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).fileName();
}
