#include "utilities/FileManagerTrelvane.h"
#include "utilities/SymlinksAndAliases.h"

#include "support/OtherUser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Child mode of this binary: prints the expansion of the given paths (maximum depth 5, every file
// accepted), one per line. The permission cases run it as an unprivileged user when the tests run
// as root, for whom permission bits do not bind.
constexpr char kResolveOption[] = "--resolve";

// An omission as the tests compare it: its kind, its depth and its path.
QString omissionLine(FilePathOmission omission, quint64 depth, const QString &path)
{
    static const char *const kinds[] = {"unreadable", "not searchable", "too deep", "not UTF-8"};
    return QStringLiteral("! %1 %2 %3").arg(QLatin1String(kinds[int(omission)])).arg(depth).arg(path);
}

// The files of the expansion, then its omissions (omissionLine) in the order told.
QStringList resolveWithOmissions(const QStringList &paths)
{
    qint64 maxDepth = 5;
    QStringList omissions;
    QStringList lines = resolveFilePaths(
        paths, maxDepth, [](const QString &, quint64) { return true; }, nullptr,
        [&omissions](const QString &path, quint64 depth, FilePathOmission omission, int) {
            omissions.append(omissionLine(omission, depth, path));
            return true;
        });
    return lines + omissions;
}

int resolveAndPrint(int argc, char **argv)
{
    QStringList paths;
    for (int i = 2; i < argc; ++i)
        paths.append(QFile::decodeName(argv[i]));
    for (const QString &line : resolveWithOmissions(paths))
        std::printf("%s\n", QFile::encodeName(line).constData());
    return 0;
}

} // namespace

class PathResolutionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void resolvesLinksAlongThePath();
    void unresolvablePaths_data();
    void unresolvablePaths();
    void depthLimits_data();
    void depthLimits();
    void eachFileOnceUnderItsRealPath();
    void linksInsideAFolder();
    void validatorDecides();
    void leavesOutWhatCannotBeRead();
    void takesRegularFilesOnly();
    void linkCycleBelowAFolderEnds();
    void anotherUsersLinkInASharedFolderIsLeftOut();

private:
    QString path(const QString &relative) const { return m_root + QLatin1Char('/') + relative; }
    void makeFile(const QString &relative);
    void makeLink(const QString &target, const QString &relative);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
};

void PathResolutionTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // The folder's own path may run through links (a linked /tmp); compare against its real one.
    m_root = QFileInfo(m_dir->path()).canonicalFilePath();
}

void PathResolutionTest::makeFile(const QString &relative)
{
    const QString full = path(relative);
    QDir().mkpath(QFileInfo(full).path());
    QFile file(full);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
}

void PathResolutionTest::makeLink(const QString &target, const QString &relative)
{
    QDir().mkpath(QFileInfo(path(relative)).path());
    QCOMPARE(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path(relative)).constData()), 0);
}

void PathResolutionTest::resolvesLinksAlongThePath()
{
    makeFile(QStringLiteral("real/sub/a.gpx"));
    makeLink(QStringLiteral("real"), QStringLiteral("rel")); // relative link to a folder
    makeLink(path(QStringLiteral("rel/sub")), QStringLiteral("abs")); // absolute target through a link
    makeLink(QStringLiteral("../abs/a.gpx"), QStringLiteral("x/chain.gpx")); // a link to a link
    const QString real = path(QStringLiteral("real/sub/a.gpx"));
    QCOMPARE(qmr_stringByResolvingSymlinksAndAliases(path(QStringLiteral("rel/sub/a.gpx"))), real);
    QCOMPARE(qmr_stringByResolvingSymlinksAndAliases(path(QStringLiteral("abs/a.gpx"))), real);
    QCOMPARE(qmr_stringByResolvingSymlinksAndAliases(path(QStringLiteral("x/chain.gpx"))), real);
    QCOMPARE(qmr_stringByResolvingSymlinksAndAliases(path(QStringLiteral("./real//sub/../sub/a.gpx"))), real);
    QCOMPARE(qmr_stringByResolvingSymlinksAndAliases(QStringLiteral("/")), QStringLiteral("/"));
    // A home-relative path is expanded first.
    QCOMPARE(qmr_stringByStandardizingPath(QStringLiteral("~/a/./b/../c")), QDir::homePath() + QStringLiteral("/a/c"));
    // One-step forms, and no file is an alias here.
    QCOMPARE(qmr_stringByConditionallyResolvingSymlink(path(QStringLiteral("rel"))), path(QStringLiteral("real")));
    QCOMPARE(qmr_stringByConditionallyResolvingSymlink(real), std::nullopt);
    QCOMPARE(qmr_stringByResolvingSymlink(real), real);
    QCOMPARE(qmr_stringByConditionallyResolvingAlias(real), std::nullopt);
    QCOMPARE(qmr_stringByResolvingAlias(real), real);
}

void PathResolutionTest::unresolvablePaths_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<bool>("absolute");
    QTest::newRow("relative path") << "real/a.gpx" << false;
    QTest::newRow("missing file") << "real/missing.gpx" << true;
    QTest::newRow("dangling link") << "dangling" << true;
    QTest::newRow("link below a dangling link") << "dangling/a.gpx" << true;
    QTest::newRow("cycle of two links") << "loopA" << true;
}

void PathResolutionTest::unresolvablePaths()
{
    QFETCH(QString, relative);
    QFETCH(bool, absolute);
    makeFile(QStringLiteral("real/a.gpx"));
    makeLink(QStringLiteral("nowhere"), QStringLiteral("dangling"));
    makeLink(QStringLiteral("loopB"), QStringLiteral("loopA"));
    makeLink(QStringLiteral("loopA"), QStringLiteral("loopB"));
    QCOMPARE(qmr_stringByResolvingSymlinksAndAliases(absolute ? path(relative) : relative), std::nullopt);
}

void PathResolutionTest::depthLimits_data()
{
    QTest::addColumn<qint64>("maxDepth");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<qint64>("deepest");
    QTest::newRow("0: the folder is left out") << qint64(0) << QStringList {} << qint64(0);
    QTest::newRow("1: direct entries only") << qint64(1) << QStringList {"top/a.gpx"} << qint64(1);
    QTest::newRow("5: all levels") << qint64(5) << QStringList {"top/a.gpx", "top/sub/b.gpx", "top/sub/deep/c.gpx"}
                                   << qint64(3);
    QTest::newRow("negative: unlimited") << qint64(-1)
                                         << QStringList {"top/a.gpx", "top/sub/b.gpx", "top/sub/deep/c.gpx"}
                                         << qint64(3);
}

void PathResolutionTest::depthLimits()
{
    QFETCH(qint64, maxDepth);
    QFETCH(QStringList, expected);
    QFETCH(qint64, deepest);
    makeFile(QStringLiteral("top/a.gpx"));
    makeFile(QStringLiteral("top/sub/b.gpx"));
    makeFile(QStringLiteral("top/sub/deep/c.gpx"));
    QList<quint64> depths;
    QStringList result = resolveFilePaths({path(QStringLiteral("top"))}, maxDepth, [&](const QString &, quint64 depth) {
        depths.append(depth);
        return true;
    });
    result.sort();
    QStringList full;
    for (const QString &relative : expected)
        full.append(path(relative));
    QCOMPARE(result, full);
    QCOMPARE(maxDepth, deepest);
    if (expected.size() == 1)
        QCOMPARE(depths, QList<quint64> {1});
}

void PathResolutionTest::eachFileOnceUnderItsRealPath()
{
    makeFile(QStringLiteral("logs/a.gpx"));
    makeLink(QStringLiteral("logs"), QStringLiteral("linked"));
    qint64 maxDepth = 5;
    const QString single = path(QStringLiteral("logs/a.gpx"));
    const QStringList result = resolveFilePaths(
        {path(QStringLiteral("logs")), single, path(QStringLiteral("linked")), path(QStringLiteral("logs"))}, maxDepth,
        [](const QString &, quint64) { return true; });
    QCOMPARE(result, QStringList {single});

    // A single file: its resolved path, and the deepest depth 0.
    maxDepth = 5;
    QCOMPARE(resolveFilePaths(
                 {path(QStringLiteral("linked/a.gpx"))}, maxDepth, [](const QString &, quint64) { return true; }),
        QStringList {single});
    QCOMPARE(maxDepth, 0);
}

void PathResolutionTest::linksInsideAFolder()
{
    // Entries of a descended folder, each of whose kinds of link is followed from the entry's own
    // folder: files come out under their real paths, once, and what leads nowhere is left out.
    makeFile(QStringLiteral("logs/a.gpx"));
    makeFile(QStringLiteral("elsewhere/b.gpx"));
    makeFile(QStringLiteral("other/c.gpx"));
    makeLink(QStringLiteral("../elsewhere/b.gpx"), QStringLiteral("logs/rel.gpx"));
    makeLink(QStringLiteral("rel.gpx"), QStringLiteral("logs/chain.gpx"));
    makeLink(path(QStringLiteral("logs/a.gpx")), QStringLiteral("logs/again.gpx"));
    makeLink(QStringLiteral("nowhere.gpx"), QStringLiteral("logs/dangling.gpx"));
    makeLink(QStringLiteral("loop2.gpx"), QStringLiteral("logs/loop1.gpx"));
    makeLink(QStringLiteral("loop1.gpx"), QStringLiteral("logs/loop2.gpx"));
    makeLink(QStringLiteral("self.gpx"), QStringLiteral("logs/self.gpx"));
    makeLink(QStringLiteral("../other"), QStringLiteral("logs/sub")); // a folder, descended at depth 2
    makeLink(QStringLiteral("../logs/a.gpx"), QStringLiteral("other/up.gpx"));
    makeLink(QStringLiteral("../elsewhere"), QStringLiteral("other/linked")); // b.gpx again, at depth 3
    qint64 maxDepth = 5;
    QMap<QString, QList<quint64>> depths;
    QStringList result
        = resolveFilePaths({path(QStringLiteral("logs"))}, maxDepth, [&](const QString &file, quint64 depth) {
              depths[file].append(depth);
              return true;
          });
    result.sort();
    const QString a = path(QStringLiteral("logs/a.gpx"));
    const QString b = path(QStringLiteral("elsewhere/b.gpx"));
    const QString c = path(QStringLiteral("other/c.gpx"));
    QCOMPARE(result, (QStringList {b, a, c}));
    QCOMPARE(depths.keys(), (QStringList {b, a, c}));
    QCOMPARE(depths.value(c), QList<quint64> {2});
    QCOMPARE(maxDepth, 3);
}

void PathResolutionTest::validatorDecides()
{
    makeFile(QStringLiteral("mix/a.gpx"));
    makeFile(QStringLiteral("mix/b.txt"));
    makeFile(QStringLiteral("mix/.hidden.gpx"));
    qint64 maxDepth = 5;
    int asked = 0;
    QStringList result = resolveFilePaths(
        {path(QStringLiteral("mix")), path(QStringLiteral("mix/a.gpx"))}, maxDepth, [&](const QString &file, quint64) {
            ++asked;
            return file.endsWith(QLatin1String(".gpx"));
        });
    result.sort();
    // Hidden entries count; the validator is asked again about a file it has seen.
    QCOMPARE(result, (QStringList {path(QStringLiteral("mix/.hidden.gpx")), path(QStringLiteral("mix/a.gpx"))}));
    QCOMPARE(asked, 4);
}

void PathResolutionTest::leavesOutWhatCannotBeRead()
{
    // Root reads everything; the expansion then runs as nobody, from a copy of this binary in a
    // folder that user can reach.
    const bool asRoot = ::geteuid() == 0;
    std::unique_ptr<QTemporaryDir> probeFolder;
    if (asRoot) {
        probeFolder = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/trelvane-paths-XXXXXX"));
        QVERIFY(probeFolder->isValid());
        m_root = probeFolder->path();
        QCOMPARE(::chmod(QFile::encodeName(m_root).constData(), 0755), 0);
    }
    makeFile(QStringLiteral("closed/a.gpx"));
    makeFile(QStringLiteral("unreadable.gpx"));
    makeFile(QStringLiteral("open/b.gpx"));
    // The same kinds once more as entries of a folder that is descended.
    makeFile(QStringLiteral("open/unreadable.gpx"));
    makeFile(QStringLiteral("open/closed/c.gpx"));
    // Below the maximum depth: the first file there is told, its folder's own before a sub-folder's.
    makeFile(QStringLiteral("open/l1/l2/l3/l4/l5/l6/deeper.gpx"));
    makeFile(QStringLiteral("open/l1/l2/l3/l4/l5/m.gpx"));
    // A name that is not UTF-8 ("café" in Latin-1).
    const QByteArray latin1 = QFile::encodeName(path(QStringLiteral("open/"))) + "caf\xe9.gpx";
    const int fd = ::open(latin1.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);
    for (const char *folder : {"closed", "open/closed"}) // readable, not searchable
        ::chmod(QFile::encodeName(path(QLatin1String(folder))).constData(), 0644);
    for (const char *file : {"unreadable.gpx", "open/unreadable.gpx"})
        ::chmod(QFile::encodeName(path(QLatin1String(file))).constData(), 0);
    const QStringList given {
        path(QStringLiteral("closed")), path(QStringLiteral("unreadable.gpx")), path(QStringLiteral("open"))};

    QStringList result;
    if (asRoot) {
        const QString probe = path(QStringLiteral("probe"));
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), probe));
        QVERIFY(QFile::setPermissions(probe, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        QProcess child;
        child.start(QStringLiteral("setpriv"),
            QStringList {"--reuid=65534", "--regid=65534", "--clear-groups", "--", probe, kResolveOption} + given);
        QVERIFY2(child.waitForFinished(120000), qPrintable(child.errorString()));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
            child.readAllStandardError().constData());
        result = QFile::decodeName(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    } else {
        result = resolveWithOmissions(given);
    }

    // An observer that has heard enough is told nothing more; the expansion goes on.
    if (!asRoot) {
        qint64 maxDepth = 5;
        int told = 0;
        const QStringList files = resolveFilePaths(
            given, maxDepth, [](const QString &, quint64) { return true; }, nullptr,
            [&told](const QString &, quint64, FilePathOmission, int) {
                ++told;
                return false;
            });
        QCOMPARE(told, 1);
        QCOMPARE(files, QStringList {path(QStringLiteral("open/b.gpx"))});
    }
    for (const char *folder : {"closed", "open/closed"})
        ::chmod(QFile::encodeName(path(QLatin1String(folder))).constData(), 0755);
    // The readable file shows that the expansion ran as a user the bits bind; each thing left out is
    // told where it is met.
    QCOMPARE(result,
        (QStringList {path(QStringLiteral("open/b.gpx")),
            omissionLine(FilePathOmission::NotSearchable, 0, path(QStringLiteral("closed"))),
            omissionLine(FilePathOmission::Unreadable, 0, path(QStringLiteral("unreadable.gpx"))),
            omissionLine(FilePathOmission::NameNotUTF8, 1, path(QStringLiteral("open/caf\uFFFD.gpx"))),
            omissionLine(FilePathOmission::NotSearchable, 1, path(QStringLiteral("open/closed"))),
            omissionLine(FilePathOmission::BelowMaximumDepth, 6, path(QStringLiteral("open/l1/l2/l3/l4/l5/m.gpx"))),
            omissionLine(FilePathOmission::Unreadable, 1, path(QStringLiteral("open/unreadable.gpx")))}));
}

void PathResolutionTest::takesRegularFilesOnly()
{
    // Opening a FIFO waits for a writer: only regular files are handed on, directly given or not,
    // also when reached through a link.
    makeFile(QStringLiteral("logs/a.gpx"));
    QCOMPARE(::mkfifo(QFile::encodeName(path(QStringLiteral("logs/fifo.gpx"))).constData(), 0600), 0);
    makeLink(path(QStringLiteral("logs/fifo.gpx")), QStringLiteral("logs/linked.gpx"));
    QLocalServer socket;
    QVERIFY(socket.listen(path(QStringLiteral("logs/socket.gpx"))));
    qint64 maxDepth = 5;
    QStringList asked;
    const QStringList result = resolveFilePaths(
        {path(QStringLiteral("logs")), path(QStringLiteral("logs/fifo.gpx")), QStringLiteral("/dev/null")}, maxDepth,
        [&](const QString &file, quint64) {
            asked.append(file);
            return true;
        });
    QCOMPARE(result, QStringList {path(QStringLiteral("logs/a.gpx"))});
    QCOMPARE(asked, QStringList {path(QStringLiteral("logs/a.gpx"))});
}

void PathResolutionTest::linkCycleBelowAFolderEnds()
{
    // A link inside a folder back to the folder: an unlimited descent still ends, each file once.
    makeFile(QStringLiteral("cycle/a.gpx"));
    makeLink(QStringLiteral(".."), QStringLiteral("cycle/up"));
    makeLink(path(QStringLiteral("cycle")), QStringLiteral("cycle/self"));
    qint64 maxDepth = -1;
    const QStringList result
        = resolveFilePaths({path(QStringLiteral("cycle"))}, maxDepth, [](const QString &, quint64) { return true; });
    QCOMPARE(result, QStringList {path(QStringLiteral("cycle/a.gpx"))});
}

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], kResolveOption) == 0)
        return resolveAndPrint(argc, argv);
    QCoreApplication app(argc, argv);
    PathResolutionTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_pathresolution.moc"

// Another user's link in a sticky folder that others may write, as /tmp is, is not followed, as the
// kernel would not follow it: the path is left out, also through a folder; the user's own link there
// still leads to its file.
void PathResolutionTest::anotherUsersLinkInASharedFolderIsLeftOut()
{
    if (!otherUserSkipReason().isEmpty())
        QSKIP(qPrintable(otherUserSkipReason()));
    makeFile(QStringLiteral("private/secret.txt"));
    QVERIFY(QDir().mkpath(path(QStringLiteral("shared"))));
    makeLink(path(QStringLiteral("private/secret.txt")), QStringLiteral("shared/theirs.gpx"));
    makeLink(path(QStringLiteral("private")), QStringLiteral("shared/theirs"));
    makeLink(path(QStringLiteral("private/secret.txt")), QStringLiteral("shared/mine.gpx"));
    QVERIFY(giveToNobody(path(QStringLiteral("shared/theirs.gpx"))));
    QVERIFY(giveToNobody(path(QStringLiteral("shared/theirs"))));
    QCOMPARE(::chmod(QFile::encodeName(path(QStringLiteral("shared"))).constData(), 01777), 0);
    QCOMPARE(qmr_stringByResolvingSymlinksAndAliases(path(QStringLiteral("shared/theirs.gpx"))), std::nullopt);
    QCOMPARE(qmr_stringByResolvingSymlinksAndAliases(path(QStringLiteral("shared/theirs/secret.txt"))), std::nullopt);
    qint64 maxDepth = 5;
    const QStringList found
        = resolveFilePaths({path(QStringLiteral("shared"))}, maxDepth, [](const QString &, quint64) { return true; });
    QCOMPARE(found, QStringList {path(QStringLiteral("private/secret.txt"))});
    QCOMPARE(qmr_stringByResolvingSymlinksAndAliases(path(QStringLiteral("shared/mine.gpx"))),
        path(QStringLiteral("private/secret.txt")));
}
