/*
 * Looks texts up through Qt's translators, and loads the bundle's .qm files once per application.
 */
#include "platform/Localization.h"

#include "platform/AppBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QTranslator>

QString Localization::localizedString(const QString &key, const char *table)
{
    // Without an application object the key is returned as it is.
    if (!QCoreApplication::instance())
        return key;
    const QByteArray utf8 = key.toUtf8();
    return QCoreApplication::translate(table, utf8.constData());
}

void Localization::installTranslations()
{
    auto *app = QCoreApplication::instance();
    // The flag lives on the application object, so a second call returns here.
    if (!app || app->property("trelvaneTranslationsInstalled").toBool())
        return;
    app->setProperty("trelvaneTranslationsInstalled", true);
    const QDir dir(AppBundle::resourcePath() + QStringLiteral("/translations"));
    const QString language = QLocale().name().section(QLatin1Char('_'), 0, 0);
    const QStringList files = dir.entryList({QStringLiteral("*.qm")}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        // The language follows the last underscore: "Localizable_de.qm" gives "de", which is
        // matched against the language of a locale such as "de_DE".
        const QString suffix = file.section(QLatin1Char('_'), -1).chopped(3);
        if (suffix != QLatin1String("en") && suffix != language)
            continue;
        // Parented to the application, which keeps it; a file that fails to load is deleted
        // instead.
        auto *translator = new QTranslator(app);
        if (translator->load(dir.filePath(file)))
            QCoreApplication::installTranslator(translator);
        else
            delete translator;
    }
}
