#include "engine/GPSStagedOutputFile.h"

#include "platform/SystemLog.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kAttempts = 16;
// Room for the dot, the random part and the suffix within a name of 255 bytes.
constexpr qsizetype kMaxBaseBytes = 200;

QString randomPart()
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString part;
    for (int i = 0; i < 12; ++i)
        part += QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(int(sizeof kAlphabet - 1))]);
    return part;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

GPSStagedOutputFile::GPSStagedOutputFile(const QString &finalPath, unsigned mode)
    : m_finalPath(finalPath)
    , m_mode(mode)
{
}

GPSStagedOutputFile::~GPSStagedOutputFile()
{
    discard();
}

bool GPSStagedOutputFile::create(QString *errorMessage)
{
    discard();
    const QFileInfo info(m_finalPath);
    QString base = info.fileName();
    while (QFile::encodeName(base).size() > kMaxBaseBytes)
        base.chop(1);
    int error = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const QString candidate = info.path() + QStringLiteral("/.") + base + QLatin1Char('.') + randomPart();
        const int fd = ::open(QFile::encodeName(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
            static_cast<mode_t>(m_mode));
        if (fd >= 0) {
            ::close(fd);
            m_stagedPath = candidate;
            return true;
        }
        error = errno;
        if (error != EEXIST)
            break;
    }
    if (errorMessage)
        *errorMessage = errnoText(error);
    return false;
}

bool GPSStagedOutputFile::commit(QString *errorMessage)
{
    if (m_stagedPath.isEmpty())
        return false;
    const QByteArray staged = QFile::encodeName(m_stagedPath);
    const QByteArray target = QFile::encodeName(m_finalPath);
    // A file that is replaced keeps who may read it.
    struct stat existing
    {
    };
    if (::stat(target.constData(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::chmod(staged.constData(), existing.st_mode & 07777);
    if (::rename(staged.constData(), target.constData()) != 0) {
        const int error = errno;
        SystemLog::log(QStringLiteral("Could not move a finished output file into place"));
        if (errorMessage)
            *errorMessage = errnoText(error);
        discard();
        return false;
    }
    m_stagedPath.clear();
    return true;
}

void GPSStagedOutputFile::discard()
{
    if (m_stagedPath.isEmpty())
        return;
    ::unlink(QFile::encodeName(m_stagedPath).constData());
    m_stagedPath.clear();
}
