#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// The application bundle: one folder holding bin/, libexec/ (auxiliary executables), share/resources/
// (data files) and Info.plist (the information dictionary).
//
// The bundle is found from the executable's path (bin/<exe> inside the bundle), once: its canonical
// path stays the bundle path for the whole run, even after the folder was moved. The environment
// variable TRELVANE_BUNDLE, or setBundlePath(), points the whole bundle at another folder; tests use
// either to run against the staged bundle or a fixture bundle.
class AppBundle
{
public:
    static QString bundlePath();
    // Replaces the bundle folder for the rest of the process (empty: back to the default lookup).
    static void setBundlePath(const QString &path);

    static QString resourcePath();
    // The path of resource <name>.<type> (type may be empty), absent when there is no such file.
    static std::optional<QString> pathForResource(const QString &name, const QString &type);
    // The path of an auxiliary executable below libexec/, absent when missing or not executable.
    static std::optional<QString> pathForAuxiliaryExecutable(const QString &name);

    // Info.plist, read once per bundle path; an unreadable file gives an empty dictionary.
    static QVariantMap infoDictionary();
    static QVariant objectForInfoDictionaryKey(const QString &key);
    // CFBundleName, or the process name when the bundle has none.
    static QString bundleName();
    // The process name (the executable's file name).
    static QString processName();
};
