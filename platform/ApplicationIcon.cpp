/*
 * Picks the window icon: the theme icon named by the bundle identifier, or else the bundle's
 * AppIcon.png. install() makes that icon the application-wide default.
 */
#include "platform/ApplicationIcon.h"

#include "platform/AppBundle.h"

#include <QGuiApplication>

QIcon ApplicationIcon::icon()
{
    const QString name = AppBundle::objectForInfoDictionaryKey(QStringLiteral("CFBundleIdentifier")).toString();
    if (!name.isEmpty() && QIcon::hasThemeIcon(name))
        return QIcon::fromTheme(name);
    if (const auto file = AppBundle::pathForResource(QStringLiteral("AppIcon"), QStringLiteral("png")))
        return QIcon(*file);
    return {};
}

void ApplicationIcon::install()
{
    QGuiApplication::setWindowIcon(icon());
}
