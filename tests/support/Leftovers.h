#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

// The entries of folder other than the expected ones: hidden files too (files being staged for a
// replacement are hidden), system entries (sockets, FIFOs) and broken links.
inline QStringList leftoversIn(const QString &folder, const QStringList &expected)
{
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : expected)
        names.removeAll(name);
    return names;
}
