/*
 * Tests the temporary file and folder helpers and the application support folder: unique bare
 * paths in a shared private folder, named files and folders with a twelve-character random
 * placeholder, files removed while still open, folders that were planted and must be refused, and
 * the error shown when a file sits where the application folder belongs. Cases that hang on state
 * kept once per process run in a fresh copy of this binary. main sends such a copy to runChild
 * when TST_TEMPORARY_CHILD is set, and runSelf starts it and gathers the key=value lines it
 * prints. initTestCase points TMPDIR and XDG_DATA_HOME into a per-run folder, and the children
 * inherit both, because runSelf starts from this process's environment.
 */
#include "platform/AppBundle.h"
#include "platform/ErrorPresenter.h"
#include "platform/SystemLog.h"
#include "utilities/QMRTemporary.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The application folder is checked once per process and a refused temporary folder is replaced
// for the rest of the run, so those cases run in a child of this test, each with its own
// environment. The child prints what it saw, one "key=value" line each.
constexpr const char *kChildMode = "TST_TEMPORARY_CHILD";

// Flushed at once, so each line is already in the pipe even if the child later ends abnormally.
void childPrint(const QString &key, const QString &value)
{
    std::printf("%s=%s\n", qPrintable(key), qPrintable(value));
    std::fflush(stdout);
}

// Returns 0 once it has printed everything. An unknown mode returns 2, which runSelf treats as a
// failure and answers with an empty map.
int runChild(const QByteArray &mode)
{
    // Asks for the folder twice, so the test can see the check runs once: a presentation made on
    // the first ask must not come back on the second.
    if (mode == "app-folder") {
        int presented = 0;
        ErrorPresenter::setPresenter([&](const PlatformError &error) {
            ++presented;
            // Prints the error as domain|code|description, which the parent compares with one
            // exact string.
            childPrint(QStringLiteral("error"),
                QStringLiteral("%1|%2|%3").arg(error.domain).arg(error.code).arg(error.localizedDescription));
            // A presentation that asks for the folder again must not find itself locked out.
            childPrint(QStringLiteral("reentered"), applicationSupportFolder());
        });
        // Only this first ask can present an error. Any presentation, and the reentered line
        // printed from inside it, is printed before this line.
        childPrint(QStringLiteral("first"), applicationSupportFolder());
        childPrint(QStringLiteral("second"), applicationSupportFolder());
        childPrint(QStringLiteral("presented"), QString::number(presented));
        return 0;
    }
    // Both lines must name the same folder: the shared folder itself, and the parent of a fresh
    // unique path.
    if (mode == "shared-folder") {
        childPrint(QStringLiteral("first"), qmr_sharedTemporaryFolder());
        childPrint(QStringLiteral("second"), QFileInfo(qmr_uniqueTemporaryFile()).path());
        return 0;
    }
    // Prints an empty value when a helper returned nothing, so a refusal shows up as a mismatch
    // and not as a missing key.
    if (mode == "qmr-folder") {
        QString path;
        auto file = qmr_temporaryFile(QStringLiteral("probe.txt"), &path);
        childPrint(QStringLiteral("first"), file ? QFileInfo(path).path() : QString());
        const auto dir = qmr_temporaryDirectory(QStringLiteral("probe"));
        childPrint(QStringLiteral("second"), dir ? QFileInfo(*dir).path() : QString());
        return 0;
    }
    return 2;
}

// Maps each key to its values in the order printed. A key printed twice gets two entries, which
// lets the tests require a line exactly once. Values in env override the inherited ones. A timeout
// or a non-zero exit gives an empty map and a warning with the child's stderr.
QMap<QString, QStringList> runSelf(const QByteArray &mode, const QMap<QString, QString> &env)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildMode), QString::fromLatin1(mode));
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        environment.insert(it.key(), it.value());
    child.setProcessEnvironment(environment);
    // Started with no arguments, so the child gets no test-function selection from the parent's
    // command line.
    child.start(QCoreApplication::applicationFilePath(), {});
    QMap<QString, QStringList> seen;
    if (!child.waitForFinished(120000) || child.exitCode() != 0) {
        qWarning() << "child failed" << child.readAllStandardError();
        return seen;
    }
    const QStringList lines
        = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines)
        seen[line.section(QLatin1Char('='), 0, 0)].append(line.section(QLatin1Char('='), 1));
    return seen;
}

// lstat reports a link's own mode and not its target's. The result is 0 when the path cannot be
// read, so a masked comparison with 0600 then fails.
mode_t modeOf(const QString &path)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode;
}

// Private means a real directory, not a link (lstat), owned by the effective user, with permission
// bits exactly 0700. A folder at 0750 or one owned by someone else does not count.
bool isPrivateFolder(const QString &path)
{
    struct stat st
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & 0777) == 0700;
}

// With no contents it makes an empty file. The plain-file case uses it to block a folder's name.
void writeFile(const QString &path, const QByteArray &contents = {})
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

} // namespace

class TestTemporary : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void uniqueTemporaryPaths();
    void namedUniqueTemporaryPath();
    void temporaryFileNames_data();
    void temporaryFileNames();
    void removeOnCloseKeepsTheHandle();
    void temporaryDirectory();
    void everyPlaceholderIsRandom();

    void refusedTemporaryFolders_data();
    void refusedTemporaryFolders();

    void applicationFolderAndItsError_data();
    void applicationFolderAndItsError();

private:
    // Lives for the whole run and holds TMPDIR, the data home and the log mirror.
    QTemporaryDir m_root;
};

void TestTemporary::initTestCase()
{
    QVERIFY(m_root.isValid());
    // Everything this process makes lands in its own temporary directory.
    qputenv("TMPDIR", QFile::encodeName(m_root.path()));
    // The system log's mirror, here and in the children, stays out of the user's data folder.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_root.path() + QStringLiteral("/data")));
    // Sets the mirror directly for this process. The children find theirs through the
    // XDG_DATA_HOME set above.
    SystemLog::setMirrorFilePath(m_root.path() + QStringLiteral("/log.txt"));
}

// The three ways of giving no name (default, nullopt, empty string) must each yield a distinct
// path that does not exist yet. The shared folder itself must exist, be private and still be
// empty.
void TestTemporary::uniqueTemporaryPaths()
{
    const QString a = qmr_uniqueTemporaryFile();
    const QString b = qmr_uniqueTemporaryFile(std::nullopt);
    const QString c = qmr_uniqueTemporaryFile(QString());
    const QString folder
        = QDir::tempPath() + QLatin1Char('/') + AppBundle::processName() + QStringLiteral("_Temporary");

    QCOMPARE(qmr_sharedTemporaryFolder(), folder);
    for (const QString &path : {a, b, c}) {
        QCOMPARE(QFileInfo(path).path(), folder);
        QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
    }
    QVERIFY(a != b && b != c && a != c);
    QVERIFY(isPrivateFolder(folder));
    QVERIFY(QDir(folder).isEmpty());

    // A file a tool will write later is made private before it is handed out.
    QVERIFY(qmr_createPrivateFile(a));
    QCOMPARE(modeOf(a) & 0777, mode_t(0600));
    QVERIFY(!qmr_createPrivateFile(a));
}

void TestTemporary::namedUniqueTemporaryPath()
{
    // A named path keeps its exact file name inside a fresh private subfolder of the shared
    // folder, so two callers asking for "log.gpx" do not collide.
    const QString path = qmr_uniqueTemporaryFile(QStringLiteral("log.gpx"));
    const QFileInfo info(path);
    QCOMPARE(info.fileName(), QStringLiteral("log.gpx"));
    QVERIFY(!info.exists());
    QVERIFY(isPrivateFolder(info.path()));
    QCOMPARE(QFileInfo(info.path()).path(), qmr_sharedTemporaryFolder());

    // Within a folder of the caller's, missing parents are made too.
    const QString within = m_root.path() + QStringLiteral("/own/deeper");
    // A folder given by the caller is used as the parent of that subfolder, and any missing levels
    // ("own/deeper") are made.
    const QString inside = qmr_uniqueTemporaryFile(QStringLiteral("x.sh"), within);
    QVERIFY(QFileInfo(QFileInfo(inside).path()).isDir());
    QCOMPARE(QFileInfo(QFileInfo(inside).path()).path(), within);
}

// The placeholder goes before the last extension, or at the end when there is none.
// "archive.tar.gz" becomes "archive.tar.<12>.gz", and ".gpx", which is all extension, becomes
// ".gpx.<12>".
void TestTemporary::temporaryFileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("with extension") << "track.gpx"
                                    << R"(^track\.[A-Za-z0-9]{12}\.gpx$)";
    QTest::newRow("without extension") << "track"
                                       << R"(^track\.[A-Za-z0-9]{12}$)";
    QTest::newRow("two extensions") << "archive.tar.gz"
                                    << R"(^archive\.tar\.[A-Za-z0-9]{12}\.gz$)";
    QTest::newRow("only an extension") << ".gpx"
                                       << R"(^\.gpx\.[A-Za-z0-9]{12}$)";
}

void TestTemporary::temporaryFileNames()
{
    QFETCH(QString, name);
    QFETCH(QString, pattern);
    QString path;
    auto file = qmr_temporaryFile(name, &path);
    QVERIFY(file);
    QVERIFY(file->isOpen());
    const QFileInfo info(path);
    QVERIFY2(QRegularExpression(pattern).match(info.fileName()).hasMatch(), qPrintable(info.fileName()));
    // Named temporary files use a folder with the suffix _QMRTemporary, separate from the
    // _Temporary folder of the unique paths.
    QCOMPARE(
        info.path(), QDir::tempPath() + QLatin1Char('/') + AppBundle::processName() + QStringLiteral("_QMRTemporary"));
    QVERIFY(isPrivateFolder(info.path()));
    QCOMPARE(modeOf(path) & 0777, mode_t(0600));
    QVERIFY(file->write("abc") == 3);
}

void TestTemporary::removeOnCloseKeepsTheHandle()
{
    QString path;
    // The path is still reported, yet the file is already gone from the folder, while the open
    // handle can still write and read back what it wrote.
    auto file = qmr_temporaryFile(QStringLiteral("gone.txt"), &path, true, true);
    QVERIFY(file);
    QVERIFY(!path.isEmpty());
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(file->write("still here"), qint64(10));
    QVERIFY(file->seek(0));
    QCOMPARE(file->readAll(), QByteArray("still here"));

    // Without closeOnDealloc the descriptor outlives the handle.
    QString kept;
    int fd = -1;
    {
        auto open = qmr_temporaryFile(QStringLiteral("kept"), &kept, false);
        QVERIFY(open);
        // The descriptor is taken before the handle goes out of scope. The write after the scope
        // shows it stayed open, and it is closed by hand because nothing else will close it.
        fd = open->handle();
    }
    QVERIFY(::write(fd, "x", 1) == 1);
    ::close(fd);
    QCOMPARE(QFileInfo(kept).size(), qint64(1));

    // A folder that cannot take the file: nothing comes back and the out-parameter stays as it was.
    QString untouched = QStringLiteral("before");
    // A name with slashes points into folders that do not exist, so creation fails before anything
    // is written to the out-parameter.
    QVERIFY(!qmr_temporaryFile(QStringLiteral("no/such/folder/x.txt"), &untouched));
    QCOMPARE(untouched, QStringLiteral("before"));
}

void TestTemporary::temporaryDirectory()
{
    const auto made = qmr_temporaryDirectory(QStringLiteral("work"), false);
    QVERIFY(made);
    QVERIFY(QRegularExpression(R"(^work\.[A-Za-z0-9]{12}$)").match(QFileInfo(*made).fileName()).hasMatch());
    QVERIFY(isPrivateFolder(*made));
    // A prefix with slashes fails the same way for folders.
    QVERIFY(!qmr_temporaryDirectory(QStringLiteral("no/such/prefix")));
}

// All twelve characters of a name vary from one creation to the next: over forty files and forty
// folders each position takes more than one value.
void TestTemporary::everyPlaceholderIsRandom()
{
    // Each round's file and folder are removed, so forty rounds leave the shared folders as they
    // were.
    const QRegularExpression fileName(R"(^burst\.([A-Za-z0-9]{12})\.txt$)");
    const QRegularExpression folderName(R"(^burst\.([A-Za-z0-9]{12})$)");
    QList<QSet<QChar>> fileChars(12), folderChars(12);
    for (int i = 0; i < 40; ++i) {
        QString path;
        QVERIFY(qmr_temporaryFile(QStringLiteral("burst.txt"), &path));
        const auto file = fileName.match(QFileInfo(path).fileName());
        QVERIFY2(file.hasMatch(), qPrintable(path));
        const auto dir = qmr_temporaryDirectory(QStringLiteral("burst"));
        QVERIFY(dir);
        const auto folder = folderName.match(QFileInfo(*dir).fileName());
        QVERIFY2(folder.hasMatch(), qPrintable(*dir));
        for (int c = 0; c < 12; ++c) {
            fileChars[c].insert(file.captured(1).at(c));
            folderChars[c].insert(folder.captured(1).at(c));
        }
        QFile::remove(path);
        QDir().rmdir(*dir);
    }
    for (int c = 0; c < 12; ++c) {
        QVERIFY2(fileChars[c].size() > 1, qPrintable(QStringLiteral("file name position %1 never changes").arg(c)));
        QVERIFY2(folderChars[c].size() > 1, qPrintable(QStringLiteral("folder name position %1 never changes").arg(c)));
    }
}

// planted chooses what sits at the fixed folder name before the child runs. Nothing, or a private
// folder of our own, must be used as it is. A link, a folder open to others, one owned by another
// user, or a plain file must be refused. mode and suffix choose which helper and which folder name
// are checked.
void TestTemporary::refusedTemporaryFolders_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("planted");
    QTest::newRow("nothing there") << QByteArray("shared-folder") << "_Temporary"
                                   << "";
    QTest::newRow("our own private folder") << QByteArray("shared-folder") << "_Temporary"
                                            << "own";
    QTest::newRow("link to a folder") << QByteArray("shared-folder") << "_Temporary"
                                      << "link";
    QTest::newRow("folder open to others") << QByteArray("shared-folder") << "_Temporary"
                                           << "open";
    QTest::newRow("folder of another user") << QByteArray("shared-folder") << "_Temporary"
                                            << "foreign";
    QTest::newRow("plain file") << QByteArray("shared-folder") << "_Temporary"
                                << "file";
    QTest::newRow("private: link") << QByteArray("qmr-folder") << "_QMRTemporary"
                                   << "link";
    QTest::newRow("private: another user") << QByteArray("qmr-folder") << "_QMRTemporary"
                                           << "foreign";
}

void TestTemporary::refusedTemporaryFolders()
{
    QFETCH(QByteArray, mode);
    QFETCH(QString, suffix);
    QFETCH(QString, planted);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The canonical path is used throughout, so fixed, TMPDIR and the paths the child prints are
    // spelled the same way and compare equal.
    const QString tmpPath = QDir(tmp.path()).canonicalPath();
    const QString fixed
        = tmpPath + QLatin1Char('/') + QFileInfo(QCoreApplication::applicationFilePath()).fileName() + suffix;
    // The link's target. It is checked empty at the end to show nothing was created through the
    // link.
    const QString elsewhere = tmpPath + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));

    if (planted == QLatin1String("own")) {
        QVERIFY(QDir().mkdir(fixed));
        QVERIFY(::chmod(QFile::encodeName(fixed).constData(), 0700) == 0);
    } else if (planted == QLatin1String("link")) {
        QVERIFY(QFile::link(elsewhere, fixed));
    } else if (planted == QLatin1String("open")) {
        QVERIFY(QDir().mkdir(fixed));
        QVERIFY(::chmod(QFile::encodeName(fixed).constData(), 0777) == 0);
    } else if (planted == QLatin1String("foreign")) {
        QVERIFY(QDir().mkdir(fixed));
        QVERIFY(::chmod(QFile::encodeName(fixed).constData(), 0700) == 0);
        // Changing a folder's owner needs root. The case skips when not root or when the change
        // fails.
        if (::geteuid() != 0 || ::chown(QFile::encodeName(fixed).constData(), 65534, 65534) != 0)
            QSKIP("needs root to plant a folder owned by another user");
    } else if (planted == QLatin1String("file")) {
        writeFile(fixed);
    }

    const auto seen = runSelf(mode, {{QStringLiteral("TMPDIR"), tmpPath}});
    // Exactly one first line, and a second line equal to it: both helpers in the child settled on
    // the same folder.
    QCOMPARE(seen.value(QStringLiteral("first")).size(), 1);
    const QString used = seen.value(QStringLiteral("first")).first();
    QCOMPARE(seen.value(QStringLiteral("second")), QStringList {used});
    QVERIFY2(isPrivateFolder(used), qPrintable(used));
    if (planted.isEmpty() || planted == QLatin1String("own")) {
        QCOMPARE(used, fixed);
        return;
    }
    // A refused folder is replaced by a new private one beside it in the same TMPDIR, named after
    // fixed plus a '.' and more.
    QVERIFY(used != fixed);
    // The reason is in the system log.
    QFile log(m_root.path() + QStringLiteral("/data/Trelvane/Trelvane.log"));
    // The child writes its log under XDG_DATA_HOME, inherited from initTestCase's m_root/data.
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(log.readAll()).contains(fixed + QStringLiteral(" is not private")));
    QCOMPARE(QFileInfo(used).path(), tmpPath);
    QVERIFY(QFileInfo(used).fileName().startsWith(QFileInfo(fixed).fileName() + QLatin1Char('.')));
    // Nothing went into what was planted.
    QVERIFY(QDir(elsewhere).isEmpty());
    // Only the open and foreign cases leave a real directory here. The link case was already
    // covered by the check on elsewhere.
    if (QFileInfo(fixed).isDir())
        QVERIFY(QDir(fixed).isEmpty());
}

void TestTemporary::applicationFolderAndItsError_data()
{
    // plantFile puts a plain file where the folder belongs. withBundleName false points the child
    // at a bundle whose Info.plist has no name key.
    QTest::addColumn<bool>("plantFile");
    QTest::addColumn<bool>("withBundleName");
    QTest::newRow("missing folder is made") << false << true;
    QTest::newRow("file in its place") << true << true;
    QTest::newRow("file in its place, bundle without a name") << true << false;
    QTest::newRow("missing folder, bundle without a name") << false << false;
}

void TestTemporary::applicationFolderAndItsError()
{
    QFETCH(bool, plantFile);
    QFETCH(bool, withBundleName);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dataHome = tmp.path() + QStringLiteral("/data/home");
    QMap<QString, QString> env {{QStringLiteral("XDG_DATA_HOME"), dataHome}};
    QString name = QStringLiteral("Trelvane");
    if (!withBundleName) {
        const QString bundle = tmp.path() + QStringLiteral("/Nameless");
        QVERIFY(QDir().mkpath(bundle));
        writeFile(bundle + QStringLiteral("/Info.plist"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleVersion</key><string>1</string></dict></plist>\n");
        env.insert(QStringLiteral("TRELVANE_BUNDLE"), bundle);
        // With no name in the bundle, the folder is named after the executable's file name.
        name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    }
    const QString folder = dataHome + QLatin1Char('/') + name;
    if (plantFile) {
        QVERIFY(QDir().mkpath(dataHome));
        writeFile(folder, "not a folder");
    }

    const auto seen = runSelf("app-folder", env);
    // Both asks report the folder's path even when a file occupies it, and the path does not
    // change between them.
    QCOMPARE(seen.value(QStringLiteral("first")), QStringList {folder});
    QCOMPARE(seen.value(QStringLiteral("second")), QStringList {folder});
    if (plantFile) {
        // One presentation across both asks and the reentered call, with code 101 and a
        // description naming the folder and its path.
        QCOMPARE(seen.value(QStringLiteral("presented")), QStringList {QStringLiteral("1")});
        QCOMPARE(seen.value(QStringLiteral("error")),
            QStringList {QStringLiteral("%1|101|Expected a folder to store application data, found a file (%2)")
                             .arg(name, folder)});
        QCOMPARE(seen.value(QStringLiteral("reentered")), QStringList {folder});
        // The planted file is left in place, not replaced by a folder.
        QVERIFY(QFileInfo(folder).isFile());
    } else {
        QCOMPARE(seen.value(QStringLiteral("presented")), QStringList {QStringLiteral("0")});
        QVERIFY(QFileInfo(folder).isDir());
    }
}

int main(int argc, char **argv)
{
    // The child mode is checked before QTest runs, so a child runs only its mode and none of the
    // test functions.
    const QByteArray child = qgetenv(kChildMode);
    if (!child.isEmpty()) {
        QCoreApplication app(argc, argv);
        return runChild(child);
    }
    QCoreApplication app(argc, argv);
    TestTemporary test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_temporary.moc"
