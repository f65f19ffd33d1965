#include "PageTestSupport.h"
#include "formats/QstarzRecord.h"

#include "app/sheets/TRVConvertSheetViewController.h"
#include "engine/GPSConversionHelperManager.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/formats/GPSQstarzHelper.h"
#include "engine/formats/TrackFileFormat.h"
#include "engine/helpers/GPSBabelConversionHelper.h"
#include "platform/OperationQueue.h"
#include "utilities/QMRTemporary.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QTimer>

#include <sys/stat.h>

class TestConvertPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The shared temporary folder, where the intermediate GPX goes, is the test's own.
        QVERIFY(m_dir.isValid());
        qputenv("TMPDIR", QFile::encodeName(m_dir.path()));
        registerGPSHelpers();
        GPSConversionHelperManager::registerHelperClass(FakeConversionHelper::descriptor(), QStringLiteral("fake-bin"));
    }
    void init()
    {
        QVERIFY(m_dir.isValid());
        FakeConversionHelper::script = FakeScript();
        FakeConversionHelper::last = nullptr;
        m_master = makeShownMasterWindow();
        m_outcome = SheetOutcome();
    }
    void cleanup()
    {
        delete m_master;
        spinEventLoop();
    }

    void qstarzTwoStage_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("marker");
        QTest::newRow("kml") << QStringLiteral("kml,units=m") << QStringLiteral("out.kml")
                             << QByteArray("<coordinates>");
        QTest::newRow("nmea") << QStringLiteral("nmea") << QStringLiteral("out.nmea") << QByteArray("$GPGGA");
        QTest::newRow("gpx") << QStringLiteral("gpx") << QStringLiteral("out.gpx") << QByteArray("<trkpt");
    }
    // A generated Qstarz log through the reader and GPSBabel: the output holds the points and the
    // bar ends at 2 of 2. GPX is our reader's own output, in one stage, with the acceleration.
    void qstarzTwoStage()
    {
        QFETCH(QString, format);
        QFETCH(QString, file);
        QFETCH(QByteArray, marker);
        const bool gpx = format == QLatin1String("gpx");
        const double units = gpx ? 1.0 : 2.0;
        PowerAssertionRecorder power;
        RevealRecorder reveal;
        const QString log = m_dir.filePath(QStringLiteral("log.BIN"));
        QVERIFY(writeBytes(log, generatedQstarzLog(2000)));
        const QString out = m_dir.filePath(file);
        TRVConvertSheetViewController *page = begin(QStringLiteral("qstarz-bin"), {log}, format, out);
        QTRY_VERIFY(page->helper());
        QVERIFY(dynamic_cast<GPSQstarzHelper *>(page->helper()));
        QCOMPARE(page->gpsBabelHelper() != nullptr, !gpx);
        QCOMPARE(page->progressMaximum(), units);
        QCOMPARE(page->titleField()->text(), QStringLiteral("Converting GPS data"));
        QCOMPARE(page->operationQueue()->name(), QStringLiteral("TRVConvertSheetViewController"));

        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        QCOMPARE(m_outcome.progressMaximum, units);
        QCOMPARE(m_outcome.progressValue, units);
        QCOMPARE(reveal.revealed, QStringList {out});
        const QByteArray written = readFile(out);
        QVERIFY(written.count(marker) >= (marker == "<coordinates>" ? 1 : 1000));
        QCOMPARE(written.count("<acc:accel "), gpx ? written.count("<trkpt ") : 0);
        QCOMPARE(temporaryGpxFiles(), QStringList());
        spinEventLoop();
        QVERIFY(visibleAlerts(m_master).isEmpty());
        QCOMPARE(power.released, 1);
    }

    // Any other input format goes to GPSBabel alone, with the user's format, types and path.
    void oneStage()
    {
        RevealRecorder reveal;
        const QString in = m_dir.filePath(QStringLiteral("in.gpx"));
        QVERIFY(writeFile(in, smallGpx()));
        const QString out = m_dir.filePath(QStringLiteral("tracks-only.gpx"));
        TRVConvertSheetViewController *page
            = begin(QStringLiteral("gpx"), {in}, QStringLiteral("gpx"), out, QStringList {QStringLiteral("t")});
        QTRY_VERIFY(page->helper());
        QVERIFY(dynamic_cast<GPSBabelConversionHelper *>(page->helper()));
        QVERIFY(!page->gpsBabelHelper());
        QCOMPARE(page->progressMaximum(), 1.0);
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        QCOMPARE(reveal.revealed, QStringList {out});
        const QByteArray written = readFile(out);
        QVERIFY(written.contains("8.502"));
    }

    // A run whose file nothing on the desktop shows (no file manager on the bus, no way to open its
    // folder offscreen) ends with an information alert on the window that says where the file is.
    void savedFileNamedWhereNothingShowsIt()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()
            && (bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.FileManager1"))
                || bus.interface()->activatableServiceNames().value().contains(
                    QStringLiteral("org.freedesktop.FileManager1"))))
            QSKIP("a file manager answers on this session bus");
        if (QGuiApplication::platformName() != QLatin1String("offscreen")
            && !QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
            QSKIP("this desktop may open the folder");
        const QString in = m_dir.filePath(QStringLiteral("in.gpx"));
        QVERIFY(writeFile(in, smallGpx()));
        const QString out = m_dir.filePath(QStringLiteral("shown nowhere.gpx"));
        begin(QStringLiteral("gpx"), {in}, QStringLiteral("gpx"), out);
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        QTRY_COMPARE_WITH_TIMEOUT(visibleAlerts(m_master).size(), 1, 120000);
        QMessageBox *box = visibleAlerts(m_master).first();
        QCOMPARE(box->icon(), QMessageBox::Information);
        QCOMPARE(box->text(), QStringLiteral("The GPS data was saved as \u201cshown nowhere.gpx\u201d."));
        QCOMPARE(box->informativeText(),
            QStringLiteral("No file manager could show it. It is in the folder:\n") + m_dir.path());
        QCOMPARE(box->buttons().size(), 1);
        QVERIFY(readFile(out).contains("8.502"));
        dismissAlert(box);
        spinEventLoop();
        QVERIFY(visibleAlerts(m_master).isEmpty());
    }

    // Progress arithmetic and the first stage's orders, with a stand-in first stage.
    void stagesAndProgress()
    {
        const QString out = m_dir.filePath(QStringLiteral("p.kml"));
        const QStringList inputs {QStringLiteral("/a.fake"), QStringLiteral("/b.fake")};
        TRVConvertSheetViewController *page
            = begin(QStringLiteral("fake-bin"), inputs, QStringLiteral("kml,units=s"), out);
        QTRY_VERIFY(FakeConversionHelper::last);
        FakeConversionHelper *first = FakeConversionHelper::last;
        QCOMPARE(first->givenFormat, QStringLiteral("fake-bin"));
        QCOMPARE(first->givenFiles, inputs);
        QCOMPARE(first->givenOutFormat, QStringLiteral("gpx"));
        QVERIFY(first->givenOutPath.endsWith(QStringLiteral(".gpx")));
        page->gpsConversionHelperProgress(first, 0.4);
        QCOMPARE(page->progressValue(), 0.4);
        page->gpsConversionHelperProgress(page->gpsBabelHelper(), 0.4);
        QCOMPARE(page->progressValue(), 1.4);
        FakeConversionHelper stranger;
        page->gpsConversionHelperDidOutput(&stranger, out);
        page->gpsConversionHelperDidFail(&stranger, QStringLiteral("x"));
        QCoreApplication::processEvents();
        QCOMPARE(m_outcome.code, qint64(-1));
        page->cancel();
        QCOMPARE(first->cancels, 1);
        QTRY_COMPARE(m_outcome.code, qint64(0));
    }

    // A stage that reports nothing for a while: the bar turns busy and the subtitle shows the time
    // so far; the next report moves the bar again and the time goes.
    void stillBarTurnsBusyWithTheTimeSoFar()
    {
        TRVConvertSheetViewController *page = begin(QStringLiteral("fake-bin"), {QStringLiteral("/a.fake")},
            QStringLiteral("kml,units=s"), m_dir.filePath(QStringLiteral("still.kml")));
        page->setStillProgressLimitMs(150);
        QTRY_VERIFY(FakeConversionHelper::last);
        FakeConversionHelper *first = FakeConversionHelper::last;
        page->gpsConversionHelperProgress(first, 0.4);
        QVERIFY(!page->isProgressIndeterminate());
        QCOMPARE(page->subTitleField()->text(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(page->isProgressIndeterminate(), 120000);
        QVERIFY2(page->subTitleField()->text().startsWith(QStringLiteral("Still working: 0:0")),
            qPrintable(page->subTitleField()->text()));
        page->gpsConversionHelperProgress(first, 0.5);
        QVERIFY(!page->isProgressIndeterminate());
        QCOMPARE(page->progressValue(), 0.5);
        QCOMPARE(page->subTitleField()->text(), QString());
        QCOMPARE(TRVConvertSheetViewController::timeSoFarText(65400), QStringLiteral("Still working: 1:05 so far"));
        page->cancel();
        QCOMPARE(page->subTitleField()->text(), QStringLiteral("Stopping \u2026"));
        QTRY_COMPARE(m_outcome.code, qint64(0));
    }

    // Where the run goes on without reports the bar turns busy at once rather than stand still: a
    // first stage that has reported all its work (it still finishes its GPX), and GPSBabel's start
    // in the second stage, until its first report.
    void unmeasuredPartsTurnTheBarBusy()
    {
        TRVConvertSheetViewController *page = begin(QStringLiteral("fake-bin"), {QStringLiteral("/a.fake")},
            QStringLiteral("kml,units=s"), m_dir.filePath(QStringLiteral("unmeasured.kml")));
        QTRY_VERIFY(FakeConversionHelper::last);
        FakeConversionHelper *first = FakeConversionHelper::last;
        page->gpsConversionHelperProgress(first, 0.4);
        QVERIFY(!page->isProgressIndeterminate());
        page->gpsConversionHelperProgress(first, 1.0);
        QVERIFY(page->isProgressIndeterminate());
        QCOMPARE(page->progressValue(), 1.0);
        QVERIFY(writeFile(first->givenOutPath, smallGpx()));
        page->gpsConversionHelperDidOutput(first, first->givenOutPath);
        QVERIFY(page->isProgressIndeterminate());
        page->gpsConversionHelperProgress(page->gpsBabelHelper(), 0.3);
        QVERIFY(!page->isProgressIndeterminate());
        QCOMPARE(page->progressValue(), 1.3);
        page->cancel();
        QTRY_COMPARE(m_outcome.code, qint64(0));
    }

    // A move of two pixels is painted: QProgressBar by itself waits for a percent, so a slow bar
    // stood still on screen while the page counted it as moving.
    void smallMovesArePainted()
    {
        TRVConvertSheetViewController *page = begin(QStringLiteral("fake-bin"), {QStringLiteral("/a.fake")},
            QStringLiteral("kml,units=s"), m_dir.filePath(QStringLiteral("painted.kml")));
        // No turn to busy meanwhile, which would paint the bar too.
        page->setStillProgressLimitMs(3600000);
        QTRY_VERIFY(FakeConversionHelper::last);
        FakeConversionHelper *first = FakeConversionHelper::last;
        QProgressBar *bar = page->progressBar();
        QVERIFY(bar);
        QTRY_VERIFY(bar->isVisible() && bar->contentsRect().width() > 0);
        page->gpsConversionHelperProgress(first, 0.4);
        spinEventLoop();
        int paints = 0;
        struct PaintCounter : QObject
        {
            int *count;
            explicit PaintCounter(int *c)
                : count(c)
            {
            }
            bool eventFilter(QObject *, QEvent *event) override
            {
                if (event->type() == QEvent::Paint)
                    ++*count;
                return false;
            }
        } filter(&paints);
        bar->installEventFilter(&filter);
        const double twoPixels = 2 * 2.0 / bar->contentsRect().width();
        page->gpsConversionHelperProgress(first, 0.4 + twoPixels);
        QTRY_VERIFY(paints > 0);
        bar->removeEventFilter(&filter);
        page->cancel();
        QTRY_COMPARE(m_outcome.code, qint64(0));
    }

    // Reports that move the bar by less than a pixel (a run of a million points) do not count as a
    // move: the bar turns busy with the time so far, stays busy under more of them, and the first
    // report that moves it a pixel brings it back.
    void stepsTooSmallToSeeLeaveTheBarStill()
    {
        TRVConvertSheetViewController *page = begin(QStringLiteral("fake-bin"), {QStringLiteral("/a.fake")},
            QStringLiteral("kml,units=s"), m_dir.filePath(QStringLiteral("tiny.kml")));
        page->setStillProgressLimitMs(300);
        QTRY_VERIFY(FakeConversionHelper::last);
        FakeConversionHelper *first = FakeConversionHelper::last;
        const int width = page->progressBar()->contentsRect().width();
        QVERIFY(width > 0);
        // A hundredth of a pixel of the bar's two units.
        const double step = 0.02 / width;
        double progress = 0.4;
        page->gpsConversionHelperProgress(first, progress);
        QElapsedTimer clock;
        clock.start();
        while (!page->isProgressIndeterminate() && clock.elapsed() < 120000) {
            progress += step;
            page->gpsConversionHelperProgress(first, progress);
            QTest::qWait(20);
        }
        QVERIFY(page->isProgressIndeterminate());
        QVERIFY2(page->subTitleField()->text().startsWith(QStringLiteral("Still working:")),
            qPrintable(page->subTitleField()->text()));
        // Reports that do not move it leave it busy.
        for (int i = 0; i < 3; ++i)
            page->gpsConversionHelperProgress(first, progress);
        QVERIFY(page->isProgressIndeterminate());
        progress += 4 * 2.0 / width;
        page->gpsConversionHelperProgress(first, progress);
        QVERIFY(!page->isProgressIndeterminate());
        QCOMPARE(page->subTitleField()->text(), QString());
        page->cancel();
        QTRY_COMPARE(m_outcome.code, qint64(0));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<QString>("detail");
        QTest::newRow("first refuses") << QStringLiteral("refuse") << QStringLiteral("Invalid arguments");
        QTest::newRow("first fails") << QStringLiteral("fail") << QStringLiteral("broken file");
        QTest::newRow("first reports no file") << QStringLiteral("empty") << QString();
        QTest::newRow("second stage fails") << QStringLiteral("badgpx") << QStringLiteral("*");
    }
    // Every failure reads "Failed to convert GPS data", with the helper's text as detail.
    void failures()
    {
        QFETCH(QString, case_);
        QFETCH(QString, detail);
        RevealRecorder reveal;
        FakeConversionHelper::script.refuse = case_ == QLatin1String("refuse");
        FakeConversionHelper::script.refusal = detail;
        const QString out = m_dir.filePath(QStringLiteral("never.kml"));
        begin(QStringLiteral("fake-bin"), {QStringLiteral("/in.fake")}, QStringLiteral("kml,units=m"), out);
        QTRY_VERIFY(FakeConversionHelper::last);
        FakeConversionHelper *first = FakeConversionHelper::last;
        if (case_ == QLatin1String("fail")) {
            first->delegate()->gpsConversionHelperDidFail(first, detail);
        } else if (case_ == QLatin1String("empty")) {
            first->delegate()->gpsConversionHelperDidOutput(first, QString());
        } else if (case_ == QLatin1String("badgpx")) {
            const QString bad = m_dir.filePath(QStringLiteral("bad.gpx"));
            QVERIFY(writeFile(bad, "<gpx><trk><trkpt lat=\"x\"></gpx"));
            first->delegate()->gpsConversionHelperDidOutput(first, bad);
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        spinEventLoop();
        const QList<QMessageBox *> alerts = visibleAlerts(m_master);
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.first()->text(), QStringLiteral("Failed to convert GPS data"));
        if (detail == QLatin1String("*"))
            QVERIFY2(alerts.first()->informativeText().contains(QStringLiteral("GPX")),
                qPrintable(alerts.first()->informativeText()));
        else
            QCOMPARE(alerts.first()->informativeText(), detail);
        QVERIFY(reveal.revealed.isEmpty());
        QVERIFY(!QFile::exists(out));
        dismissAlert(alerts.first());
    }

    // Files given directly may be of any readable format, but one run reads them all in one: a list
    // of recognisably different formats is refused before anything starts, unless the user chose the
    // format for the whole list; files of one format, and files whose format is not recognised, go
    // on. Empty files hold nothing in any format and stay out of the run.
    void mixedFormats_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("chosen");
        QTest::addColumn<QString>("detail"); // empty: the run succeeds
        QTest::newRow("GPX and KML") << QStringList {"a.gpx", "b.kml"} << false
                                     << QStringLiteral("The input files are of different formats: “a.gpx” is %1, "
                                                       "“b.kml” is %2. Convert files of one format at a time.")
                                            .arg(TrackFileFormat("gpx", {}).name(), TrackFileFormat("kml", {}).name());
        QTest::newRow("one format") << QStringList {"a.gpx", "b.GPX"} << false << QString();
        // A GPX file under a name that tells nothing: the user is asked for the format, which then
        // stands for the whole list.
        QTest::newRow("format not recognised") << QStringList {"a.gpx", "notes.txt",
            "c.gpx"} << false << QStringLiteral("The format of “notes.txt” is not known. Choose the input format.");
        QTest::newRow("format not recognised, GPX chosen")
            << QStringList {"a.gpx", "notes.txt", "c.gpx"} << true << QString();
        QTest::newRow("Qstarz logs and an empty one")
            << QStringList {"a.BIN", "empty.BIN", "c.BIN"} << false << QString();
        QTest::newRow("GPX and an empty GPX") << QStringList {"a.gpx", "empty.gpx"} << false << QString();
        QTest::newRow("only empty files") << QStringList {"empty1.gpx", "empty2.kml"} << false
                                          << QStringLiteral("The 2 input files are all empty, the first of them "
                                                            "“empty1.gpx”: they hold no GPS data to convert.");
        QTest::newRow("unicsv and a V900 log")
            << QStringList {"u.csv", "v.csv"} << false
            << QStringLiteral("The input files are of different formats: “u.csv” is %1, “v.csv” is %2. Convert files "
                              "of one format at a time.")
                   .arg(TrackFileFormat("unicsv", {}).name(), TrackFileFormat("v900", {}).name());
        QTest::newRow("unicsv chosen for both") << QStringList {"u.csv", "v.csv"} << true << QString();
    }
    void mixedFormats()
    {
        QFETCH(QStringList, names);
        QFETCH(bool, chosen);
        QFETCH(QString, detail);
        RevealRecorder reveal;
        QStringList inputs;
        for (const QString &name : names) {
            const QString in = m_dir.filePath(name);
            QVERIFY(writeFile(in,
                name.startsWith(QLatin1String("empty"))    ? QByteArray()
                    : name.endsWith(QLatin1String(".BIN")) ? generatedQstarzLog(20)
                    : name == QLatin1String("u.csv")       ? QByteArray("lat,lon,name\n47.1,8.1,a\n47.2,8.2,b\n")
                    : name == QLatin1String("v.csv")
                    ? QByteArray("INDEX,TAG,DATE,TIME,LATITUDE N/S,LONGITUDE E/W,HEIGHT,SPEED,HEADING,VOX\n"
                                 "1,T,2020/01/01,12:00:00,47.1N,8.1E,400,0,0,\n")
                    : name.endsWith(QLatin1String(".kml"))
                    ? QByteArray("<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Placemark><Point><coordinates>8.5,"
                                 "47.3</coordinates></Point></Placemark></kml>\n")
                    : smallGpx()));
            inputs.append(in);
        }
        const QString out
            = m_dir.filePath(QStringLiteral("mixed-%1.gpx").arg(QString::fromLatin1(QTest::currentDataTag())));
        const QString format = names.first().endsWith(QLatin1String(".BIN")) ? QStringLiteral("qstarz-bin")
            : names.first().endsWith(QLatin1String(".csv"))                  ? QStringLiteral("unicsv")
                                                                             : QStringLiteral("gpx");
        begin(format, inputs, QStringLiteral("gpx"), out, std::nullopt, chosen);
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        spinEventLoop();
        const QList<QMessageBox *> alerts = visibleAlerts(m_master);
        if (detail.isEmpty()) {
            QVERIFY2(alerts.isEmpty(), alerts.isEmpty() ? "" : qPrintable(alerts.first()->informativeText()));
            QCOMPARE(reveal.revealed, QStringList {out});
            return;
        }
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.first()->text(), QStringLiteral("Failed to convert GPS data"));
        QCOMPARE(alerts.first()->informativeText(), detail);
        QVERIFY(reveal.revealed.isEmpty());
        QVERIFY(!QFile::exists(out));
        dismissAlert(alerts.first());
    }

    // Cancelling a Qstarz conversion in its first stage: the reader stops, no second stage starts,
    // nothing is written or shown, and the main thread stayed responsive.
    void cancelQstarz()
    {
        RevealRecorder reveal;
        const QString log = m_dir.filePath(QStringLiteral("big.BIN"));
        QVERIFY(writeBytes(log, generatedQstarzLog(300000)));
        const QString out = m_dir.filePath(QStringLiteral("cancelled.kml"));
        TRVConvertSheetViewController *page
            = begin(QStringLiteral("qstarz-bin"), {log}, QStringLiteral("kml,units=m"), out);
        QTRY_VERIFY(page->helper());
        GPSConversionHelper *second = page->gpsBabelHelper();
        QTRY_VERIFY_WITH_TIMEOUT(!page->isProgressIndeterminate(), 120000);
        // The event loop keeps turning while the reader works.
        bool turned = false;
        QTimer::singleShot(0, page, [&turned] { turned = true; });
        QTRY_VERIFY_WITH_TIMEOUT(turned, 120000);
        QVERIFY(page->helper());
        page->cancelAction(nullptr);
        QVERIFY(!second->delegate());
        page->gpsConversionHelperDidOutput(page->helper(), m_dir.filePath(QStringLiteral("late.gpx")));
        QTRY_COMPARE(m_outcome.code, qint64(0));
        QTRY_VERIFY_WITH_TIMEOUT(childProcesses().isEmpty(), 120000);
        spinEventLoop();
        QVERIFY(visibleAlerts(m_master).isEmpty());
        QVERIFY(reveal.revealed.isEmpty());
        QVERIFY(!QFile::exists(out));
        QTRY_COMPARE(temporaryGpxFiles(), QStringList());
    }

    // A second stage that cannot write its output fails, and the intermediate GPX goes all the same.
    void qstarzFailureRemovesIntermediate()
    {
        const QString log = m_dir.filePath(QStringLiteral("small.BIN"));
        QVERIFY(writeBytes(log, generatedQstarzLog(500)));
        const QString out = m_dir.filePath(QStringLiteral("no-such-folder/out.kml"));
        begin(QStringLiteral("qstarz-bin"), {log}, QStringLiteral("kml,units=m"), out);
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        spinEventLoop();
        const QList<QMessageBox *> alerts = visibleAlerts(m_master);
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.first()->text(), QStringLiteral("Failed to convert GPS data"));
        QCOMPARE(temporaryGpxFiles(), QStringList());
        dismissAlert(alerts.first());
    }

    // An output path that may not take a file is refused before the first stage reads anything, not
    // after the whole read: a FIFO, directly and through a link.
    void twoStageRefusesOutputFirst_data()
    {
        QTest::addColumn<bool>("throughLink");
        QTest::newRow("FIFO") << false;
        QTest::newRow("link to a FIFO") << true;
    }
    void twoStageRefusesOutputFirst()
    {
        QFETCH(bool, throughLink);
        const QString log = m_dir.filePath(QStringLiteral("refused.BIN"));
        QVERIFY(writeBytes(log, generatedQstarzLog(500)));
        const QString fifo = m_dir.filePath(QStringLiteral("pipe.kml"));
        QFile::remove(fifo);
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QString out = fifo;
        if (throughLink) {
            out = m_dir.filePath(QStringLiteral("chosen.kml"));
            QFile::remove(out);
            QVERIFY(QFile::link(fifo, out));
        }
        TRVConvertSheetViewController *page
            = begin(QStringLiteral("qstarz-bin"), {log}, QStringLiteral("kml,units=m"), out);
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        QVERIFY(!page->gpsBabelHelper());
        spinEventLoop();
        const QList<QMessageBox *> alerts = visibleAlerts(m_master);
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.first()->text(), QStringLiteral("Failed to convert GPS data"));
        const QString detail = alerts.first()->informativeText();
        QVERIFY2(detail.startsWith(QStringLiteral("The output file could not be created.")), qPrintable(detail));
        QVERIFY2(detail.contains(QStringLiteral("a FIFO")), qPrintable(detail));
        QVERIFY2(detail.contains(out), qPrintable(detail));
        QCOMPARE(temporaryGpxFiles(), QStringList());
        QVERIFY(QFileInfo(fifo).isFile() == false);
        dismissAlert(alerts.first());
        QFile::remove(out);
        QFile::remove(fifo);
    }

private:
    static QStringList temporaryGpxFiles()
    {
        return QDir(qmr_sharedTemporaryFolder()).entryList({QStringLiteral("*.gpx")}, QDir::Files | QDir::Hidden);
    }

    TRVConvertSheetViewController *begin(const QString &format, const QStringList &inputs, const QString &outFormat,
        const QString &out, const std::optional<QStringList> &types = std::nullopt, bool chosen = false)
    {
        auto page = std::make_unique<TRVConvertSheetViewController>();
        page->setInputFormat(format);
        page->setInputFormatChosen(chosen);
        page->setInputFilePaths(inputs);
        page->setDataTypes(types);
        page->setOutputFormat(outFormat);
        page->setOutputFilePath(out);
        return beginRecordedSheet(m_master, std::move(page), &m_outcome);
    }

    QTemporaryDir m_dir;
    QMainWindow *m_master = nullptr;
    SheetOutcome m_outcome;
};

QTEST_MAIN(TestConvertPage)
#include "tst_convertpage.moc"
