#pragma once

#include <QString>

// Localized texts, keyed by their English text: a missing translation gives the key itself.
// Tables are translation contexts ("Localizable" for the application's default table).
class Localization
{
public:
    static constexpr const char *kDefaultTable = "Localizable";

    static QString localizedString(const QString &key, const char *table = kDefaultTable);
    // Loads the bundle's translations (share/resources/translations/*.qm): every "<table>_en.qm"
    // and those of the current locale. Safe to call more than once.
    static void installTranslations();
};
