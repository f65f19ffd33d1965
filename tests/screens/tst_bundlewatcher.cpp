#include "app/QMRMainBundleWatcher.h"
#include "platform/AppBundle.h"
#include "platform/PropertyList.h"
#include "platform/SystemLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

bool watching(const QMRMainBundleWatcher &watcher)
{
    const FileSystemEventSource *source = watcher.watcherSource();
    return source && source->isValid();
}

} // namespace

class BundleWatcherTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // First: the bundle path is fixed at its first use.
    void bundlePathIsFixedAtStart();
    void init();
    void cleanup();
    void bundleGoneTerminates_data();
    void bundleGoneTerminates();
    void changesInsideChangeNothing();
    void replacedBundleIsWatchedAnew();
    void refusedTerminationStillEnds();
    void destroyedWatcherDoesNothing();
    void refusedTerminationEndsTheEventLoop();
    void unwatchableBundleIsWatchedLater();

private:
    QString logText() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_bundle;
    int m_terminations = 0;
    QList<int> m_exits;
    bool m_refuse = false;
};

void BundleWatcherTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_bundle = m_dir->filePath(QStringLiteral("Trelvane"));
    QVERIFY(QDir().mkpath(m_bundle + QStringLiteral("/bin")));
    SystemLog::setMirrorFilePath(m_dir->filePath(QStringLiteral("log.txt")));
    m_terminations = 0;
    m_exits.clear();
    m_refuse = false;
    // A termination that goes ahead ends the process without returning; here it only counts.
    QMRMainBundleWatcher::setTerminator([this](QObject *) { ++m_terminations; });
    QMRMainBundleWatcher::setExiter([this](int status) { m_exits.append(status); });
}

void BundleWatcherTest::cleanup()
{
    // The process-end step of a termination asked for in this test runs out here: its timer, due
    // earlier than this one, has fired once this one has (however late the event loop turns).
    bool passed = false;
    QTimer::singleShot(200, this, [&passed] { passed = true; });
    QTRY_VERIFY(passed);
    QMRMainBundleWatcher::setTerminator({});
    QMRMainBundleWatcher::setExiter({});
    SystemLog::setMirrorFilePath(QString());
}

QString BundleWatcherTest::logText() const
{
    QFile file(m_dir->filePath(QStringLiteral("log.txt")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void BundleWatcherTest::bundleGoneTerminates_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("moved to the trash") << 0;
    QTest::newRow("renamed in place") << 1;
    QTest::newRow("deleted") << 2;
}

void BundleWatcherTest::bundleGoneTerminates()
{
    QFETCH(int, how);
    QMRMainBundleWatcher watcher(m_bundle);
    QVERIFY(watching(watcher));
    const QString trash = m_dir->filePath(QStringLiteral("Trash"));
    QDir().mkpath(trash);
    switch (how) {
    case 0:
        QVERIFY(QDir().rename(m_bundle, trash + QStringLiteral("/Trelvane")));
        break;
    case 1:
        QVERIFY(QDir().rename(m_bundle, m_dir->filePath(QStringLiteral("Trelvane old"))));
        break;
    case 2:
        QVERIFY(QDir(m_bundle).removeRecursively());
        break;
    }
    QTRY_COMPARE(m_terminations, 1);
    QVERIFY(logText().contains(QLatin1String("Application bundle was removed")));
}

void BundleWatcherTest::changesInsideChangeNothing()
{
    QMRMainBundleWatcher watcher(m_bundle);
    FileSystemEventSource *source = watcher.watcherSource();
    QFile file(m_bundle + QStringLiteral("/added.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    QVERIFY(QFile::remove(file.fileName()));
    QFile::setPermissions(m_bundle, QFile::permissions(m_bundle) | QFile::ExeGroup);
    QTest::qWait(100);
    QCOMPARE(m_terminations, 0);
    QCOMPARE(watcher.watcherSource(), source);
    QVERIFY(!logText().contains(QLatin1String("Application bundle was removed")));
}

void BundleWatcherTest::replacedBundleIsWatchedAnew()
{
    QMRMainBundleWatcher watcher(m_bundle);
    FileSystemEventSource *first = watcher.watcherSource();
    // A new bundle is written next to the old one and put in its place in one step.
    const QString fresh = m_dir->filePath(QStringLiteral("Trelvane.new"));
    QVERIFY(QDir().mkpath(fresh + QStringLiteral("/bin")));
    QVERIFY(QDir(m_bundle).removeRecursively());
    QVERIFY(QDir().rename(fresh, m_bundle));
    QTRY_VERIFY(watcher.watcherSource() && watcher.watcherSource() != first);
    QTRY_VERIFY(watching(watcher));
    QCOMPARE(m_terminations, 0);

    // The new folder is watched: moving it away ends the application.
    QVERIFY(QDir().rename(m_bundle, m_dir->filePath(QStringLiteral("moved"))));
    QTRY_COMPARE(m_terminations, 1);
}

void BundleWatcherTest::refusedTerminationStillEnds()
{
    QMRMainBundleWatcher watcher(m_bundle);
    QVERIFY(QDir(m_bundle).removeRecursively());
    QTRY_COMPARE(m_terminations, 1);
    // Nothing ended the run loop, so the process ends with status 0.
    QTRY_COMPARE(m_exits, QList<int> {0});
}

void BundleWatcherTest::destroyedWatcherDoesNothing()
{
    {
        QMRMainBundleWatcher watcher(m_bundle);
        QVERIFY(QDir(m_bundle).removeRecursively());
    }
    QTest::qWait(150);
    QCOMPARE(m_terminations, 0);
}

void BundleWatcherTest::bundlePathIsFixedAtStart()
{
    // Started through a link to the bundle: the path is the bundle's own, for the whole run.
    QTemporaryDir dir;
    const QString bundle = dir.filePath(QStringLiteral("Trelvane"));
    QVERIFY(QDir().mkpath(bundle + QStringLiteral("/bin")));
    QVERIFY(PropertyList::write(bundle + QStringLiteral("/Info.plist"),
        QVariantMap {{QStringLiteral("CFBundleName"), QStringLiteral("Moved Bundle")}}));
    const QString link = dir.filePath(QStringLiteral("link"));
    QVERIFY(QFile::link(bundle, link));
    const QByteArray before = qgetenv("TRELVANE_BUNDLE");
    qputenv("TRELVANE_BUNDLE", link.toLocal8Bit());
    const QString canonical = QFileInfo(bundle).canonicalFilePath();
    QCOMPARE(AppBundle::bundlePath(), canonical);
    QCOMPARE(AppBundle::bundleName(), QStringLiteral("Moved Bundle"));

    m_terminations = 0;
    QMRMainBundleWatcher::setTerminator([this](QObject *) { ++m_terminations; });
    QMRMainBundleWatcher watcher;
    QCOMPARE(watcher.bundlePath(), canonical);
    QVERIFY(QDir().rename(bundle, dir.filePath(QStringLiteral("Trelvane moved"))));
    QTRY_COMPARE(m_terminations, 1);
    // Nothing moves with the folder: the path and what was read from it stay.
    qputenv("TRELVANE_BUNDLE", dir.filePath(QStringLiteral("Trelvane moved")).toLocal8Bit());
    QCOMPARE(AppBundle::bundlePath(), canonical);
    QCOMPARE(AppBundle::bundleName(), QStringLiteral("Moved Bundle"));
    qputenv("TRELVANE_BUNDLE", before);
    QMRMainBundleWatcher::setTerminator({});
}

void BundleWatcherTest::refusedTerminationEndsTheEventLoop()
{
    // Without a stand-in the refused termination ends the event loop: the application quits through
    // its normal path instead of ending the process on the spot.
    QMRMainBundleWatcher::setExiter({});
    QMRMainBundleWatcher watcher(m_bundle);
    bool aboutToQuit = false;
    QMetaObject::Connection quitting
        = connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [&] { aboutToQuit = true; });
    QTimer::singleShot(0, this, [this] { QVERIFY(QDir(m_bundle).removeRecursively()); });
    // Ends a loop that nothing else ended, long after the termination should have.
    QTimer fallback;
    fallback.setSingleShot(true);
    connect(&fallback, &QTimer::timeout, QCoreApplication::instance(), [] { QCoreApplication::exit(7); });
    fallback.start(120000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(m_terminations, 1);
    QVERIFY(aboutToQuit);
    disconnect(quitting);
}

void BundleWatcherTest::unwatchableBundleIsWatchedLater()
{
    // The first attempt fails as it does at the system's limit of watches.
    int attempts = 0;
    QMRMainBundleWatcher::setSourceFactory([&](const QString &path, QObject *parent) {
        const QString target = attempts++ == 0 ? path + QStringLiteral("/no such folder") : path;
        return new FileSystemEventSource(target, FileSystemEventSource::AllEvents, parent);
    });
    QMRMainBundleWatcher watcher(m_bundle);
    QVERIFY(!watching(watcher));
    QVERIFY(watcher.isRetryingWatch());
    QCOMPARE(logText().count(QStringLiteral("Cannot watch the application bundle")), 1);
    QTRY_VERIFY_WITH_TIMEOUT(watching(watcher), 120000);
    QCOMPARE(attempts, 2);
    QVERIFY(logText().contains(QLatin1String("Watching the application bundle again")));
    QMRMainBundleWatcher::setSourceFactory({});

    QVERIFY(QDir().rename(m_bundle, m_dir->filePath(QStringLiteral("moved"))));
    QTRY_COMPARE(m_terminations, 1);
}

QTEST_GUILESS_MAIN(BundleWatcherTest)
#include "tst_bundlewatcher.moc"
