#pragma once

// What the fuzz targets share: a failed property aborts with its description, so libFuzzer keeps
// the input; the application object of the targets that need one is made once and lives until exit.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

inline void check(bool condition, const char *what)
{
    if (!condition)
        fail(what);
}

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
}

// The application object; made on the first call, destroyed at exit.
inline QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "trelvane-fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// A folder of this process under the temporary folder (TMPDIR), made on the first call and removed
// at exit with whatever the last input left in it.
inline const QString &scratchFolder(const char *target)
{
    static const QString folder
        = QStringLiteral("%1/%2.%3")
              .arg(QStandardPaths::writableLocation(QStandardPaths::TempLocation), QLatin1String(target))
              .arg(QCoreApplication::applicationPid());
    // Registered after the folder's name, so it runs while the name is still there.
    static const bool made = [] {
        QDir().mkpath(folder);
        std::atexit([] { QDir(folder).removeRecursively(); });
        return true;
    }();
    (void)made;
    return folder;
}

} // namespace fuzz
