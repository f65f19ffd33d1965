/*
 * Widget tests for the screens: help popovers on a content screen, output notes read from the
 * bundle, the tab controller's stored selection, its toolbar buttons and keyboard use, the window
 * height per tab, and the notes line with its link button. Screens come from makeScreen, a content
 * controller whose height is set by a fixed-height filler, with a "?" button that popovers can
 * point at. Each test gets new UserDefaults from init, which every tab controller is given before
 * its window shows. cleanup clears any bundle path a test set and then removes the temporary
 * bundle folder. Popovers are followed through QPointer, so a test can tell when one has been
 * deleted.
 */
#include "app/TRVContentViewController.h"
#include "app/TRVMainViewController.h"
#include "app/TRVMainWindowController.h"
#include "app/TRVTabViewController.h"
#include "app/TRVTextPopoverViewController.h"
#include "platform/AppBundle.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace {

// A screen whose fitting height is the given one, with a button to point popovers at.
TRVContentViewController *makeScreen(int height, QPushButton **button = nullptr)
{
    auto *screen = new TRVContentViewController;
    auto *layout = new QVBoxLayout(screen);
    auto *filler = new QWidget(screen);
    // The fixed height sets the screen's size hint, which windowHeightFollowsTheTab compares
    // between screens of 120 and 360.
    filler->setFixedHeight(height);
    layout->addWidget(filler);
    auto *notes = new QPushButton(QStringLiteral("?"), screen);
    layout->addWidget(notes);
    // The button is handed out only when the caller asks for it; otherwise it just sits below the
    // filler.
    if (button)
        *button = notes;
    return screen;
}

bool shown(const QPointer<Popover> &popover)
{
    // QPointer turns null once the popover is deleted, so shown is false both for a deleted
    // popover and for a hidden one.
    const Popover *raw = popover.data();
    return raw && raw->isShown();
}

QString popoverText(const Popover *popover)
{
    auto *content = popover ? qobject_cast<TRVTextPopoverViewController *>(popover->contentViewController()) : nullptr;
    return content ? content->textField()->text() : QStringLiteral("<none>");
}

} // namespace

// Takes the place of the browser.
class UrlOpener : public QObject
{
    Q_OBJECT
public:
    // URLs in the order they were handed over; notesLine counts them to see how many clicks went
    // through.
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url); }
};

class ScreensTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void popoverTextWithoutText();
    void secondTextReplacesFirstPopover();
    void closedPopoverIsNoLongerCurrent();
    void outputNotesFromTheBundle_data();
    void outputNotesFromTheBundle();
    void storedTabIndex_data();
    void storedTabIndex();
    void toolbarButtonsFollowTheSelection();
    void windowHeightFollowsTheTab();
    void tabsFromTheKeyboard();
    void notesLine();

private:
    // Made in init; each tab controller is given it, and storedTabIndex writes the stored index
    // into it before building the tabs.
    std::unique_ptr<UserDefaults> m_defaults;
    // Temporary folder used as the bundle path by outputNotesFromTheBundle; empty in other tests.
    std::unique_ptr<QTemporaryDir> m_bundle;
};

void ScreensTest::init()
{
    m_defaults = std::make_unique<UserDefaults>();
}

void ScreensTest::cleanup()
{
    // The bundle path is cleared before its folder is deleted, so nothing is left pointing at a
    // removed path.
    AppBundle::setBundlePath(QString());
    m_bundle.reset();
}

void ScreensTest::popoverTextWithoutText()
{
    TRVTextPopoverViewController content;
    QCOMPARE(content.textField()->text(), QString());
    QCOMPARE(content.nonNilText(), QString());
    content.setText(QStringLiteral("Notes"));
    QCOMPARE(content.textField()->text(), QStringLiteral("Notes"));
    // nullopt clears the field back to an empty string, the same as the state before any text was
    // set.
    content.setText(std::nullopt);
    QCOMPARE(content.textField()->text(), QString());
}

void ScreensTest::secondTextReplacesFirstPopover()
{
    QPushButton *button = nullptr;
    std::unique_ptr<TRVContentViewController> screen(makeScreen(100, &button));
    screen->show();
    QVERIFY(QTest::qWaitForWindowExposed(screen.get(), 120000));

    screen->showHelpText(QStringLiteral("first"), button);
    QPointer<Popover> first = screen->popover();
    QVERIFY(first);
    QVERIFY(!shown(first)); // shown on a later turn
    QTRY_VERIFY(shown(first));
    QCOMPARE(popoverText(first.data()), QStringLiteral("first"));
    QCOMPARE(first.data()->behavior(), Popover::Behavior::Transient);
    // To the right of the button.
    QVERIFY(first.data()->geometry().left() >= button->mapToGlobal(QPoint(button->width(), 0)).x());

    // Watch whether the first popover's close reaches anyone: it must not reach the screen.
    screen->showHelpText(QStringLiteral("second"), button);
    QPointer<Popover> second = screen->popover();
    QVERIFY(second && second != first);
    // QTRY waits because the replaced popover is deleted on a later turn of the event loop, not at
    // once.
    QTRY_VERIFY(!first); // closed and gone
    QTRY_VERIFY(shown(second));
    QCOMPARE(screen->popover(), second.data());

    // A second text given before the first popover was even shown: the first never appears.
    screen->showHelpText(QStringLiteral("third"), button);
    QPointer<Popover> third = screen->popover();
    // A null anchor is accepted; the popover for "third", replaced before its turn came, is
    // deleted without being shown.
    screen->showHelpText(QStringLiteral("fourth"), nullptr);
    QTRY_VERIFY(!third);
    QTRY_VERIFY(shown(screen->popover()));
    QCOMPARE(popoverText(screen->popover()), QStringLiteral("fourth"));
}

void ScreensTest::closedPopoverIsNoLongerCurrent()
{
    QPushButton *button = nullptr;
    std::unique_ptr<TRVContentViewController> screen(makeScreen(100, &button));
    screen->show();
    screen->showHelpText(QStringLiteral("text"), button);
    QPointer<Popover> popover = screen->popover();
    QTRY_VERIFY(shown(popover));
    popover.data()->hide(); // as when the user clicks elsewhere
    // Hiding clears the screen's current popover and the popover's delegate at once, while the
    // deletion itself follows later.
    QCOMPARE(screen->popover(), nullptr);
    QVERIFY(!popover.data()->delegate());
    QTRY_VERIFY(!popover);

    // A screen destroyed while its popover shows leaves the popover, which belongs to the screen's
    // window, without a delegate.
    QWidget window;
    auto *hosted = makeScreen(100, &button);
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(hosted);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, 120000));
    hosted->showHelpText(QStringLiteral("text"), button);
    QPointer<Popover> orphan = hosted->popover();
    QTRY_VERIFY(shown(orphan));
    // Its parent is the screen's window, not whichever window was used last.
    QCOMPARE(orphan.data()->parentWidget(), &window);
    QCOMPARE(orphan.data()->windowHandle()->transientParent(), window.windowHandle());
    // The popover survives the screen because its parent is the window; only its delegate is
    // cleared.
    delete hosted;
    Popover *left = orphan.data();
    QVERIFY(left);
    QVERIFY(!left->delegate());
    // Closed here because the window on the stack would otherwise still hold it when the test
    // ends.
    left->close();
}

void ScreensTest::outputNotesFromTheBundle_data()
{
    // Three cases: readable UTF-8 shows its text; a missing file and a file that is not valid
    // UTF-8 both show no popover.
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("present");
    QTest::addColumn<bool>("shows");
    QTest::newRow("UTF-8 text") << QByteArray("GPX keeps tracks. Zürich") << true << true;
    QTest::newRow("missing") << QByteArray() << false << false;
    QTest::newRow("not UTF-8") << QByteArray("Z\xfcrich") << true << false;
}

void ScreensTest::outputNotesFromTheBundle()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, present);
    QFETCH(bool, shows);
    m_bundle = std::make_unique<QTemporaryDir>();
    // The notes file is looked up under share/resources inside the bundle path set below.
    QDir(m_bundle->path()).mkpath(QStringLiteral("share/resources"));
    if (present) {
        QFile file(m_bundle->filePath(QStringLiteral("share/resources/OutputNotes.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    AppBundle::setBundlePath(m_bundle->path());

    QPushButton *button = nullptr;
    std::unique_ptr<TRVContentViewController> screen(makeScreen(100, &button));
    // A string-based connection resolves the slot by name at run time, so a renamed slot only
    // shows up as a warning when the test runs.
    connect(button, SIGNAL(clicked()), screen.get(), SLOT(showOutputNotesAction()));
    screen->show();
    button->click();
    if (!shows) {
        // A file that cannot be shown gives no popover at all, not an empty one.
        QCOMPARE(screen->popover(), nullptr);
        return;
    }
    QVERIFY(screen->popover());
    QTRY_VERIFY(shown(screen->popover()));
    QCOMPARE(popoverText(screen->popover()), QString::fromUtf8(contents));
}

void ScreensTest::storedTabIndex_data()
{
    // Stored as qlonglong; an index outside 0..1 is ignored and the first tab stays selected.
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("selected");
    QTest::newRow("absent reads as 0") << QVariant() << 0;
    QTest::newRow("second tab") << QVariant(qlonglong(1)) << 1;
    QTest::newRow("negative: selection kept") << QVariant(qlonglong(-1)) << 0;
    QTest::newRow("past the end: selection kept") << QVariant(qlonglong(2)) << 0;
}

void ScreensTest::storedTabIndex()
{
    QFETCH(QVariant, stored);
    QFETCH(int, selected);
    // Only set when valid, so the absent row really leaves the key unset.
    if (stored.isValid())
        m_defaults->setObject(stored, mainTabViewSelectedTabIndex);
    QMainWindow window;
    auto *tabs = new TRVTabViewController;
    tabs->setUserDefaults(m_defaults.get());
    tabs->addTabViewItem(QStringLiteral("import"), QStringLiteral("Import"), QImage(), makeScreen(100));
    tabs->addTabViewItem(QStringLiteral("convert"), QStringLiteral("Convert"), QImage(), makeScreen(200));
    window.setCentralWidget(tabs);
    window.addToolBar(tabs->toolbar());
    window.show();
    QCOMPARE(tabs->indexOfSelectedTabViewItem(), selected);
    QCOMPARE(tabs->tabView()->currentIndex(), selected);

    // Closing the window stores the selection.
    tabs->selectTabViewItemAtIndex(1 - selected);
    window.close();
    QCOMPARE(m_defaults->integerForKey(mainTabViewSelectedTabIndex), 1 - selected);
}

void ScreensTest::toolbarButtonsFollowTheSelection()
{
    QMainWindow window;
    auto *tabs = new TRVTabViewController;
    tabs->setUserDefaults(m_defaults.get());
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::black);
    tabs->addTabViewItem(QStringLiteral("import"), QStringLiteral("Import"), image, makeScreen(100));
    // The separator and the label below are toolbar items without a tab identifier; buttonFor
    // skips them and finds only tab buttons.
    tabs->toolbar()->addSeparator(); // an item without a button of its own
    auto *spacer = new QLabel(QStringLiteral("space"));
    tabs->toolbar()->addWidget(spacer);
    tabs->addTabViewItem(QStringLiteral("convert"), QStringLiteral("Convert"), image, makeScreen(200));
    window.setCentralWidget(tabs);
    window.addToolBar(tabs->toolbar());
    window.show();

    auto buttonFor = [&](const QString &identifier) -> QToolButton * {
        const QList<QAction *> actions = tabs->toolbar()->actions();
        for (QAction *action : actions) {
            if (TRVTabViewController::identifierOf(action) == identifier)
                return qobject_cast<QToolButton *>(tabs->toolbar()->widgetForAction(action));
        }
        return nullptr;
    };
    QToolButton *importButton = buttonFor(QStringLiteral("import"));
    QToolButton *convertButton = buttonFor(QStringLiteral("convert"));
    QVERIFY(importButton && convertButton);
    // The buttons show 32x32 icons even though the image given is 16x16.
    QCOMPARE(importButton->iconSize(), QSize(32, 32));
    QVERIFY(importButton->isChecked());
    QVERIFY(!convertButton->isChecked());

    QTest::mouseClick(convertButton, Qt::LeftButton);
    QCOMPARE(tabs->selectedTabViewItem()->identifier, QStringLiteral("convert"));
    QVERIFY(convertButton->isChecked());
    QVERIFY(!importButton->isChecked());
    // Pressing the selected tab's button leaves it on.
    QTest::mouseClick(convertButton, Qt::LeftButton);
    QVERIFY(convertButton->isChecked());
    QCOMPARE(tabs->indexOfSelectedTabViewItem(), 1);
    QVERIFY(tabs->toolbarSelectableItemIdentifiers(tabs->toolbar()).isEmpty());
    // The label added to the toolbar keeps its own text after the tab buttons are set up.
    QCOMPARE(spacer->text(), QStringLiteral("space"));
}

void ScreensTest::windowHeightFollowsTheTab()
{
    auto *importScreen = makeScreen(120);
    auto *convertScreen = makeScreen(360);
    TRVMainWindowController window(importScreen, convertScreen);
    window.tabViewController()->setUserDefaults(m_defaults.get());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, 120000));
    // Height with the import screen's 120 filler; the convert screen is 240 taller, so at least
    // 200 more is expected.
    const int small = window.height();
    window.tabViewController()->selectTabViewItemWithIdentifier(TRVConvertTabIdentifier);
    const int large = window.height();
    // QVERIFY2 prints both heights when the window fails to grow.
    QVERIFY2(large >= small + 200, qPrintable(QStringLiteral("%1 -> %2").arg(small).arg(large)));
    window.tabViewController()->selectTabViewItemWithIdentifier(TRVImportTabIdentifier);
    QCOMPARE(window.height(), small);
    QCOMPARE(TRVMainViewController::mainViewOf(importScreen), window.mainViewController());
    // No empty space: the screen gets its own height, and the window cannot be made taller.
    QTRY_COMPARE(importScreen->height(), importScreen->sizeHint().height());
    // Resizing 150 taller is undone: the window keeps the height of the selected screen.
    window.resize(window.width(), window.height() + 150);
    // Lets the resize events run before the height is read.
    QTest::qWait(20);
    QCOMPARE(window.height(), small);

    // The notes line wraps on a narrow window: the window grows by just that, the screen keeps its
    // height.
    window.mainViewController()->setAdditionalToolCredit(QStringLiteral("A credit line that is long enough to "
                                                                        "wrap onto further lines once the window "
                                                                        "is narrow enough for it."));
    // Narrowed to its minimum width so that the long credit wraps onto more lines.
    window.resize(window.minimumSizeHint().width(), window.height());
    QTRY_VERIFY(window.height() > small);
    QTRY_COMPARE(importScreen->height(), importScreen->sizeHint().height());
    QLabel *notes = window.mainViewController()->notesTextField();
    // The label's height equals the height it needs at its width, so the wrapped text is neither
    // cut off nor padded.
    QCOMPARE(notes->height(), notes->heightForWidth(notes->width()));
}

void ScreensTest::tabsFromTheKeyboard()
{
    TRVMainWindowController window(makeScreen(100), makeScreen(100));
    TRVTabViewController *tabs = window.tabViewController();
    tabs->setUserDefaults(m_defaults.get());
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window, 120000));
    QCOMPARE(tabs->indexOfSelectedTabViewItem(), 0);
    // Ctrl+2 selects the second tab and Ctrl+1 the first, sent to the active window.
    QTest::keyClick(&window, Qt::Key_2, Qt::ControlModifier);
    QCOMPARE(tabs->indexOfSelectedTabViewItem(), 1);
    QTest::keyClick(&window, Qt::Key_1, Qt::ControlModifier);
    QCOMPARE(tabs->indexOfSelectedTabViewItem(), 0);

    // The toolbar's buttons are in the Tab chain and are pressed with Space.
    QToolButton *convert = nullptr;
    for (QAction *action : tabs->toolbar()->actions()) {
        if (TRVTabViewController::identifierOf(action) == TRVConvertTabIdentifier)
            convert = qobject_cast<QToolButton *>(tabs->toolbar()->widgetForAction(action));
    }
    QVERIFY(convert);
    QVERIFY(convert->focusPolicy() & Qt::TabFocus);
    bool inChain = false;
    // Walks the focus chain from the window back round to itself, looking for the convert button.
    for (QWidget *w = window.nextInFocusChain(); w != &window; w = w->nextInFocusChain())
        inChain = inChain || w == convert;
    QVERIFY(inChain);
    convert->setFocus(Qt::TabFocusReason);
    // Space presses the focused button, which selects the convert tab as a click would.
    QTest::keyClick(convert, Qt::Key_Space);
    QCOMPARE(tabs->indexOfSelectedTabViewItem(), 1);
}

void ScreensTest::notesLine()
{
    TRVMainWindowController window(makeScreen(100), makeScreen(100));
    window.tabViewController()->setUserDefaults(m_defaults.get());
    TRVMainViewController *main = window.mainViewController();
    TRVCustomCursorButton *button = main->notesButton();
    const QString donation
        = QStringLiteral("Trelvane uses the open-source command line tool GPSBabel.\n"
                         "Please show your support by making a donation to the GPSBabel project. Thank you.");

    UrlOpener opener;
    // https URLs opened through QDesktopServices go to opener.open, named as a slot, instead of
    // the system's handler.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &opener, "open");

    QCOMPARE(main->notesTextField()->text(), donation);
    QCOMPARE(button->cursor()->shape(), Qt::PointingHandCursor);
    QCOMPARE(button->toolTip(), QStringLiteral("Visit www.gpsbabel.org"));
    button->click();
    QCOMPARE(opener.opened, QList<QUrl> {QUrl(QStringLiteral("https://www.gpsbabel.org"))});

    // An empty credit is a credit: an empty second line, and the button does nothing.
    main->setAdditionalToolCredit(QString());
    QCOMPARE(
        main->notesTextField()->text(), QStringLiteral("Trelvane uses the open-source command line tool GPSBabel.\n"));
    QCOMPARE(button->toolTip(), QString());
    QVERIFY(button->cursor()->shape() != Qt::PointingHandCursor);
    QVERIFY(!button->isEnabled());
    button->click();
    // Still one URL: the disabled button's click did nothing.
    QCOMPARE(opener.opened.size(), 1);

    main->setAdditionalToolCredit(QStringLiteral("iGotU logs are read with igotu2gpx."));
    QVERIFY(main->notesTextField()->text().endsWith(QLatin1String("\niGotU logs are read with igotu2gpx.")));

    // Back to a helper without a credit: donation, hand, tooltip and action return (once).
    main->setAdditionalToolCredit(std::nullopt);
    // nullopt given twice in a row still restores the link only once: one click below adds exactly
    // one URL.
    main->setAdditionalToolCredit(std::nullopt);
    QCOMPARE(main->notesTextField()->text(), donation);
    QCOMPARE(button->cursor()->shape(), Qt::PointingHandCursor);
    QVERIFY(button->isEnabled());
    button->click();
    QCOMPARE(opener.opened.size(), 2);
    // Unset so the handler does not point at the opener once it is destroyed at the end of the
    // test.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

QTEST_MAIN(ScreensTest)
#include "tst_screens.moc"
