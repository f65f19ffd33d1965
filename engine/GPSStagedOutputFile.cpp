#include "engine/GPSStagedOutputFile.h"

#include "platform/SystemLog.h"
#include "utilities/QMRTemporary.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Room for the dot, the random part and the suffix within a name of 255 bytes.
constexpr qsizetype kMaxBaseBytes = 200;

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
    const std::optional<QString> created
        = qmr_createUniqueFile(info.path() + QStringLiteral("/.") + base + QLatin1Char('.'), m_mode);
    if (!created) {
        if (errorMessage)
            *errorMessage = errnoText(errno);
        return false;
    }
    m_stagedPath = *created;
    return true;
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
