#pragma once

#include <QString>
#include <QStringList>

class QComboBox;
class QWidget;

// How the import screen's pop-ups show names that come from elsewhere (preset names, port names
// from the device registry, service names a logger advertises): a long name is shortened in the
// middle, with the whole name in its tool tip, so that no name sets the width of the window. A
// remembered choice that is not there now (a port not attached, a service not advertised) is
// shown greyed, in the list and in the closed pop-up, with the reason in its tool tip; it cannot be
// chosen.
class TRVPopUpItems
{
public:
    // Names longer than this many average characters are shortened.
    static constexpr int kMaximumTitleCharacters = 48;

    static void addItem(QComboBox *popUp, const QString &title);
    static void addAbsentItem(QComboBox *popUp, const QString &title, const QString &reason);
    // Makes the closed pop-up look like its current item (greyed for an absent one) and gives it
    // the item's tool tip. Call after the current item was set.
    static void showCurrentItem(QComboBox *popUp);
    static bool isAbsentItem(const QComboBox *popUp, int index);
    // The title as one line in the widget's font, shortened in the middle when it is long: for a
    // label that shows such a name (the convert screen's file name).
    static QString shortenedTitle(const QWidget *widget, const QString &title);
    // The title of each name, for a pop-up that lists them in a TRVTitleListModel (which gives a
    // shortened title's row the whole name as its tool tip).
    static QStringList shortenedTitles(const QWidget *widget, const QStringList &names);
};
