#include "ScreenTestSupport.h"

#include "app/QMRDropView.h"
#include "app/TRVContentViewController.h"
#include "app/TRVConvertViewController.h"
#include "app/TRVMainViewController.h"
#include "app/TRVMainWindowController.h"
#include "app/TRVTabViewController.h"
#include "app/sheets/TRVConvertSheetViewController.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/formats/GPSInputFileList.h"
#include "engine/formats/TrackFileFormat.h"
#include "platform/AppBundle.h"
#include "platform/ErrorPresenter.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"
#include "utilities/NSUserDefaultsTrelvane.h"

#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const QByteArray kTrackGpx
    = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
      "  <wpt lat=\"48.1\" lon=\"11.5\"><name>Start</name></wpt>\n"
      "  <trk><name>Walk</name><trkseg>\n"
      "    <trkpt lat=\"48.1000\" lon=\"11.5000\"><ele>520</ele><time>2024-05-01T10:00:00Z</time></trkpt>\n"
      "    <trkpt lat=\"48.1010\" lon=\"11.5010\"><ele>521</ele><time>2024-05-01T10:01:00Z</time></trkpt>\n"
      "  </trkseg></trk>\n"
      "</gpx>\n";

void writeFile(const QString &path, const QByteArray &contents = kTrackGpx)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

QStringList fileNames(const QStringList &paths)
{
    QStringList names;
    for (const QString &path : paths)
        names.append(QFileInfo(path).fileName());
    names.sort();
    return names;
}

// Sends one drag-enter and, if accepted, a drop of urls to the view; answers what the view did.
struct DragResult
{
    bool entered = false;
    bool dropped = false;
    Qt::DropAction dropAction = Qt::IgnoreAction;
};

DragResult dragAndDrop(QWidget *view, const QList<QUrl> &urls, bool drop = true)
{
    QMimeData data;
    data.setUrls(urls);
    const QPoint at(10, 10);
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &enter);
    DragResult result;
    result.entered = enter.isAccepted() && enter.dropAction() != Qt::IgnoreAction;
    if (result.entered && drop) {
        QDropEvent dropEvent(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &dropEvent);
        result.dropped = dropEvent.isAccepted();
        result.dropAction = dropEvent.dropAction();
    }
    return result;
}

// An NMEA log of two fixes a minute apart, on 1 May 2024 at the given hour.
QByteArray nmeaLog(int hour)
{
    QByteArray log;
    for (int minute = 0; minute < 2; ++minute) {
        const QByteArray body = QStringLiteral("GPRMC,%1%2,A,4807.038,N,01131.000,E,001.0,054.7,010524,,,A")
                                    .arg(hour, 2, 10, QLatin1Char('0'))
                                    .arg(minute * 100, 4, 10, QLatin1Char('0'))
                                    .toLatin1();
        unsigned char sum = 0;
        for (const char c : body)
            sum ^= static_cast<unsigned char>(c);
        log += '$' + body + '*' + QByteArray::number(sum, 16).rightJustified(2, '0').toUpper() + "\r\n";
    }
    return log;
}

QList<QUrl> fileUrls(const QStringList &paths)
{
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    return urls;
}

// Watches FIFOs from another thread: whenever one is open for reading, a writer opens and closes
// it, which frees a reader stuck in open() or read() and counts the FIFO as opened.
class FifoWatch
{
public:
    explicit FifoWatch(const QStringList &fifos)
    {
        for (const QString &fifo : fifos)
            m_fifos.push_back(QFile::encodeName(fifo));
        m_thread = std::thread([this] {
            while (!m_stop) {
                for (const QByteArray &fifo : m_fifos) {
                    const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) {
                        ++m_opened;
                        ::close(fd);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~FifoWatch()
    {
        m_stop = true;
        m_thread.join();
    }
    int opened() const { return m_opened; }

private:
    std::vector<QByteArray> m_fifos;
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_opened {0};
    std::thread m_thread;
};

} // namespace

class TestConvertScreen : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_config;
    QTemporaryDir m_files;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<TRVMainWindowController> m_window;
    TRVConvertViewController *m_screen = nullptr;
    TRVContentViewController *m_otherScreen = nullptr;

    QString path(const QString &relative) const { return m_files.filePath(relative); }

    void makeWindow()
    {
        m_window.reset();
        m_defaults = std::make_unique<UserDefaults>();
        m_defaults->registerDefaults(factoryDefaults());
        m_otherScreen = new TRVContentViewController;
        m_screen = new TRVConvertViewController(nullptr, m_defaults.get());
        m_window = std::make_unique<TRVMainWindowController>(m_otherScreen, m_screen);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get(), 120000));
        // The window opens on the tab of the last run; the tests start on the other screen.
        m_window->tabViewController()->selectTabViewItemWithIdentifier(TRVImportTabIdentifier);
    }

    void selectConvertTab() { m_window->tabViewController()->selectTabViewItemWithIdentifier(TRVConvertTabIdentifier); }
    bool convertTabSelected() const
    {
        const TRVTabViewItem *item = m_window->tabViewController()->selectedTabViewItem();
        return item && item->identifier == TRVConvertTabIdentifier;
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
        registerGPSHelpers();
        // mixed/: GPX and KML files, one with an upper-case extension, one without any.
        writeFile(path("mixed/a.gpx"));
        writeFile(path("mixed/b.kml"), "<kml/>");
        writeFile(path("mixed/c.GPX"));
        writeFile(path("mixed/README"), "notes");
        writeFile(path("mixed/sub/d.gpx"));
        writeFile(path("x.gpx"));
        writeFile(path("y.kml"), "<kml/>");
        writeFile(path("Track 1.gpx"));
        writeFile(path("notes.doc"), "not a track");
        // deep/: files at depth 1 to 6 below the given folder.
        QString folder = path("deep");
        for (int depth = 1; depth <= 6; ++depth) {
            writeFile(folder + QStringLiteral("/f%1.gpx").arg(depth));
            folder += QStringLiteral("/l%1").arg(depth);
        }
        QDir().mkpath(path("empty"));
        writeFile(path("nothing/readme.doc"), "x");
    }

    void init() { makeWindow(); }
    void cleanup()
    {
        m_window.reset();
        m_screen = nullptr;
    }

    void folderExpansion_data()
    {
        QTest::addColumn<QStringList>("given");
        QTest::addColumn<QStringList>("expected");
        // Files in folders are taken as if given directly: every readable extension.
        QTest::newRow("gpx file with folder")
            << QStringList {"x.gpx", "mixed"} << QStringList {"a.gpx", "b.kml", "c.GPX", "d.gpx", "x.gpx"};
        QTest::newRow("kml first") << QStringList {"y.kml", "x.gpx", "mixed"}
                                   << QStringList {"a.gpx", "b.kml", "c.GPX", "d.gpx", "x.gpx", "y.kml"};
        QTest::newRow("unreadable given files are left out")
            << QStringList {"notes.doc", "mixed/README", "x.gpx"} << QStringList {"x.gpx"};
        // Depth 5 below the given folder is the deepest searched.
        QTest::newRow("depth limit") << QStringList {"deep"}
                                     << QStringList {"f1.gpx", "f2.gpx", "f3.gpx", "f4.gpx", "f5.gpx"};
        QTest::newRow("folder without tracks") << QStringList {"nothing", "empty"} << QStringList {};
    }

    void folderExpansion()
    {
        QFETCH(QStringList, given);
        QFETCH(QStringList, expected);
        QStringList paths;
        for (const QString &relative : given)
            paths.append(path(relative));
        QCOMPARE(fileNames(m_screen->resolveFilePaths(paths)), expected);
    }

    // Each folder's files come in the order of their names, numbers by value, whatever order the
    // file system keeps them in (on tmpfs the newest first, on ext4 by hash); the paths given keep
    // the user's order.
    void foldersAreTakenInNameOrder()
    {
        for (const char *name : {"file1.gpx", "File2.gpx", "file9.gpx", "file10.gpx", "sub/a.gpx", "file10b.gpx"})
            writeFile(path(QStringLiteral("order/") + QLatin1String(name)));
        QStringList names;
        for (const QString &file : m_screen->resolveFilePaths({path("x.gpx"), path("order"), path("Track 1.gpx")}))
            names.append(QFileInfo(file).fileName());
        QCOMPARE(names,
            (QStringList {
                "x.gpx", "file1.gpx", "File2.gpx", "file9.gpx", "file10.gpx", "file10b.gpx", "a.gpx", "Track 1.gpx"}));
    }

    // A folder of two formats is refused on Convert with the message the same files get when they
    // are given one by one; none of them is left out unsaid.
    void folderOfTwoFormatsIsRefusedAsAList()
    {
        QList<PlatformError> shown;
        ErrorPresenter::setPresenter([&shown](const PlatformError &error) { shown.append(error); });
        PanelRecorder panels;
        selectConvertTab();
        QVERIFY(dragAndDrop(m_screen->view(), fileUrls({path("mixed")})).dropped);
        QTRY_VERIFY(!m_screen->isReadingInputs());
        const QStringList fromFolder = m_screen->inputFilePaths();
        QCOMPARE(fileNames(fromFolder), (QStringList {"a.gpx", "b.kml", "c.GPX", "d.gpx"}));
        m_screen->convert();
        m_screen->setInputFilePaths(fromFolder);
        m_screen->convert();
        ErrorPresenter::setPresenter({});
        QVERIFY(panels.savePanels.empty());
        QCOMPARE(shown.size(), 2);
        const QString reason = shown.at(0).userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString();
        QCOMPARE(reason,
            QStringLiteral("The input files are of different formats: “a.gpx” is %1, “b.kml” is %2. Convert files "
                           "of one format at a time.")
                .arg(TrackFileFormat("gpx", {}).name(), TrackFileFormat("kml", {}).name()));
        QCOMPARE(shown.at(1).userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString(), reason);
    }

    // Nothing of a folder is left out unsaid: a track file that cannot be read or lies more than five
    // levels down, a folder that cannot be searched, a name that is not UTF-8 refuse the list on
    // Convert, before the save panel, naming the first of them; with nothing else found, at once.
    // Files of no track format are no loss.
    void leftOutFilesAreTold_data()
    {
        QTest::addColumn<QByteArrayList>("files"); // below left/<row>/; "locked" ones are made unreadable
        QTest::addColumn<QStringList>("given"); // dropped, below left/<row>/
        QTest::addColumn<bool>("unprivileged"); // permission bits must bind
        QTest::addColumn<bool>("atOnce"); // told on the drop (nothing else was found)
        QTest::addColumn<QString>("reason"); // empty: the save panel opens
        const QByteArray deep = "logs/l1/l2/l3/l4/l5/deep.gpx";
        QTest::newRow("file more than 5 levels down")
            << QByteArrayList {"logs/a.gpx", deep} << QStringList {"logs"} << false << false
            << QStringLiteral("“%1” was left out: it lies more than 5 folder levels down. Choose a folder nearer to "
                              "it.")
                   .arg(QLatin1String(deep));
        QTest::newRow("only a file more than 5 levels down")
            << QByteArrayList {deep} << QStringList {"logs"} << false << true
            << QStringLiteral("“%1” was left out: it lies more than 5 folder levels down. Choose a folder nearer to "
                              "it.")
                   .arg(QLatin1String(deep));
        QTest::newRow("name not UTF-8")
            << QByteArrayList {"logs/a.gpx", "logs/caf\xe9.gpx"} << QStringList {"logs"} << false << false
            << QStringLiteral("“logs/caf\uFFFD.gpx” was left out: its name is not valid UTF-8. Rename it, or choose "
                              "the files without it.");
        QTest::newRow("unreadable file")
            << QByteArrayList {"logs/a.gpx", "logs/locked.gpx"} << QStringList {"logs"} << true << false
            << QStringLiteral("“logs/locked.gpx” was left out: it cannot be read (Permission denied). Make it "
                              "readable, or choose the files without it.");
        QTest::newRow("unreadable file given directly")
            << QByteArrayList {"x.gpx", "locked.gpx"} << QStringList {"x.gpx", "locked.gpx"} << true << false
            << QStringLiteral("“locked.gpx” was left out: it cannot be read (Permission denied). Make it readable, "
                              "or choose the files without it.");
        QTest::newRow("folder that cannot be searched")
            << QByteArrayList {"logs/a.gpx", "logs/locked/b.gpx"} << QStringList {"logs"} << true << false
            << QStringLiteral("“logs/locked” was left out: the folder cannot be searched (Permission denied). Make "
                              "it readable, or choose the files without it.");
        QTest::newRow("no track file lost")
            << QByteArrayList {"logs/a.gpx", "logs/locked.doc", "logs/l1/l2/l3/l4/l5/readme.doc"}
            << QStringList {"logs"} << true << false << QString();
    }

    void leftOutFilesAreTold()
    {
        QFETCH(QByteArrayList, files);
        QFETCH(QStringList, given);
        QFETCH(bool, unprivileged);
        QFETCH(bool, atOnce);
        QFETCH(QString, reason);
        if (unprivileged && ::geteuid() == 0)
            QSKIP("root reads every file whatever its permission bits: this row runs as nobody "
                  "(scripts/test-as-nobody)");
        const QString root = path(QStringLiteral("left/") + QLatin1String(QTest::currentDataTag()));
        QStringList locked;
        for (const QByteArray &file : files) {
            // Names as bytes: one of them is not UTF-8.
            const QByteArray native = QFile::encodeName(root + QLatin1Char('/')) + file;
            QDir().mkpath(QFile::decodeName(native.left(native.lastIndexOf('/'))));
            const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            QVERIFY(fd >= 0);
            QVERIFY(::write(fd, kTrackGpx.constData(), size_t(kTrackGpx.size())) == kTrackGpx.size());
            ::close(fd);
            const qsizetype at = file.indexOf("locked");
            const qsizetype end = at >= 0 ? file.indexOf('/', at) : -1;
            if (at >= 0)
                locked.append(root + QLatin1Char('/') + QLatin1String(end < 0 ? file : file.left(end)));
        }
        for (const QString &item : std::as_const(locked))
            QCOMPARE(::chmod(QFile::encodeName(item).constData(), QFileInfo(item).isDir() ? 0644 : 0), 0);
        QStringList dropped;
        for (const QString &item : given)
            dropped.append(root + QLatin1Char('/') + item);

        QList<PlatformError> shown;
        ErrorPresenter::setPresenter([&shown](const PlatformError &error) { shown.append(error); });
        PanelRecorder panels;
        selectConvertTab();
        m_screen->setInputFilePaths(QStringList {path("y.kml")});
        QVERIFY(dragAndDrop(m_screen->view(), fileUrls(dropped)).dropped);
        QTRY_VERIFY(!m_screen->isReadingInputs());
        if (atOnce) {
            QTRY_COMPARE(shown.size(), 1);
            // Nothing was taken: the inputs stay.
            QCOMPARE(m_screen->inputFilePaths(), QStringList {path("y.kml")});
        } else {
            QCOMPARE(QFileInfo(m_screen->inputFilePaths().value(0)).fileName(),
                QFileInfo(QLatin1String(files.first())).fileName());
            spinEventLoop();
            QCOMPARE(shown.size(), 0);
            m_screen->convert();
        }
        ErrorPresenter::setPresenter({});
        for (const QString &item : std::as_const(locked))
            ::chmod(QFile::encodeName(item).constData(), 0755);
        if (reason.isEmpty()) {
            QCOMPARE(shown.size(), 0);
            QCOMPARE(panels.savePanels.size(), size_t(1));
            return;
        }
        QVERIFY(panels.savePanels.empty());
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString(), reason);
        // A list set anew is not refused for what the last one left out.
        m_screen->setInputFilePaths(QStringList {path("x.gpx")});
        m_screen->convert();
        QCOMPARE(panels.savePanels.size(), size_t(1));
    }

    void inputLabelPendingAndFormat()
    {
        QSignalSpy pending(m_screen, &TRVConvertViewController::conversionPendingChanged);
        m_screen->setSelectedInputFormat(QStringLiteral("nmea"));
        m_screen->setInputFilePaths(QStringList {path("Track 1.gpx")});
        QCOMPARE(m_screen->inputFilesLabel()->text(), QStringLiteral("Track 1.gpx"));
        QVERIFY(m_screen->conversionPending());
        QCOMPARE(m_screen->selectedInputFormat(), std::optional<QString>(QStringLiteral("gpx")));
        QVERIFY(m_screen->convertButton()->isEnabled());
        QCOMPARE(m_screen->inputFormatPopUpButton()->currentData().toString(), QStringLiteral("gpx"));

        m_screen->setInputFilePaths(QStringList {path("x.gpx"), path("y.kml"), path("Track 1.gpx")});
        QCOMPARE(m_screen->inputFilesLabel()->text(), QStringLiteral("3 files"));

        // A first file of no known format leaves the chosen format alone.
        m_screen->setSelectedInputFormat(QStringLiteral("kml"));
        m_screen->setInputFilePaths(QStringList {path("notes.doc")});
        QCOMPARE(m_screen->selectedInputFormat(), std::optional<QString>(QStringLiteral("kml")));

        m_screen->setInputFilePaths(QStringList {});
        QCOMPARE(m_screen->inputFilesLabel()->text(), QString());
        QVERIFY(!m_screen->conversionPending());
        QVERIFY(!m_screen->convertButton()->isEnabled());
        QCOMPARE(pending.count(), 2);
    }

    // A long file name is shortened in the middle (the whole path in the tool tip): the window stays
    // within its screen.
    void longFileNameKeepsTheWindowOnItsScreen()
    {
        selectConvertTab();
        const QString name = QStringLiteral("track ").repeated(41) + QStringLiteral(".gpx");
        m_screen->setInputFilePaths(QStringList {path(name)});
        QTest::qWait(50);
        QVERIFY(m_screen->inputFilesLabel()->text().size() < 60);
        QVERIFY(m_screen->inputFilesLabel()->toolTip().endsWith(name));
        QVERIFY2(m_window->frameGeometry().width() <= m_window->screen()->availableGeometry().width(),
            qPrintable(QStringLiteral("%1 px wide").arg(m_window->frameGeometry().width())));
    }

    void dragAndDropRules()
    {
        QMRDropView *view = m_screen->view();
        // Files none of which is readable, and URLs that are not files, are refused.
        QVERIFY(!dragAndDrop(view, fileUrls({path("notes.doc")})).entered);
        QVERIFY(!dragAndDrop(view, {QUrl(QStringLiteral("https://example.org/a.gpx"))}).entered);

        // A folder is taken on entry and on the drop even when it yields nothing (it is read after
        // the drop); the inputs then stay.
        m_screen->setInputFilePaths(QStringList {path("x.gpx")});
        DragResult result = dragAndDrop(view, fileUrls({path("nothing")}));
        QVERIFY(result.entered);
        QVERIFY(result.dropped);
        QTRY_VERIFY(!m_screen->isReadingInputs());
        QCOMPARE(m_screen->inputFilePaths(), QStringList {path("x.gpx")});
        QCOMPARE(m_screen->inputFilesLabel()->text(), QStringLiteral("x.gpx"));
        // Files alone that yield nothing are refused at once.
        QVERIFY(!dragAndDrop(view, fileUrls({path("notes.doc"), path("gone.gpx")})).dropped);
        QCOMPARE(m_screen->inputFilePaths(), QStringList {path("x.gpx")});

        // A readable file among others is enough; a drop is taken even while inputs are pending.
        result = dragAndDrop(view, fileUrls({path("notes.doc"), path("y.kml"), path("mixed")}));
        QVERIFY(result.entered);
        QVERIFY(result.dropped);
        // A drop of files never asks the source to delete them.
        QCOMPARE(result.dropAction, Qt::CopyAction);
        QTRY_COMPARE(
            fileNames(m_screen->inputFilePaths()), (QStringList {"a.gpx", "b.kml", "c.GPX", "d.gpx", "y.kml"}));
        QCOMPARE(m_screen->selectedInputFormat(), std::optional<QString>(QStringLiteral("kml")));
    }

    // A list with a folder is read off the main thread: the inputs line says so and Convert waits
    // until the list is in, which is the expansion's list in its order. A later drop, or a reset,
    // replaces an expansion still running, whose list never arrives.
    void foldersAreReadOffTheMainThread()
    {
        QMRDropView *view = m_screen->view();
        const QStringList given {path("x.gpx"), path("mixed")};
        const QStringList expected = m_screen->resolveFilePaths(given);
        const QStringList deep = m_screen->resolveFilePaths({path("deep")});
        QCOMPARE(expected.size(), 5);
        m_screen->setInputFilePaths(QStringList {path("y.kml")});

        QVERIFY(dragAndDrop(view, fileUrls(given)).dropped);
        QVERIFY(m_screen->isReadingInputs());
        QCOMPARE(m_screen->inputFilesLabel()->text(), QStringLiteral("Reading the list of files \u2026"));
        QVERIFY(!m_screen->convertButton()->isEnabled());
        QVERIFY(dragAndDrop(view, fileUrls({path("deep")})).dropped);
        QTRY_VERIFY(!m_screen->isReadingInputs());
        QCOMPARE(m_screen->inputFilePaths(), deep);
        QTest::qWait(50);
        QCOMPARE(m_screen->inputFilePaths(), deep);

        QVERIFY(dragAndDrop(view, fileUrls(given)).dropped);
        QTRY_COMPARE(m_screen->inputFilePaths(), expected);
        QCOMPARE(m_screen->inputFilesLabel()->text(), QStringLiteral("5 files"));
        QVERIFY(m_screen->convertButton()->isEnabled());

        QVERIFY(dragAndDrop(view, fileUrls(given)).dropped);
        m_screen->reset();
        QVERIFY(!m_screen->isReadingInputs());
        QTest::qWait(50);
        QVERIFY(m_screen->inputFilePaths().isEmpty());
        QCOMPARE(m_screen->inputFilesLabel()->text(), QString());
    }

    // A FIFO or a device named like a track file is never opened: opening a FIFO waits for a
    // writer, which froze the application. Folder expansion takes regular files only, and format
    // detection leaves everything else alone.
    void specialFilesAreNeverOpened()
    {
        PanelRecorder panels;
        selectConvertTab();
        const QString folder = path("special");
        writeFile(folder + QStringLiteral("/a.csv"),
            "INDEX,TAG,DATE,TIME,LATITUDE N/S,LONGITUDE E/W,HEIGHT,SPEED,HEADING,VOX\n");
        const QStringList fifos {folder + QStringLiteral("/b.csv"), path("given.csv"), path("card.nmea")};
        for (const QString &fifo : fifos) {
            QFile::remove(fifo);
            QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        }
        QFile::remove(folder + QStringLiteral("/linked.csv"));
        QVERIFY(QFile::link(fifos.first(), folder + QStringLiteral("/linked.csv")));
        QLocalServer socket;
        QLocalServer::removeServer(folder + QStringLiteral("/socket.csv"));
        QVERIFY(socket.listen(folder + QStringLiteral("/socket.csv")));
        FifoWatch watch(fifos);

        // Dropped: the folder and a FIFO given directly.
        QVERIFY(dragAndDrop(m_screen->view(), fileUrls({folder, path("given.csv")})).dropped);
        QTRY_COMPARE(fileNames(m_screen->inputFilePaths()), QStringList {"a.csv"});
        QCOMPARE(m_screen->selectedInputFormat(), std::optional<QString>("v900"));
        // A drop of special files only yields nothing.
        QVERIFY(!dragAndDrop(m_screen->view(), fileUrls({path("given.csv")})).dropped);

        // Chosen in the open panel.
        m_screen->setInputFilePaths({});
        m_screen->open();
        QCOMPARE(panels.openPanels.size(), size_t(1));
        panels.openPanels[0].completion(FilePanel::kResponseOK, fileUrls({path("given.csv"), folder}));
        QTRY_COMPARE(fileNames(m_screen->inputFilePaths()), QStringList {"a.csv"});

        // A memory card's list is taken as it is; detection judges the FIFO by its name alone.
        m_screen->setInputFilePaths({});
        NotificationCenter::defaultCenter().post(TRVMassStorageDeviceFoundNotificationName, nullptr,
            {{TRVMassStorageDeviceFoundNotificationFilePathsKey, QStringList {path("card.nmea")}}});
        QCOMPARE(m_screen->inputFilePaths(), QStringList {path("card.nmea")});
        QCOMPARE(m_screen->selectedInputFormat(), std::optional<QString>("nmea"));
        QCOMPARE(watch.opened(), 0);
    }

    void dropViewWithoutDestinationRefuses()
    {
        QMRDropView view;
        view.registerForDraggedTypes({QMRDraggedURLType});
        view.resize(50, 50);
        QVERIFY(!dragAndDrop(&view, fileUrls({path("x.gpx")})).entered);
        QVERIFY(view.prepareForDragOperation({}));
        QVERIFY(!view.performDragOperation({}));
        QVERIFY(!view.wantsPeriodicDraggingUpdates());
    }

    // The screen's answer on entry reads the whole dragged list (thousands of files when a big
    // selection is dragged): it is asked once per drag, and every move of the pointer gets that
    // answer, instead of the list being read anew at each step.
    void dragMovesKeepTheAnswerOfTheEntry()
    {
        struct Counting : QMRDropViewDraggingDestination
        {
            int entered = 0;
            Qt::DropActions answer = Qt::CopyAction;
            std::optional<Qt::DropActions> dropViewDraggingEntered(QMRDropView *, const QMRDraggingInfo &) override
            {
                ++entered;
                return answer;
            }
        } destination;
        QMRDropView view;
        view.registerForDraggedTypes({QMRDraggedURLType});
        view.setDraggingDestination(&destination);
        QMimeData data;
        data.setUrls(fileUrls({path("x.gpx")}));
        for (const Qt::DropActions answer : {Qt::DropActions(Qt::CopyAction), Qt::DropActions(Qt::IgnoreAction)}) {
            destination.entered = 0;
            destination.answer = answer;
            QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&view, &enter);
            for (int step = 0; step < 20; ++step) {
                QDragMoveEvent move(QPoint(5 + step, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
                QCoreApplication::sendEvent(&view, &move);
                QCOMPARE(move.isAccepted(), answer == Qt::CopyAction);
            }
            QDragLeaveEvent leave;
            QCoreApplication::sendEvent(&view, &leave);
            QCOMPARE(destination.entered, 1);
        }
        view.setDraggingDestination(nullptr);
    }

    void memoryCardNotification()
    {
        SheetRecorder sheets;
        PanelRecorder panels;
        const QStringList card {path("x.gpx"), path("Track 1.gpx")};
        auto postCard = [](const QStringList &paths) {
            NotificationCenter::defaultCenter().post(TRVMassStorageDeviceFoundNotificationName, nullptr,
                {{TRVMassStorageDeviceFoundNotificationFilePathsKey, paths}});
        };

        // Empty list: inputs unchanged, but the convert tab comes forward.
        postCard({});
        QVERIFY(m_screen->inputFilePaths().isEmpty());
        QVERIFY(convertTabSelected());

        // Paths are taken as they come, without expansion.
        postCard(card);
        QCOMPARE(m_screen->inputFilePaths(), card);
        QVERIFY(m_screen->conversionPending());

        // While inputs are pending, a card changes nothing and does not switch tabs.
        m_window->tabViewController()->selectTabViewItemWithIdentifier(TRVImportTabIdentifier);
        postCard({path("y.kml")});
        QCOMPARE(m_screen->inputFilePaths(), card);
        QVERIFY(!convertTabSelected());

        // Once a conversion sheet has ended, even by cancel, the next card replaces the inputs.
        selectConvertTab();
        m_screen->convert();
        QCOMPARE(panels.savePanels.size(), size_t(1));
        panels.savePanels[0].completion(FilePanel::kResponseOK, QUrl::fromLocalFile(path("out/x.gpx")));
        QTRY_COMPARE(sheets.sheets.size(), size_t(1));
        m_window->tabViewController()->selectTabViewItemWithIdentifier(TRVImportTabIdentifier);
        sheets.sheets[0].handler(nullptr, TRVSheetController::kReturnCodeCancel);
        QVERIFY(!m_screen->conversionPending());
        QCOMPARE(m_screen->inputFilePaths(), card);
        postCard({path("Track 1.gpx")});
        QCOMPARE(m_screen->inputFilePaths(), QStringList {path("Track 1.gpx")});
        QVERIFY(convertTabSelected());
    }

    void convertPreparesTheRun_data()
    {
        QTest::addColumn<quint64>("outputChoice");
        QTest::addColumn<bool>("metric");
        QTest::addColumn<quint64>("dataChoice");
        QTest::addColumn<QString>("outputFormat");
        QTest::addColumn<QStringList>("fileTypes");
        QTest::addColumn<QString>("defaultName");
        QTest::addColumn<QStringList>("dataTypes");
        QTest::newRow("kml metric") << quint64(2) << true << quint64(0) << "kml,units=m" << QStringList {"kml"}
                                    << "Track 1.kml" << QStringList {"t"};
        QTest::newRow("kml statute") << quint64(2) << false << quint64(1) << "kml,units=s" << QStringList {"kml"}
                                     << "Track 1.kml" << QStringList {"w"};
        QTest::newRow("nmea") << quint64(1) << true << quint64(2) << "nmea" << QStringList {"nmea", "log"}
                              << "Track 1.nmea" << QStringList {"t", "w"};
        QTest::newRow("other counts as gpx") << quint64(7) << true << quint64(9) << "gpx" << QStringList {"gpx"}
                                             << "Track 1.gpx" << QStringList {"t", "w"};
    }

    void convertPreparesTheRun()
    {
        QFETCH(quint64, outputChoice);
        QFETCH(bool, metric);
        QFETCH(quint64, dataChoice);
        QFETCH(QString, outputFormat);
        QFETCH(QStringList, fileTypes);
        QFETCH(QString, defaultName);
        QFETCH(QStringList, dataTypes);

        SheetRecorder sheets;
        PanelRecorder panels;
        selectConvertTab();
        m_defaults->setBool(metric, KMLUseMetricUnits);
        m_defaults->setObject(path("outbox"), gpsConvertOutputDirectory);
        m_screen->setInputFilePaths(QStringList {path("Track 1.gpx"), path("x.gpx")});
        m_screen->setSelectedOutputFormat(outputChoice);
        m_screen->setSelectedDataType(dataChoice);
        m_screen->convert();

        QCOMPARE(m_defaults->stringForKey(gpsConvertSelectedInputFormat), std::optional<QString>("gpx"));
        QCOMPARE(m_defaults->integerForKey(gpsConvertSelectedDataType), qint64(dataChoice));
        QCOMPARE(m_defaults->integerForKey(gpsConvertSelectedOutputFormat), qint64(outputChoice));
        QCOMPARE(panels.savePanels.size(), size_t(1));
        const FilePanel::SavePanelOptions &options = panels.savePanels[0].options;
        QCOMPARE(panels.savePanels[0].window, m_window.get());
        QCOMPARE(options.allowedFileTypes, fileTypes);
        QCOMPARE(options.nameFieldStringValue, defaultName);
        QCOMPARE(options.directory, std::optional<QString>(path("outbox")));
        QVERIFY(options.canCreateDirectories);

        const QString output = path("converted/" + defaultName);
        panels.savePanels[0].completion(FilePanel::kResponseOK, QUrl::fromLocalFile(output));
        QCOMPARE(m_defaults->stringForKey(gpsConvertOutputDirectory), std::optional<QString>(path("converted")));
        // The sheet begins on a later turn, after the panel has closed.
        QCOMPARE(sheets.sheets.size(), size_t(0));
        QTRY_COMPARE(sheets.sheets.size(), size_t(1));
        auto *page = sheets.page<TRVConvertSheetViewController>();
        QVERIFY(page);
        QCOMPARE(sheets.sheets[0].window, m_window.get());
        QCOMPARE(page->inputFormat(), QStringLiteral("gpx"));
        QCOMPARE(page->inputFilePaths(), (QStringList {path("Track 1.gpx"), path("x.gpx")}));
        QCOMPARE(page->dataTypes(), std::optional<QStringList>(dataTypes));
        QCOMPARE(page->outputFormat(), outputFormat);
        QCOMPARE(page->outputFilePath(), output);
    }

    // What would stop the run is told before the save panel: a format the installed GPSBabel cannot
    // read (Debian's 1.8 lacks GoPal), files of different formats, files that are all empty, a file
    // of no known format anywhere in the list (whatever the pop-up showed before). A format the user
    // chose stands for the list.
    void refusedBeforeTheSavePanel_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("chosenFormat"); // empty: the detected one
        QTest::addColumn<QString>("reason"); // empty: the save panel opens
        const QString unknown = QStringLiteral("The format of “notes.txt” is not known. Choose the input format.");
        QTest::newRow("unknown first file") << QStringList {"refused/notes.txt"} << QString() << unknown;
        QTest::newRow("unknown later file") << QStringList {"x.gpx", "refused/notes.txt"} << QString() << unknown;
        QTest::newRow("unknown file, NMEA chosen") << QStringList {"refused/notes.txt"} << "nmea" << QString();
        QTest::newRow("empty file first") << QStringList {"refused/empty.txt", "x.gpx"} << QString() << QString();
        QTest::newRow("GPX and KML") << QStringList {"x.gpx", "y.kml"} << QString()
                                     << QStringLiteral("The input files are of different formats: “x.gpx” is %1, "
                                                       "“y.kml” is %2. Convert files of one format at a time.")
                                            .arg(TrackFileFormat("gpx", {}).name(), TrackFileFormat("kml", {}).name());
        QTest::newRow("GPX and KML, GPX chosen") << QStringList {"x.gpx", "y.kml"} << "gpx" << QString();
        QTest::newRow("empty file") << QStringList {"refused/empty.gpx"} << QString()
                                    << QStringLiteral("“empty.gpx” is empty: it holds no GPS data to convert.");
        QTest::newRow("empty files") << QStringList {"refused/empty.gpx", "refused/empty.kml"} << QString()
                                     << QStringLiteral("The 2 input files are all empty, the first of them "
                                                       "“empty.gpx”: they hold no GPS data to convert.");
        // A receiver's binary capture under a log's name is no NMEA log: said before a file is named.
        QTest::newRow("binary capture.log") << QStringList {"refused/capture.log"} << QString()
                                            << QStringLiteral("“capture.log” is not an NMEA log: none of its first "
                                                              "lines is an NMEA sentence. Choose the input format.");
        QTest::newRow("GPX and an empty KML") << QStringList {"x.gpx", "refused/empty.kml"} << QString() << QString();
        QTest::newRow("GoPal chosen for a GPX file") << QStringList {"x.gpx"} << "gopal"
                                                     << QStringLiteral("“x.gpx” is %1, a format the installed "
                                                                       "GPSBabel cannot read.")
                                                            .arg(GPSInputFileList::formatName("gopal"));
    }
    void refusedBeforeTheSavePanel()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, chosenFormat);
        QFETCH(QString, reason);
        writeFile(path("refused/notes.txt"), "Shopping list\n");
        writeFile(path("refused/empty.txt"), QByteArray());
        writeFile(path("refused/empty.gpx"), QByteArray());
        writeFile(path("refused/empty.kml"), QByteArray());
        writeFile(path("refused/capture.log"), QByteArray("\xb5\x62\x01\x07\x5c\x00\xe8\x03\xa4\x07", 10).repeated(50));
        QList<PlatformError> shown;
        ErrorPresenter::setPresenter([&shown](const PlatformError &error) { shown.append(error); });
        SheetRecorder sheets;
        PanelRecorder panels;
        selectConvertTab();
        QStringList inputs;
        for (const QString &name : names)
            inputs.append(path(name));
        // The pop-up shows another format from before.
        m_screen->setSelectedInputFormat(QStringLiteral("kml"));
        m_screen->setInputFilePaths(inputs);
        if (!chosenFormat.isEmpty()) {
            QComboBox *formats = m_screen->inputFormatPopUpButton();
            const int index = formats->findData(chosenFormat);
            QVERIFY(index >= 0);
            formats->setCurrentIndex(index);
            emit formats->activated(index);
            QCOMPARE(m_screen->selectedInputFormat(), std::optional<QString>(chosenFormat));
        }
        m_screen->convert();
        ErrorPresenter::setPresenter({});
        if (reason.isEmpty()) {
            QVERIFY2(shown.isEmpty(),
                shown.isEmpty()
                    ? ""
                    : qPrintable(shown.first().userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString()));
            QCOMPARE(panels.savePanels.size(), size_t(1));
            panels.savePanels[0].completion(FilePanel::kResponseOK, QUrl::fromLocalFile(path("converted/out.gpx")));
            QTRY_COMPARE(sheets.sheets.size(), size_t(1));
            auto *page = sheets.page<TRVConvertSheetViewController>();
            QVERIFY(page);
            QCOMPARE(page->inputFormatChosen(), !chosenFormat.isEmpty());
            // The files' own format, also where the list begins with an empty file.
            QCOMPARE(page->inputFormat(), chosenFormat.isEmpty() ? QStringLiteral("gpx") : chosenFormat);
            QCOMPARE(page->inputFilePaths().contains(path("refused/empty.txt")), false);
            return;
        }
        QVERIFY(panels.savePanels.empty());
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().localizedDescription, QStringLiteral("Failed to convert GPS data"));
        QCOMPARE(shown.first().userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString(), reason);
        // A new list is detected afresh: the choice was for the list before.
        m_screen->setInputFilePaths(QStringList {path("x.gpx")});
        QVERIFY(!m_screen->inputFormatChosen());
    }

    // A first file of no known format, with no format chosen before: the user is asked to choose one
    // before naming a file (the run would start without a format).
    void unknownFormatToldBeforeTheSavePanel()
    {
        writeFile(path("refused/notes.txt"), "Shopping list\n");
        QList<PlatformError> shown;
        ErrorPresenter::setPresenter([&shown](const PlatformError &error) { shown.append(error); });
        PanelRecorder panels;
        selectConvertTab();
        m_screen->setSelectedInputFormat(std::nullopt);
        m_screen->setInputFilePaths(QStringList {path("refused/notes.txt")});
        QCOMPARE(m_screen->selectedInputFormat(), std::nullopt);
        m_screen->convert();
        ErrorPresenter::setPresenter({});
        QVERIFY(panels.savePanels.empty());
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString(),
            QStringLiteral("The format of “notes.txt” is not known. Choose the input format."));
    }

    // A format named by the extension alone is not claimed for the file: a ".trk" or ".trl" of
    // another format is told apart from what the installed GPSBabel cannot read.
    void extensionAloneIsNotClaimed_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QStringList>("named"); // each in the message
        QTest::newRow("Magellan track") << "dusky.trk"
                                        << QByteArray("$PMGNTRK,4807.038,N,01131.000,E,00520,M,"
                                                      "080000.00,A,,010524*7F\r\n")
                                        << QStringList {GPSInputFileList::formatName("gopal"), "(igo8)"};
        QTest::newRow("TrackLogs trail") << "walk.trl" << QByteArray("\x00\x01\x02\x03", 4)
                                         << QStringList {GPSInputFileList::formatName("alantrl"), "(dmtlog)"};
    }
    void extensionAloneIsNotClaimed()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, contents);
        QFETCH(QStringList, named);
        writeFile(path("refused/" + name), contents);
        QList<PlatformError> shown;
        ErrorPresenter::setPresenter([&shown](const PlatformError &error) { shown.append(error); });
        PanelRecorder panels;
        selectConvertTab();
        m_screen->setInputFilePaths(QStringList {path("refused/" + name)});
        m_screen->convert();
        ErrorPresenter::setPresenter({});
        QVERIFY(panels.savePanels.empty());
        QCOMPARE(shown.size(), 1);
        const QString reason = shown.first().userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString();
        QVERIFY2(reason.startsWith(QStringLiteral("The format of “%1” could not be told: a “.%2” file may be ")
                                       .arg(name, QFileInfo(name).suffix())),
            qPrintable(reason));
        for (const QString &format : named)
            QVERIFY2(reason.contains(format), qPrintable(reason));
        QVERIFY2(
            reason.endsWith(
                QStringLiteral(". The installed GPSBabel cannot read %1. Choose the input format.").arg(named.first())),
            qPrintable(reason));
        // The pop-up does not show the format the text says cannot be read (once the installed
        // GPSBabel's formats are known).
        QTRY_COMPARE(m_screen->inputFormatPopUpButton()->currentIndex(), -1);

        // Listed with files of another format, before or after them: the same text.
        for (const QStringList &list : {QStringList {path("x.gpx"), path("refused/" + name)},
                 QStringList {path("refused/" + name), path("x.gpx")}}) {
            shown.clear();
            ErrorPresenter::setPresenter([&shown](const PlatformError &error) { shown.append(error); });
            m_screen->setInputFilePaths(list);
            m_screen->convert();
            ErrorPresenter::setPresenter({});
            QCOMPARE(shown.size(), 1);
            QCOMPARE(shown.first().userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString(), reason);
        }
        QVERIFY(panels.savePanels.empty());
    }

    // A list whose format could not be told shows no format in the pop-up, not the last list's, until
    // the user picks one for this list; that pick then stands for it.
    void untoldFormatShowsNoneUntilPicked()
    {
        writeFile(path("refused/notes.txt"), "Shopping list\n");
        QList<PlatformError> shown;
        ErrorPresenter::setPresenter([&shown](const PlatformError &error) { shown.append(error); });
        PanelRecorder panels;
        selectConvertTab();
        QComboBox *formats = m_screen->inputFormatPopUpButton();
        m_screen->setInputFilePaths(QStringList {path("y.kml")});
        QCOMPARE(formats->currentData().toString(), QStringLiteral("kml"));
        m_screen->setInputFilePaths(QStringList {path("refused/notes.txt")});
        QCOMPARE(formats->currentIndex(), -1);
        QCOMPARE(formats->placeholderText(), QStringLiteral("Choose the input format"));
        m_screen->convert();
        QCOMPARE(shown.size(), 1);
        QVERIFY(panels.savePanels.empty());

        // The user picks a format (the one the last list had, too): it is this list's now.
        const int kml = formats->findData(QStringLiteral("kml"));
        formats->setCurrentIndex(kml);
        emit formats->activated(kml);
        QCOMPARE(formats->currentIndex(), kml);
        QVERIFY(m_screen->inputFormatChosen());
        m_screen->convert();
        ErrorPresenter::setPresenter({});
        QCOMPARE(shown.size(), 1);
        QCOMPARE(panels.savePanels.size(), size_t(1));

        // The next list is told afresh.
        m_screen->setInputFilePaths(QStringList {path("x.gpx")});
        QCOMPARE(formats->currentData().toString(), QStringLiteral("gpx"));
        m_screen->setInputFilePaths(QStringList {path("refused/notes.txt")});
        QCOMPARE(formats->currentIndex(), -1);
    }

    // A long list is checked off the main thread: Convert waits for the check while the inputs line
    // says so, then tells the refusal or opens the save panel; a new list drops a check still running.
    void longListsAreCheckedOffTheMainThread()
    {
        QStringList good;
        for (int i = 0; i < 150; ++i) {
            good.append(path(QStringLiteral("long/t%1.gpx").arg(i)));
            writeFile(good.last());
        }
        writeFile(path("long/empty.gpx"), QByteArray());
        QStringList mixed = good;
        mixed.append(path("y.kml"));
        QList<PlatformError> shown;
        ErrorPresenter::setPresenter([&shown](const PlatformError &error) { shown.append(error); });
        SheetRecorder sheets;
        PanelRecorder panels;
        selectConvertTab();

        m_screen->setInputFilePaths(mixed);
        m_screen->convert();
        QVERIFY(m_screen->isCheckingInputs());
        QCOMPARE(m_screen->inputFilesLabel()->text(), QStringLiteral("Checking the files \u2026"));
        QVERIFY(!m_screen->convertButton()->isEnabled());
        QTRY_COMPARE(shown.size(), 1);
        QVERIFY(shown.first().userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString().contains("“y.kml”"));
        QCOMPARE(m_screen->inputFilesLabel()->text(), QStringLiteral("151 files"));
        QVERIFY(m_screen->convertButton()->isEnabled());

        // Dropped by a new list: nothing comes of it.
        m_screen->convert();
        QVERIFY(m_screen->isCheckingInputs());
        m_screen->setInputFilePaths(QStringList {path("x.gpx")} + good);
        QVERIFY(!m_screen->isCheckingInputs());
        QTest::qWait(100);
        QCOMPARE(shown.size(), 1);
        QVERIFY(panels.savePanels.empty());

        m_screen->setInputFilePaths(QStringList {path("long/empty.gpx")} + good);
        m_screen->convert();
        QTRY_COMPARE(panels.savePanels.size(), size_t(1));
        ErrorPresenter::setPresenter({});
        QCOMPARE(shown.size(), 1);
        QCOMPARE(panels.savePanels[0].options.nameFieldStringValue, QStringLiteral("t0.gpx"));
        panels.savePanels[0].completion(FilePanel::kResponseOK, QUrl::fromLocalFile(path("converted/long.gpx")));
        QTRY_COMPARE(sheets.sheets.size(), size_t(1));
        auto *page = sheets.page<TRVConvertSheetViewController>();
        QVERIFY(page);
        QCOMPARE(page->inputFilePaths(), good);
        QVERIFY(page->inputsChecked());
        QCOMPARE(page->inputFormat(), QStringLiteral("gpx"));
    }

    void missingConverterToldBeforeTheSavePanel()
    {
        QList<PlatformError> shown;
        ErrorPresenter::setPresenter([&shown](const PlatformError &error) { shown.append(error); });
        PanelRecorder panels;
        selectConvertTab();
        QDir().mkpath(path("no-bundle"));
        AppBundle::setBundlePath(path("no-bundle"));
        m_screen->setInputFilePaths(QStringList {path("x.gpx")});
        m_screen->convert();
        AppBundle::setBundlePath(QString());
        ErrorPresenter::setPresenter({});
        QVERIFY(panels.savePanels.empty());
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString(),
            QStringLiteral("GPSBabel is missing: it is expected at %1.")
                .arg(path("no-bundle") + QStringLiteral("/libexec/gpsbabel/bin/gpsbabel")));
    }

    void convertThatEndsEarly()
    {
        SheetRecorder sheets;
        PanelRecorder panels;
        selectConvertTab();
        // No inputs: nothing is shown and nothing is written.
        m_screen->convert();
        QVERIFY(panels.savePanels.empty());
        QVERIFY(!m_defaults->persistentObjectForKey(gpsConvertSelectedOutputFormat));

        // A cancelled panel, or one that answers no file, starts nothing; the choices stay written.
        m_screen->setInputFilePaths(QStringList {path("x.gpx")});
        m_screen->convert();
        panels.savePanels[0].completion(FilePanel::kResponseCancel, QUrl());
        m_screen->convert();
        panels.savePanels[1].completion(FilePanel::kResponseOK, QUrl(QStringLiteral("https://example.org/x.gpx")));
        spinEventLoop();
        QVERIFY(sheets.sheets.empty());
        QVERIFY(m_defaults->persistentObjectForKey(gpsConvertSelectedOutputFormat));
        QVERIFY(!m_defaults->persistentObjectForKey(gpsConvertOutputDirectory));
    }

    void openPanel()
    {
        PanelRecorder panels;
        selectConvertTab();
        m_defaults->setObject(path("mixed"), gpsConvertInputDirectory);
        m_screen->open();
        QCOMPARE(panels.openPanels.size(), size_t(1));
        const FilePanel::OpenPanelOptions &options = panels.openPanels[0].options;
        QVERIFY(options.canChooseDirectories && options.canChooseFiles && options.allowsMultipleSelection);
        QVERIFY(options.allowedFileTypes.contains(QStringLiteral("gpx")));
        QCOMPARE(options.directory, std::optional<QString>(path("mixed")));

        panels.openPanels[0].completion(FilePanel::kResponseOK, fileUrls({path("x.gpx"), path("mixed")}));
        QTRY_COMPARE(
            fileNames(m_screen->inputFilePaths()), (QStringList {"a.gpx", "b.kml", "c.GPX", "d.gpx", "x.gpx"}));
        QCOMPARE(m_defaults->stringForKey(gpsConvertInputDirectory), std::optional<QString>(m_files.path()));

        // A folder without track files empties the inputs.
        m_screen->open();
        panels.openPanels[1].completion(FilePanel::kResponseOK, fileUrls({path("nothing")}));
        QTRY_VERIFY(!m_screen->isReadingInputs());
        QVERIFY(m_screen->inputFilePaths().isEmpty());
        QVERIFY(!m_screen->conversionPending());
        // Cancel changes nothing.
        m_screen->setInputFilePaths(QStringList {path("x.gpx")});
        m_screen->open();
        panels.openPanels[2].completion(FilePanel::kResponseCancel, {});
        QCOMPARE(m_screen->inputFilePaths(), QStringList {path("x.gpx")});
    }

    void resetTakesFactoryValues()
    {
        m_screen->setInputFilePaths(QStringList {path("y.kml")});
        m_screen->setSelectedDataType(0);
        m_screen->setSelectedOutputFormat(2);
        m_screen->reset();
        QVERIFY(m_screen->inputFilePaths().isEmpty());
        QVERIFY(!m_screen->conversionPending());
        QCOMPARE(m_screen->inputFilesLabel()->text(), QString());
        const QVariantMap factory = factoryDefaults();
        QCOMPARE(m_screen->selectedInputFormat(),
            std::optional<QString>(factory.value(gpsConvertSelectedInputFormat).toString()));
        QCOMPARE(m_screen->selectedDataType(), factory.value(gpsConvertSelectedDataType).toULongLong());
        QCOMPARE(m_screen->selectedOutputFormat(), factory.value(gpsConvertSelectedOutputFormat).toULongLong());
        QVERIFY(!m_defaults->persistentObjectForKey(gpsConvertSelectedDataType));
    }

    void choicesSurviveTheNextStart()
    {
        PanelRecorder panels;
        selectConvertTab();
        m_screen->setInputFilePaths(QStringList {path("y.kml")});
        m_screen->setSelectedDataType(1);
        m_screen->setSelectedOutputFormat(1);
        m_screen->convert();
        UserDefaults *kept = m_defaults.release();
        m_window.reset();
        auto *screen = new TRVConvertViewController(nullptr, kept);
        QCOMPARE(screen->selectedInputFormat(), std::optional<QString>("kml"));
        QCOMPARE(screen->selectedDataType(), quint64(1));
        QCOMPARE(screen->selectedOutputFormat(), quint64(1));
        delete screen;
        delete kept;
    }

    // The convert tab shows the donation request: no conversion helper has a credit of its own.
    void creditLine()
    {
        TRVMainViewController *mainView = m_window->mainViewController();
        mainView->setAdditionalToolCredit(QStringLiteral("Some tool credit"));
        // A hidden screen does not speak for the notes line.
        m_screen->setSelectedInputFormat(QStringLiteral("qstarz-bin"));
        QCOMPARE(mainView->additionalToolCredit(), std::optional<QString>("Some tool credit"));
        selectConvertTab();
        QCOMPARE(mainView->additionalToolCredit(), std::nullopt);
    }

    // The panels users meet: the dialogs themselves, answered as a user would.
    void realPanels()
    {
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 120000));
        auto answer = [&window](const QString &typed) {
            spinEventLoop();
            QPointer<QFileDialog> dialog;
            auto visibleDialog = [&window, &dialog] {
                for (QFileDialog *candidate : window.findChildren<QFileDialog *>()) {
                    if (candidate->isVisible())
                        dialog = candidate;
                }
                return !dialog.isNull();
            };
            QTRY_VERIFY(visibleDialog());
            QCOMPARE(dialog->windowModality(), Qt::WindowModal);
            auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            name->setText(typed);
            QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
        };

        // A typed name without an allowed extension gets the first one.
        FilePanel::SavePanelOptions save;
        save.allowedFileTypes = {QStringLiteral("kml")};
        save.directory = path("road2");
        QDir().mkpath(path("road2"));
        std::optional<QUrl> saved;
        FilePanel::beginSavePanel(&window, save, [&saved](int response, const QUrl &url) {
            if (response == FilePanel::kResponseOK)
                saved = url;
        });
        answer(QStringLiteral("Walk"));
        QTRY_VERIFY(saved.has_value());
        QCOMPARE(saved->toLocalFile(), path("road2/Walk.kml"));

        // The open panel takes a folder as well as files.
        FilePanel::OpenPanelOptions open;
        open.canChooseDirectories = true;
        open.canChooseFiles = true;
        open.allowsMultipleSelection = true;
        open.allowedFileTypes = {QStringLiteral("gpx")};
        open.directory = m_files.path();
        std::optional<QList<QUrl>> opened;
        FilePanel::beginOpenPanel(&window, open, [&opened](int response, const QList<QUrl> &urls) {
            if (response == FilePanel::kResponseOK)
                opened = urls;
        });
        answer(QStringLiteral("mixed"));
        QTRY_VERIFY(opened.has_value());
        QCOMPARE(*opened, QList<QUrl> {QUrl::fromLocalFile(path("mixed"))});
    }

    void savedNameExtension_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("types");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << "Track" << QStringList {"gpx"} << "Track.gpx";
        QTest::newRow("other case") << "Track.GPX" << QStringList {"gpx"} << "Track.GPX";
        QTest::newRow("second type") << "a.log" << QStringList {"nmea", "log"} << "a.log";
        QTest::newRow("foreign") << "a.txt" << QStringList {"kml"} << "a.txt.kml";
    }

    void savedNameExtension()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, types);
        QFETCH(QString, expected);
        QCOMPARE(FilePanel::fileNameWithAllowedExtension(name, types), expected);
    }

    // The whole road: a real sheet, the real GPSBabel, a file written and revealed.
    void convertsThroughGPSBabel()
    {
        PanelRecorder panels;
        QStringList revealed;
        Workspace::setRevealer([&revealed](const QString &file, const QString &) { revealed.append(file); });
        selectConvertTab();
        m_screen->setInputFilePaths(QStringList {path("Track 1.gpx")});
        m_screen->setSelectedOutputFormat(2);
        m_screen->convert();
        const QString output = path("road/Track 1.kml");
        QDir().mkpath(path("road"));
        panels.savePanels.at(0).completion(FilePanel::kResponseOK, QUrl::fromLocalFile(output));
        QTRY_VERIFY_WITH_TIMEOUT(!revealed.isEmpty(), 120000);
        Workspace::setRevealer({});
        QCOMPARE(revealed, QStringList {output});
        QFile file(output);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray kml = file.readAll();
        QVERIFY(kml.contains("<kml"));
        QVERIFY(kml.contains("Walk"));
        QTRY_VERIFY(!m_screen->conversionPending());
    }

    // A folder of logs, through the real GPSBabel: the tracks of the output follow the files' names
    // (file10 after file9), not the order the folder happens to keep them in.
    void folderConvertsInNameOrder()
    {
        PanelRecorder panels;
        QStringList revealed;
        Workspace::setRevealer([&revealed](const QString &file, const QString &) { revealed.append(file); });
        selectConvertTab();
        // Made in an order unlike the names': tmpfs lists the newest first, ext4 by hash.
        const QList<std::pair<const char *, int>> logs {{"file10", 12}, {"c", 10}, {"a", 8}, {"file9", 11}, {"b", 9}};
        for (const auto &[name, hour] : logs)
            writeFile(path(QStringLiteral("logs/%1.nmea").arg(QLatin1String(name))), nmeaLog(hour));
        QVERIFY(dragAndDrop(m_screen->view(), fileUrls({path("logs")})).dropped);
        QTRY_VERIFY(!m_screen->isReadingInputs());
        QCOMPARE(m_screen->selectedInputFormat(), std::optional<QString>("nmea"));
        m_screen->setSelectedOutputFormat(0);
        m_screen->setSelectedDataType(0);
        m_screen->convert();
        QCOMPARE(panels.savePanels.size(), size_t(1));
        const QString output = path("road/logs.gpx");
        QDir().mkpath(path("road"));
        panels.savePanels.at(0).completion(FilePanel::kResponseOK, QUrl::fromLocalFile(output));
        QTRY_VERIFY_WITH_TIMEOUT(!revealed.isEmpty(), 120000);
        Workspace::setRevealer({});
        QFile file(output);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray gpx = file.readAll();
        QStringList hours;
        static const QRegularExpression trackTime(QStringLiteral("<trkpt[^>]*>.*?<time>2024-05-01T(\\d\\d):"),
            QRegularExpression::DotMatchesEverythingOption);
        for (auto match = trackTime.globalMatch(QString::fromUtf8(gpx)); match.hasNext();) {
            const QString hour = match.next().captured(1);
            if (hours.isEmpty() || hours.last() != hour)
                hours.append(hour);
        }
        QCOMPARE(hours, (QStringList {"08", "09", "10", "11", "12"}));
    }
};

QTEST_MAIN(TestConvertScreen)
#include "tst_convertscreen.moc"
