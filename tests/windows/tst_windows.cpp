/*
 * Qt Test cases for the side windows (about, help, preferences, presets editor) and for the error
 * alerts that ErrorPresenter raises. Before each test, init builds a new temporary bundle holding
 * an Info.plist and points AppBundle at it, so the controllers read their texts from it; cleanup
 * clears that path again. Each test writes only the resource files it needs into share/resources,
 * and then checks the panes, buttons, keys and alert placement that follow from those files.
 */
#include "app/windows/QMRAboutWindowController.h"
#include "app/windows/TRVHelpWindowController.h"
#include "app/windows/TRVPreferencesWindowController.h"
#include "platform/AppBundle.h"
#include "platform/ErrorPresenter.h"
#include "platform/UserDefaults.h"
#include "presets/GPSDevicePresetsWindowController.h"
#include "presets/GPSPresetManager.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

class WindowsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void aboutTextsFromTheBundle();
    void missingPanesLoseTheirButtons();
    void choosingPanes();
    void helpIsReadOnlyAndAtItsStart();
    void preferencesShowAndSetTheUnitsKey();
    void closeKeys_data();
    void closeKeys();
    void alertsGoToTheirWindow();
    void startupAlertWaitsForTheMainWindow();
    void alertTextIsNotMarkup();

private:
    void writeResource(const QString &name, const QByteArray &contents);

    // Replaced in every init; the old QTemporaryDir is deleted and removes its folder, so files
    // written in one test are gone by the next.
    std::unique_ptr<QTemporaryDir> m_bundle;
};

void WindowsTest::init()
{
    m_bundle = std::make_unique<QTemporaryDir>();
    // writeResource places files in this folder, which is where the about and help controllers
    // look for them.
    QDir(m_bundle->path()).mkpath(QStringLiteral("share/resources"));
    QFile info(m_bundle->filePath(QStringLiteral("Info.plist")));
    QVERIFY(info.open(QIODevice::WriteOnly));
    info.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleName</key><string>Trelvane</string>
<key>CFBundleShortVersionString</key><string>2.1</string>
<key>CFBundleVersion</key><string>345</string>
<key>NSHumanReadableCopyright</key><string>Copyright 2024 The Trelvane developers</string>
</dict></plist>)");
    info.close();
    // This must be set before any controller is built, since the controllers read the bundle when
    // they load.
    AppBundle::setBundlePath(m_bundle->path());
}

void WindowsTest::cleanup()
{
    // An empty path stops AppBundle from pointing at a directory that is about to be deleted.
    AppBundle::setBundlePath(QString());
}

void WindowsTest::writeResource(const QString &name, const QByteArray &contents)
{
    // The QFile is closed when it goes out of scope, so the contents are on disk before a
    // controller reads them.
    QFile file(m_bundle->filePath(QStringLiteral("share/resources/") + name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

void WindowsTest::aboutTextsFromTheBundle()
{
    writeResource(QStringLiteral("Credits.html"), "<p>Made with <b>GPSBabel</b></p>");
    writeResource(QStringLiteral("License.html"), "<p>Licence text</p>");
    writeResource(QStringLiteral("Acknowledgments.html"), "<p>Thanks</p>");
    QMRAboutWindowController about;
    // Building the controller does not load its window yet; showWindow does.
    QVERIFY(!about.isWindowLoaded());
    // A value set before the window loads is kept.
    about.setAppName(QStringLiteral("Custom"));
    about.showWindow();
    QCOMPARE(about.appName(), std::optional<QString>("Custom"));
    // Nothing overrides the version, so it comes from the plist keys written in init.
    QCOMPARE(about.appVersion(), std::optional<QString>("Version 2.1 (Build 345)"));
    QCOMPARE(about.appCopyright(), std::optional<QString>("Copyright 2024 The Trelvane developers"));
    // The HTML is rendered, so the plain text has no tags left.
    QCOMPARE(about.creditsTextView()->toPlainText(), QStringLiteral("Made with GPSBabel"));
    QCOMPARE(about.licenseAgreementTextView()->toPlainText(), QStringLiteral("Licence text"));
    QCOMPARE(about.acknowledgmentsTextView()->toPlainText(), QStringLiteral("Thanks"));
    QVERIFY(about.creditsTextView()->isReadOnly());
    QCOMPARE(about.licenseAgreementButton()->text(), QStringLiteral("License Agreement"));
    QCOMPARE(QMRAboutWindowController::nibName(), QStringLiteral("QMRAboutWindowController"));
}

void WindowsTest::missingPanesLoseTheirButtons()
{
    writeResource(QStringLiteral("Credits.html"), "<p>Credits</p>");
    writeResource(QStringLiteral("License.html"), "<p>Licence</p>");
    QMRAboutWindowController about;
    about.showWindow();
    QVERIFY(about.creditsButton() && about.licenseAgreementButton());
    // No Acknowledgments.html was written, so that pane gets no button at all.
    QCOMPARE(about.acknowledgmentsButton(), nullptr);
    QCOMPARE(about.findChildren<QPushButton *>().size(), 2);
    // Credits is the pane shown first, so its own button is disabled.
    QVERIFY(!about.creditsButton()->isEnabled());
    QVERIFY(about.licenseAgreementButton()->isEnabled());
    // Choosing the missing pane is not possible; choosing it in code shows the pane but touches no button.
    about.showAcknowledgments();
    // Switching panes in code moves the active pane away from credits, which enables credits
    // again.
    QVERIFY(about.creditsButton()->isEnabled());

    // No resources at all: empty credits, and only the credits button.
    QFile::remove(m_bundle->filePath(QStringLiteral("share/resources/Credits.html")));
    QFile::remove(m_bundle->filePath(QStringLiteral("share/resources/License.html")));
    // A fresh controller reads the now empty resource folder; credits stays as an empty pane with
    // its button as the only one.
    QMRAboutWindowController bare;
    bare.showWindow();
    QCOMPARE(bare.creditsTextView()->toPlainText(), QString());
    QCOMPARE(bare.findChildren<QPushButton *>().size(), 1);
}

void WindowsTest::choosingPanes()
{
    writeResource(QStringLiteral("Credits.html"), "<p>Credits</p>");
    writeResource(QStringLiteral("License.html"), "<p>Licence</p>");
    writeResource(QStringLiteral("Acknowledgments.html"), "<p>Thanks</p>");
    QMRAboutWindowController about;
    about.loadWindow();
    // loadWindow builds the window without showing it, so no pane has been chosen yet.
    QCOMPARE(about.activeView(), nullptr);
    about.showWindow();
    // Showing the window picks credits and places it inside the placeholder.
    QCOMPARE(about.activeView(), about.creditsView());
    QCOMPARE(about.creditsView()->parentWidget(), about.placeHolderView());
    QVERIFY(about.creditsView()->isVisible());

    QTest::mouseClick(about.licenseAgreementButton(), Qt::LeftButton);
    QCOMPARE(about.activeView(), about.licenseAgreementView());
    QVERIFY(about.licenseAgreementView()->isVisible());
    // Only one pane is visible at a time; the previous one is hidden.
    QVERIFY(!about.creditsView()->isVisible());
    QVERIFY(!about.licenseAgreementButton()->isEnabled());
    QVERIFY(about.creditsButton()->isEnabled() && about.acknowledgmentsButton()->isEnabled());
    // The pane fills the placeholder.
    QTRY_COMPARE(about.licenseAgreementView()->size(), about.placeHolderView()->size());

    // Showing the active pane again changes nothing.
    about.showView(about.licenseAgreementView());
    QCOMPARE(about.activeView(), about.licenseAgreementView());
    // A single text browser in the placeholder shows that the old pane is taken out, not stacked
    // under the new one.
    QCOMPARE(about.placeHolderView()->findChildren<QTextBrowser *>().size(), 1);

    // Closed on the licence and shown again: the credits.
    about.close();
    about.showWindow();
    // Closing does not remember the last pane; each showWindow starts again on credits.
    QCOMPARE(about.activeView(), about.creditsView());
    QVERIFY(!about.creditsButton()->isEnabled());
    QCOMPARE(about.placeHolderView()->findChildren<QTextBrowser *>().size(), 1);
}

void WindowsTest::helpIsReadOnlyAndAtItsStart()
{
    QByteArray html = "<h2>Help start</h2>";
    // Two hundred paragraphs make the text taller than a 400 by 300 window, so the check below
    // that the maximum is above zero proves that scroll position 0 really is the top.
    for (int i = 0; i < 200; ++i)
        html += "<p>Paragraph " + QByteArray::number(i) + "</p>";
    writeResource(QStringLiteral("Help.html"), html);
    TRVHelpWindowController help;
    help.resize(400, 300);
    help.showWindow();
    QTextBrowser *view = help.textView();
    QVERIFY(view->isReadOnly());
    QVERIFY(view->toPlainText().startsWith(QLatin1String("Help start")));
    QCOMPARE(view->textCursor().position(), 0);
    QVERIFY(!view->textCursor().hasSelection());
    QCOMPARE(view->verticalScrollBar()->value(), 0);
    QVERIFY(view->verticalScrollBar()->maximum() > 0);
    // The view is read-only, so typed keys never reach the document.
    QTest::keyClicks(view, QStringLiteral("typed"));
    QVERIFY(!view->toPlainText().contains(QLatin1String("typed")));
    // Shown again: the same window.
    help.showWindow();
    // A second showWindow reuses the same view rather than building a new window.
    QCOMPARE(help.textView(), view);
}

void WindowsTest::preferencesShowAndSetTheUnitsKey()
{
    UserDefaults defaults;
    // setBool takes the value first and the key second.
    defaults.setBool(true, QStringLiteral("KMLUseMetricUnits"));
    TRVPreferencesWindowController preferences;
    preferences.setUserDefaults(&defaults);
    preferences.showWindow();
    QCheckBox *box = preferences.findChild<QCheckBox *>(QStringLiteral("kmlUseMetricUnitsBox"));
    QVERIFY(box);
    QVERIFY(box->isChecked());
    // Clicking the box writes the new state straight into the defaults.
    box->click();
    QCOMPARE(defaults.boolForKey(QStringLiteral("KMLUseMetricUnits")), false);
    // A change made in the defaults shows up in the box, so the binding works both ways.
    defaults.setBool(true, QStringLiteral("KMLUseMetricUnits"));
    QVERIFY(box->isChecked());
}

void WindowsTest::closeKeys_data()
{
    QTest::addColumn<QString>("window");
    // When panel is true, Escape should close the window; when false, Escape should leave it open.
    QTest::addColumn<bool>("panel");
    QTest::newRow("About") << "about" << true;
    QTest::newRow("preferences") << "preferences" << true;
    QTest::newRow("help") << "help" << false;
    QTest::newRow("presets editor") << "presets" << false;
}

// Ctrl+W closes every side window; Escape closes the panels and leaves the other windows open.
void WindowsTest::closeKeys()
{
    QFETCH(QString, window);
    QFETCH(bool, panel);
    QTemporaryDir store;
    // The presets editor needs a store; a temporary directory keeps it out of real data.
    GPSPresetManager manager(store.path());
    // widget owns the controller; each show lambda keeps a raw pointer that stays valid while
    // widget lives.
    std::unique_ptr<QWidget> widget;
    std::function<void()> show;
    if (window == QLatin1String("about")) {
        auto *about = new QMRAboutWindowController;
        widget.reset(about);
        show = [about] { about->showWindow(); };
    } else if (window == QLatin1String("preferences")) {
        auto *preferences = new TRVPreferencesWindowController;
        widget.reset(preferences);
        show = [preferences] { preferences->showWindow(); };
    } else if (window == QLatin1String("help")) {
        auto *help = new TRVHelpWindowController;
        widget.reset(help);
        show = [help] { help->showWindow(); };
    } else {
        auto *presets = new GPSDevicePresetsWindowController(manager.managedObjectContext());
        widget.reset(presets);
        show = [presets] { presets->showWindow(); };
    }
    auto pressOn = [&](int key, Qt::KeyboardModifiers modifiers) {
        // The key goes to the focused widget, as a real key press would, and to the window itself
        // if nothing has focus.
        QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : widget.get();
        QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
    };

    show();
    // Shortcuts act only on the active window, so the test waits up to 120 seconds for it to
    // become active.
    QVERIFY(QTest::qWaitForWindowActive(widget.get(), 120000));
    pressOn(Qt::Key_Escape, Qt::NoModifier);
    QCOMPARE(widget->isVisible(), !panel);
    // Escape may have hidden the window, so it is shown again before Ctrl+W is tried.
    show();
    QVERIFY(QTest::qWaitForWindowActive(widget.get(), 120000));
    pressOn(Qt::Key_W, Qt::ControlModifier);
    QVERIFY(!widget->isVisible());
}

// An error goes to the main window even when another window is the active one; one for a window not
// shown yet waits for it.
void WindowsTest::alertsGoToTheirWindow()
{
    const PlatformError error {QStringLiteral("TestDomain"), 1, QStringLiteral("Something failed."), {}};
    QMainWindow main;
    // No main window is shown yet, so the alert must wait instead of appearing.
    ErrorPresenter::present(error);
    QTest::qWait(20);
    // Collects the message boxes that are top-level windows and currently visible.
    auto alerts = [] {
        QList<QMessageBox *> boxes;
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(top); box && box->isVisible())
                boxes.append(box);
        }
        return boxes;
    };
    QVERIFY(alerts().isEmpty());
    main.show();
    // Showing the main window releases the waiting alert; QTRY polls until it appears.
    QTRY_COMPARE(alerts().size(), 1);
    QCOMPARE(alerts().first()->parentWidget(), &main);
    alerts().first()->accept();
    QTRY_VERIFY(alerts().isEmpty());

    TRVHelpWindowController help;
    help.showWindow();
    QVERIFY(QTest::qWaitForWindowActive(&help, 120000));
    // The help window is active, but an alert without a named widget still goes to the main
    // window.
    ErrorPresenter::present(error);
    QTRY_COMPARE(alerts().size(), 1);
    QCOMPARE(alerts().first()->parentWidget(), &main);
    // Window-modal blocks only the main window, not the rest of the application.
    QCOMPARE(alerts().first()->windowModality(), Qt::WindowModal);
    alerts().first()->accept();

    // Named by its caller: the alert goes there.
    ErrorPresenter::present(error, help.textView());
    // The caller names the help text view, and the alert is parented to that view's window, the
    // help window.
    QTRY_COMPARE(alerts().size(), 1);
    QCOMPARE(alerts().first()->parentWidget(), &help);
    alerts().first()->accept();
}

// An error presented while the application starts, before its main window is made (the preset store
// opens on the way): the alert opens on the main window once that is shown, never on its own.
void WindowsTest::startupAlertWaitsForTheMainWindow()
{
    const PlatformError error {QStringLiteral("TestDomain"), 1, QStringLiteral("The store failed."), {}};
    ErrorPresenter::present(error);
    // Both errors are kept; the second is neither dropped nor merged with the first.
    ErrorPresenter::present(error);
    QTest::qWait(20);
    auto boxes = [] {
        QList<QMessageBox *> found;
        // Searches every widget, so boxes are found whatever their parent.
        for (QWidget *top : QApplication::allWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(top); box && box->isVisible())
                found.append(box);
        }
        return found;
    };
    QVERIFY(boxes().isEmpty());
    QMainWindow main;
    main.show();
    QTRY_COMPARE(boxes().size(), 2);
    for (QMessageBox *box : boxes()) {
        QCOMPARE(box->parentWidget(), &main);
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        // Although parented to the main window, each alert is its own window rather than being
        // embedded in it.
        QVERIFY(box->isWindow());
        box->accept();
    }
    QTRY_VERIFY(boxes().isEmpty());
}

// An error's description names files, which may hold anything a name can: shown as it is.
void WindowsTest::alertTextIsNotMarkup()
{
    // A file name may contain tag-like text; it must appear literally, not as rendered HTML.
    const QString name = QStringLiteral("The file “<h1>big</h1><img src=x>.gpx” could not be read.");
    QMainWindow main;
    main.show();
    ErrorPresenter::present(
        {QStringLiteral("TestDomain"), 1, name, {{PlatformError::kLocalizedFailureReasonKey, name}}});
    QMessageBox *box = nullptr;
    // The box is a child of the shown main window, so findChild on the main window finds it.
    QTRY_VERIFY((box = main.findChild<QMessageBox *>()) != nullptr);
    int shown = 0;
    for (QLabel *label : box->findChildren<QLabel *>()) {
        if (label->text() != name)
            continue;
        ++shown;
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }
    // Two plain-text labels means both the description and the reason were shown, and neither was
    // treated as markup.
    QCOMPARE(shown, 2);
    box->accept();
}

// Creates the QApplication and runs each private slot as a test, with init and cleanup around each
// one.
QTEST_MAIN(WindowsTest)
#include "tst_windows.moc"
