#include "utilities/QMRTemporary.h"

#include "platform/AppBundle.h"
#include "platform/ErrorPresenter.h"
#include "platform/FileStaging.h"
#include "platform/Localization.h"
#include "platform/ProcessInstance.h"
#include "platform/StringFormat.h"
#include "platform/SystemLog.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUuid>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Handed out when no private folder can be had at all: nothing can ever be created below it, so the
// caller's own write fails and is reported by the caller, and nobody else can take its place.
const QString kUnusableFolder = QStringLiteral("/dev/null");

QByteArray fileSystemPath(const QString &path)
{
    return QFile::encodeName(path);
}

// Why the folder at path may not hold our files; empty when it is a real folder owned by us and
// open to nobody else.
QString privateFolderProblem(const QString &path)
{
    struct stat st
    {
    };
    if (::lstat(fileSystemPath(path).constData(), &st) != 0)
        return FileStaging::errorText(errno);
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("it is not a folder");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("it is owned by user %1").arg(st.st_uid);
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return QStringLiteral("it is open to other users (mode %1)").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return QString();
}

// mkdir -p with mode 0700 for every folder it makes; errno of the failure through error.
bool makePrivatePath(const QString &path, int *error = nullptr)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    struct stat st
    {
    };
    if (::stat(fileSystemPath(clean).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        if (error)
            *error = ENOTDIR;
        return false;
    }
    const QString parent = QFileInfo(clean).path();
    if (parent != clean && !makePrivatePath(parent, error))
        return false;
    if (::mkdir(fileSystemPath(clean).constData(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = errno;
        return false;
    }
    return true;
}

// One folder of ours in the user's temporary directory, "<process name><suffix>": made 0700 and
// checked on every request; when the fixed name is not safe to use, a fresh mkdtemp folder serves
// for the rest of the run.
class PrivateFolder
{
public:
    explicit PrivateFolder(const char *suffix)
        : m_suffix(QLatin1String(suffix))
    {
    }

    QString path()
    {
        QMutexLocker lock(&m_mutex);
        const QString base = QDir::tempPath();
        if (m_fallback.isEmpty()) {
            const QString fixed = base + QLatin1Char('/') + AppBundle::processName() + m_suffix;
            ::mkdir(fileSystemPath(fixed).constData(), 0700);
            const QString problem = privateFolderProblem(fixed);
            if (problem.isEmpty())
                return fixed;
            SystemLog::log(QStringLiteral("Temporary folder %1 is not private (%2); using a fresh folder instead")
                               .arg(fixed, problem));
        } else if (m_fallback == kUnusableFolder || privateFolderProblem(m_fallback).isEmpty()) {
            return m_fallback;
        }
        QByteArray pattern
            = fileSystemPath(base + QLatin1Char('/') + AppBundle::processName() + m_suffix + QStringLiteral(".XXXXXX"));
        if (::mkdtemp(pattern.data())) {
            m_fallback = QFile::decodeName(pattern);
        } else {
            SystemLog::log(QStringLiteral("Failed to create a private temporary folder within: %1").arg(base));
            m_fallback = kUnusableFolder;
        }
        return m_fallback;
    }

private:
    QString m_suffix;
    QMutex m_mutex;
    QString m_fallback;
};

PrivateFolder &sharedFolder()
{
    static PrivateFolder folder("_Temporary");
    return folder;
}

PrivateFolder &qmrFolder()
{
    static PrivateFolder folder("_QMRTemporary");
    return folder;
}

// glibc's mkstemp and mkdtemp fill only the last six X's of a template, so the names are made by the
// staging core: twelve characters drawn from the system's random source, then an exclusive creation,
// drawn again when the name is taken.
template <typename Create>
int createUnique(const QByteArray &prefix, const QByteArray &suffix, QByteArray *created, Create create)
{
    return FileStaging::createUnique(
        prefix, suffix, [&create](const QByteArray &path) { return create(path.constData()); }, created);
}

QString globallyUniqueString()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

QString qmr_sharedTemporaryFolder()
{
    return sharedFolder().path();
}

QString qmr_uniqueTemporaryFile(const std::optional<QString> &name)
{
    return qmr_uniqueTemporaryFile(name, qmr_sharedTemporaryFolder());
}

QString qmr_uniqueTemporaryFile(const std::optional<QString> &name, const QString &withinDirectory)
{
    const QString unique = withinDirectory + QLatin1Char('/') + ProcessInstance::currentToken() + QLatin1Char('.')
        + globallyUniqueString();
    if (!name || name->isEmpty())
        return unique;
    makePrivatePath(unique);
    return unique + QLatin1Char('/') + *name;
}

namespace {

int removeEntry(const char *path, const struct stat *, int kind, struct FTW *)
{
    // Depth first: a folder's entries are gone before the folder.
    if (kind == FTW_DP)
        ::rmdir(path);
    else
        ::unlink(path);
    return 0;
}

} // namespace

int qmr_removeLeftoverTemporaryFiles()
{
    // "<instance>.<UUID>", then nothing or an extension.
    static const QRegularExpression pattern(
        QStringLiteral("\\A([^.]+)\\.[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}(\\.[^/]*)?\\z"));
    const QString folder = qmr_sharedTemporaryFolder();
    int removed = 0;
    const QStringList names
        = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch() || !ProcessInstance::isToken(match.captured(1))
            || ProcessInstance::isRunning(match.captured(1)))
            continue;
        const QByteArray path = fileSystemPath(folder + QLatin1Char('/') + name);
        struct stat st
        {
        };
        if (::lstat(path.constData(), &st) != 0 || st.st_uid != ::geteuid())
            continue;
        if (S_ISDIR(st.st_mode))
            ::nftw(path.constData(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
        else
            ::unlink(path.constData());
        ++removed;
    }
    return removed;
}

bool qmr_createPrivateFile(const QString &path)
{
    const int fd = ::open(fileSystemPath(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::unique_ptr<QFile> qmr_temporaryFile(const QString &name, QString *path, bool closeOnDealloc, bool removeOnClose)
{
    const QString folder = qmrFolder().path();
    const QString lastComponent = name.section(QLatin1Char('/'), -1);
    const qsizetype dot = lastComponent.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot >= 0 ? lastComponent.mid(dot + 1) : QString();
    const QString base = dot >= 0 ? name.left(name.size() - extension.size() - 1) : name;

    const bool withExtension = !base.isEmpty() && !extension.isEmpty();
    // The template "<base>.XXXXXXXXXXXX.<ext>" (or "<name>.XXXXXXXXXXXX"), its X's filled below.
    const QByteArray prefix
        = fileSystemPath(folder + QLatin1Char('/') + (withExtension ? base : name) + QLatin1Char('.'));
    const QByteArray suffix = withExtension ? fileSystemPath(QLatin1Char('.') + extension) : QByteArray();
    QByteArray bytes;
    const int fd = createUnique(
        prefix, suffix, &bytes, [](const char *at) { return ::open(at, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    if (fd < 0) {
        SystemLog::log(stringWithFormat(QStringLiteral("Failed to create temporary file within: %@"), {folder}));
        return nullptr;
    }
    const QString created = QFile::decodeName(bytes);
    if (path)
        *path = created;
    auto file = std::make_unique<QFile>();
    if (!file->open(
            fd, QIODevice::ReadWrite, closeOnDealloc ? QFileDevice::AutoCloseHandle : QFileDevice::DontCloseHandle)) {
        ::close(fd);
        ::unlink(bytes.constData());
        SystemLog::log(stringWithFormat(QStringLiteral("Failed to create temporary file within: %@"), {folder}));
        return nullptr;
    }
    if (removeOnClose)
        ::unlink(bytes.constData());
    return file;
}

std::optional<QString> qmr_temporaryDirectory(const QString &prefix, bool /*create*/)
{
    const QString folder = qmrFolder().path();
    QByteArray bytes;
    const int made = createUnique(fileSystemPath(folder + QLatin1Char('/') + prefix + QLatin1Char('.')), QByteArray(),
        &bytes, [](const char *at) { return ::mkdir(at, 0700); });
    if (made < 0) {
        SystemLog::log(stringWithFormat(QStringLiteral("Failed to create temporary directory within: %@"), {folder}));
        return std::nullopt;
    }
    return QFile::decodeName(bytes);
}

namespace {

PlatformError posixError(int code, const QString &description)
{
    PlatformError error;
    error.domain = QStringLiteral("NSPOSIXErrorDomain");
    error.code = code;
    error.localizedDescription = description;
    error.userInfo.insert(QStringLiteral("NSLocalizedDescription"), description);
    return error;
}

// What is wrong with the application folder at path, after making it when it is missing.
std::optional<PlatformError> checkApplicationFolder(const QString &path, const QString &name)
{
    struct stat st
    {
    };
    if (::stat(fileSystemPath(path).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return std::nullopt;
        const QString text = stringWithFormat(Localization::localizedString(QStringLiteral(
                                                  "Expected a folder to store application data, found a file (%@)")),
            {path});
        PlatformError error;
        error.domain = name;
        error.code = 101;
        error.localizedDescription = text;
        error.userInfo.insert(QStringLiteral("NSLocalizedDescription"), text);
        return error;
    }
    const int lookupError = errno;
    if (lookupError != ENOENT) {
        return posixError(lookupError,
            QStringLiteral("The folder %1 could not be examined: %2").arg(path, FileStaging::errorText(lookupError)));
    }
    int createError = 0;
    if (!makePrivatePath(path, &createError)) {
        return posixError(createError,
            QStringLiteral("The folder %1 could not be created: %2").arg(path, FileStaging::errorText(createError)));
    }
    return std::nullopt;
}

} // namespace

QString applicationSupportFolder()
{
    const QString name = AppBundle::bundleName();
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString path = QDir::cleanPath(base + QLatin1Char('/') + name);

    static std::once_flag once;
    std::optional<PlatformError> problem;
    std::call_once(once, [&] { problem = checkApplicationFolder(path, name); });
    // Presented outside the guard: a presentation that waits for the user must not hold up other
    // callers inside it.
    if (problem)
        ErrorPresenter::present(*problem);
    return path;
}
