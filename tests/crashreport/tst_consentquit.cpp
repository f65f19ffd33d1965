// The application quits while the crash-report consent window is up. In a test binary of its own:
// once the application's event loop has been told to quit, this process's event loops no longer wait.

#include "app/TRVApplicationDelegate.h"
#include "app/TRVLogGatherer.h"
#include "app/windows/QMRCrashReporterWindowController.h"
#include "crashreport/LoopbackHttpServer.h"
#include "platform/CrashReporter.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

class ConsentQuitTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toLocal8Bit());
        SystemLog::setMirrorFilePath(m_home.filePath(QStringLiteral("mirror.log")));
        UserDefaults::standard().removeObjectForKey(CrashReporter::kAlwaysSendKey);
    }

    // The application quits while the consent window is up (Quit, a closed main window, SIGTERM):
    // the user gave no answer, so the report is neither sent nor thrown away but asked about at the
    // next start.
    void quitDuringConsentKeepsTheReport()
    {
        LoopbackHttpServer server;
        const QString dir = m_home.filePath(QStringLiteral("reports"));
        QVERIFY(QDir().mkpath(dir));
        const QString report = dir + QStringLiteral("/20240101-120000-42.crash");
        {
            QFile file(report);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("Process: trelvane\nSignal: 11 (SIGSEGV)\n");
        }
        CrashReporter reporter;
        reporter.setReportsDirectory(dir);
        reporter.setUploadUrl(server.url(QStringLiteral("/api")));
        TRVApplicationDelegate delegate;
        delegate.setCrashReporter(&reporter);
        delegate.logGatherer()->setCommandPath(QString());
        reporter.setDelegate(&delegate);
        reporter.setUserConfirmationHandler([&](const QList<CrashReport> &reports) {
            return delegate.crashReporterShouldAwaitUserConfirmation(reports);
        });
        bool prompted = false;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            if (!qobject_cast<QMRCrashReporterWindowController *>(QApplication::activeModalWidget()))
                return;
            prompted = true;
            watch.stop();
            QCoreApplication::quit();
        });
        watch.start(20);
        QTimer giveUp;
        giveUp.setSingleShot(true);
        connect(&giveUp, &QTimer::timeout, this, [] { QCoreApplication::exit(1); });
        giveUp.start(120000);
        QTimer::singleShot(0, this, [&] {
            reporter.start(QStringLiteral("0123abcd-0123-4567-89ab-0123456789ab"), {CrashReporterService::Crashes});
        });
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(prompted);
        QVERIFY(server.requests.isEmpty());
        QVERIFY(QFile::exists(report));
    }
};

QTEST_MAIN(ConsentQuitTest)
#include "tst_consentquit.moc"
