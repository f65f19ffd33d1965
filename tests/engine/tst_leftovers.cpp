// What an instance killed by SIGKILL in the middle of a run leaves behind is removed at the next
// start, and nothing else: the script and GPX of a logger download in the shared temporary folder,
// and a hidden staged file beside the output (made where no unnamed file can be had) that the list
// of staged files names. A child of this test runs the real helper and is killed for real.

#include "engine/GPSHelperDelegate.h"
#include "engine/GPSRunSettings.h"
#include "engine/GPSStagedFileRecord.h"
#include "engine/GPSStagedOutputFile.h"
#include "engine/helpers/GPSiGotUHelper.h"
#include "platform/AppBundle.h"
#include "platform/FileReplacer.h"
#include "platform/FileStaging.h"
#include "platform/ProcessInstance.h"
#include "platform/SystemLog.h"
#include "utilities/QMRTemporary.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kChildMode = "TST_LEFTOVERS_CHILD";

struct Quiet : GPSHelperDelegate
{
    void gpsHelperProgress(GPSHelper *, double) override { }
    void gpsHelperDidDownload(GPSHelper *, const QString &) override { }
    void gpsHelperDidFail(GPSHelper *, const std::optional<QString> &) override { }
};

// A token of an instance that does not run: another boot's.
QString deadToken()
{
    const QString boot = ProcessInstance::currentToken().section(QLatin1Char('-'), 0, 0);
    return (boot == QLatin1String("00000001") ? QStringLiteral("00000002") : QStringLiteral("00000001"))
        + QStringLiteral("-4242-4242");
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

bool touch(const QString &path, const QByteArray &bytes = "kept\n")
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

ino_t inodeOf(const QString &path)
{
    struct stat st
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

class TestLeftovers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QDir root(m_dir.path());
        QVERIFY(root.mkpath(QStringLiteral("tmp")) && root.mkpath(QStringLiteral("out")));
        qputenv("TMPDIR", QFile::encodeName(root.filePath(QStringLiteral("tmp"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("data"))));
        SystemLog::setMirrorFilePath(root.filePath(QStringLiteral("system.log")));
        m_list = root.filePath(QStringLiteral("staged-list"));
        qputenv("TST_LEFTOVERS_LIST", QFile::encodeName(m_list));
        GPSStagedFileRecord::setListPath(m_list);

        // A bundle with the igotu2gpx stand-in.
        const QString bundle = root.filePath(QStringLiteral("bundle"));
        QVERIFY(QDir(bundle).mkpath(QStringLiteral("libexec/igotu/bin")));
        QVERIFY(QFile::copy(qEnvironmentVariable("TRELVANE_BUNDLE") + QStringLiteral("/Info.plist"),
            bundle + QStringLiteral("/Info.plist")));
        QVERIFY(QFile::copy(qEnvironmentVariable("TRELVANE_FAKES_DIR") + QStringLiteral("/igotu2gpx"),
            bundle + QStringLiteral("/libexec/igotu/bin/igotu2gpx")));
        qputenv("TST_LEFTOVERS_BUNDLE", QFile::encodeName(bundle));
    }

    // A download killed while its tool runs leaves its script and GPX; the next start removes them,
    // and keeps entries of the same shape that are not a dead instance's: this instance's own, an
    // old name without an instance, and a dead instance's name that is no unique name. A link in a
    // dead instance's folder is removed, its target kept.
    void killedDownloadIsClearedAtStart()
    {
        const QString folder = qmr_sharedTemporaryFolder();
        const QString pidFile = m_dir.filePath(QStringLiteral("tool.pid"));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(kChildMode), QStringLiteral("download"));
        env.insert(QStringLiteral("FAKE_SLEEP"), QStringLiteral("30"));
        env.insert(QStringLiteral("FAKE_PIDFILE"), pidFile);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pidFile).size() > 0, 120000);
        const QStringList left = entries(folder);
        QCOMPARE(left.size(), 2); // the script and the GPX it writes into
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(120000));

        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        const QStringList kept {ProcessInstance::currentToken() + QLatin1Char('.') + uuid + QStringLiteral(".gpx"),
            uuid + QStringLiteral(".gpx"), deadToken() + QStringLiteral(".not-unique.gpx")};
        for (const QString &name : kept)
            QVERIFY(touch(folder + QLatin1Char('/') + name));
        const QString outside = m_dir.filePath(QStringLiteral("out/precious.gpx"));
        QVERIFY(touch(outside));
        const QString deadFolder = folder + QLatin1Char('/') + deadToken() + QLatin1Char('.') + uuid;
        QVERIFY(QDir().mkpath(deadFolder));
        QVERIFY(QFile::link(outside, deadFolder + QStringLiteral("/log.gpx")));

        QCOMPARE(qmr_removeLeftoverTemporaryFiles(), 3);
        QStringList expected = kept;
        expected.sort();
        QStringList remaining = entries(folder);
        remaining.sort();
        QCOMPARE(remaining, expected);
        QCOMPARE(QFile(outside).size(), qint64(5));
        for (const QString &name : kept)
            QFile::remove(folder + QLatin1Char('/') + name);
    }

    // A staged file made with a name (no unnamed file: the process is not dumpable) by a process that
    // is then killed stays beside the output until the next start, which removes it because the list
    // names it. Kept: a file of the same shape the list does not name, a listed name whose file is no
    // longer the one recorded, and a listed name that is a link (and its target).
    void killedStagedFileIsClearedAtStart()
    {
        const QString out = m_dir.filePath(QStringLiteral("out"));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(kChildMode), QStringLiteral("staged:") + out + QStringLiteral("/track.gpx"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForReadyRead(120000));
        const QString staged = QString::fromLocal8Bit(child.readLine()).trimmed();
        QVERIFY2(GPSStagedFileRecord::isStagedName(QFileInfo(staged).fileName()), qPrintable(staged));
        QCOMPARE(QFileInfo(staged).path(), out);
        QVERIFY(QFileInfo(staged).isFile());
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(120000));
        QVERIFY(QFileInfo(staged).isFile());

        const QString unlisted = out + QStringLiteral("/.track.gpx.ABCDEFGHIJKL");
        QVERIFY(touch(unlisted));
        const QString replaced = out + QStringLiteral("/.other.gpx.MNOPQRSTUVWX");
        QVERIFY(touch(replaced));
        const QString link = out + QStringLiteral("/.link.gpx.YZabcdefghij");
        const QString target = out + QStringLiteral("/target.gpx");
        QVERIFY(touch(target));
        QVERIFY(QFile::link(target, link));
        // Entries a dead instance made: one whose file was replaced since (another inode), one that
        // is a link now.
        QFile list(m_list);
        QVERIFY(list.open(QIODevice::Append));
        const auto entry = [](const QString &path, ino_t inode) {
            struct stat st
            {
            };
            ::lstat(QFile::encodeName(path).constData(), &st);
            return deadToken().toLatin1() + ' ' + QByteArray::number(quint64(st.st_dev)) + ' '
                + QByteArray::number(quint64(inode)) + ' ' + QFile::encodeName(path).toPercentEncoding() + '\n';
        };
        list.write(entry(replaced, inodeOf(replaced) + 1));
        list.write(entry(link, inodeOf(link)));
        list.close();

        QCOMPARE(GPSStagedFileRecord::removeLeftovers(), 1);
        QVERIFY(!QFileInfo::exists(staged));
        QVERIFY(QFileInfo(unlisted).isFile());
        QVERIFY(QFileInfo(replaced).isFile());
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(QFileInfo(target).isFile());
        // The dead instances' entries are gone from the list.
        QFile after(m_list);
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), QByteArray());
    }

    // A save killed between its write and its rename (the settings, the preset store, the list of
    // staged files itself) leaves its hidden file beside the saved one; the next start removes it
    // from the data folder, and keeps a running instance's and files of other names.
    void killedSaveIsClearedAtStart()
    {
        const QString folder = QFileInfo(m_list).absolutePath();
        const QString saved = folder + QStringLiteral("/Presets.store");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(kChildMode), QStringLiteral("save:") + saved);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForReadyRead(120000));
        const QString hidden = QString::fromLocal8Bit(child.readLine()).trimmed();
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(120000));
        QCOMPARE(QFileInfo(hidden).path(), folder);
        QVERIFY2(QFileInfo(hidden).isFile(), qPrintable(hidden));
        QVERIFY(!QFileInfo::exists(saved));

        const QString running = FileStaging::hiddenPrefix(saved) + QStringLiteral("ABCDEFGHIJKL");
        const QString other = folder + QStringLiteral("/.Presets.store.ABCDEFGHIJKL");
        QVERIFY(touch(running) && touch(other));
        QVERIFY(GPSStagedFileRecord::removeLeftovers() >= 1);
        QVERIFY(!QFileInfo::exists(hidden));
        QVERIFY(QFileInfo(running).isFile());
        QVERIFY(QFileInfo(other).isFile());
        QFile::remove(running);
        QFile::remove(other);
    }

    // A staged file that is committed or discarded leaves the list as it was; its path is recorded
    // absolute, also for an output path given relative to the working folder.
    void listedOnlyWhileItExists()
    {
        ::prctl(PR_SET_DUMPABLE, 0);
        const QString workingFolder = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir.path()));
        const auto back = qScopeGuard([&] { QDir::setCurrent(workingFolder); });
        for (const bool commit : {true, false}) {
            GPSStagedOutputFile file(
                commit ? QStringLiteral("out/listed.gpx") : m_dir.filePath(QStringLiteral("out/listed.gpx")));
            QVERIFY(file.create());
            QVERIFY(!file.isUnnamed());
            QVERIFY2(QFileInfo(file.stagedPath()).isAbsolute(), qPrintable(file.stagedPath()));
            QCOMPARE(QFileInfo(file.stagedPath()).path(), m_dir.filePath(QStringLiteral("out")));
            QFile list(m_list);
            QVERIFY(list.open(QIODevice::ReadOnly));
            QVERIFY(list.readAll().contains(QFile::encodeName(file.stagedPath()).toPercentEncoding()));
            list.close();
            if (commit)
                QVERIFY(file.commit());
            else
                file.discard();
            QVERIFY(list.open(QIODevice::ReadOnly));
            QCOMPARE(list.readAll(), QByteArray());
        }
        ::prctl(PR_SET_DUMPABLE, 1);
    }

private:
    QTemporaryDir m_dir;
    QString m_list;
};

namespace {

int runChild(const QString &mode, int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    GPSStagedFileRecord::setListPath(qEnvironmentVariable("TST_LEFTOVERS_LIST"));
    if (mode == QLatin1String("download")) {
        AppBundle::setBundlePath(qEnvironmentVariable("TST_LEFTOVERS_BUNDLE"));
        GPSiGotUHelper helper;
        Quiet quiet;
        helper.setDelegate(&quiet);
        if (!helper.processProtocol(QString(), std::nullopt,
                {{GPSRunSettingsDeviceKey, 0}, {GPSRunSettingsUsbDeviceNameKey, QStringLiteral("usb:")}}))
            return 3;
        return app.exec();
    }
    if (mode.startsWith(QLatin1String("staged:"))) {
        // Not dumpable: nobody could reach an unnamed file through this process, so it is named.
        ::prctl(PR_SET_DUMPABLE, 0);
        GPSStagedOutputFile file(mode.mid(7));
        if (!file.create() || file.isUnnamed())
            return 4;
        std::printf("%s\n", qPrintable(file.stagedPath()));
        std::fflush(stdout);
        return app.exec();
    }
    if (mode.startsWith(QLatin1String("save:"))) {
        // Stops where the save has written its hidden file and not yet renamed it, and says which.
        FileStaging::setSyncObserver([](int fd) {
            std::printf("%s\n", qPrintable(QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd))));
            std::fflush(stdout);
            for (;;)
                ::pause();
        });
        FileReplacer::replace(mode.mid(5), "saved\n");
        return 5;
    }
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const QString child = qEnvironmentVariable(kChildMode);
    if (!child.isEmpty())
        return runChild(child, argc, argv);
    QCoreApplication app(argc, argv);
    TestLeftovers test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_leftovers.moc"
