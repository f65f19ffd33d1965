// The menus from the keyboard: each menu opens with Alt and its mnemonic, F10 opens the first,
// an item is chosen by its letter, and Preferences has Ctrl+, as desktop applications do.

#include "app/TRVApplicationDelegate.h"
#include "app/TRVApplicationMenu.h"
#include "app/windows/TRVPreferencesWindowController.h"

#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

class MenuKeysTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;

    static bool preferencesShown(const TRVApplicationDelegate &delegate)
    {
        const TRVPreferencesWindowController *preferences = delegate.preferencesWindowController();
        return preferences && preferences->isVisible();
    }

    // Closes whatever menu is open and leaves the menu bar, so that keys go to the window again.
    static void closeMenus(QMainWindow &main)
    {
        if (QWidget *popup = QApplication::activePopupWidget())
            QTest::keyClick(popup, Qt::Key_Escape);
        QTRY_VERIFY(!QApplication::activePopupWidget());
        if (main.menuBar()->activeAction())
            QTest::keyClick(main.menuBar(), Qt::Key_Escape);
        QTRY_VERIFY(!main.menuBar()->activeAction());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toLocal8Bit());
    }

    void menusOpenFromTheKeyboard()
    {
        TRVApplicationDelegate delegate;
        QMainWindow main;
        installApplicationMenu(main.menuBar(), &delegate);
        QLineEdit field;
        main.setCentralWidget(&field);
        main.show();
        QApplication::setActiveWindow(&main);
        QVERIFY(QTest::qWaitForWindowActive(&main, 120000));
        field.setFocus();

        // Each menu opens with Alt and its own letter.
        const QList<QAction *> menus = main.menuBar()->actions();
        QVERIFY(!menus.isEmpty());
        QSet<int> letters;
        for (QAction *menu : menus) {
            const QKeySequence mnemonic = QKeySequence::mnemonic(menu->text());
            QVERIFY2(!mnemonic.isEmpty(), qPrintable(menu->text()));
            const Qt::Key letter = mnemonic[0].key();
            QVERIFY2(!letters.contains(letter), qPrintable(menu->text()));
            letters.insert(letter);
            QTest::keyClick(&field, letter, Qt::AltModifier);
            QTRY_VERIFY2(menu->menu()->isVisible(), qPrintable(menu->text()));
            closeMenus(main);
        }

        // F10 opens the first menu, where P chooses Preferences.
        QTest::keyClick(&field, Qt::Key_F10);
        QTRY_VERIFY(menus.first()->menu()->isVisible());
        QTest::keyClick(menus.first()->menu(), Qt::Key_P);
        QTRY_VERIFY(preferencesShown(delegate));
        QTRY_VERIFY(!QApplication::activePopupWidget());

        // Ctrl+, opens it from the window.
        delegate.preferencesWindowController()->close();
        QApplication::setActiveWindow(&main);
        QVERIFY(QTest::qWaitForWindowActive(&main, 120000));
        QVERIFY(!preferencesShown(delegate));
        QTest::keyClick(&field, Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY(preferencesShown(delegate));
        delegate.preferencesWindowController()->close();
    }
};

QTEST_MAIN(MenuKeysTest)
#include "tst_menukeys.moc"
