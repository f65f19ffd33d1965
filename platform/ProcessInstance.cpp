#include "platform/ProcessInstance.h"

#include <QFile>
#include <QRegularExpression>

#include <unistd.h>

namespace {

// The first eight hex digits of the kernel's boot id; empty where /proc does not tell.
QString bootToken()
{
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QString id = QString::fromLatin1(file.read(64)).trimmed().remove(QLatin1Char('-')).toLower();
    return id.size() >= 8 ? id.left(8) : QString();
}

// The start time of process pid (clock ticks after boot, the 22nd field of its stat line); empty
// when no such process runs.
QString startTime(const QString &pid)
{
    QFile file(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray text = file.read(4096);
    // The name in parentheses may hold blanks; the fields after it are counted from the state (3rd).
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return QString();
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    return fields.size() > 19 ? QString::fromLatin1(fields.at(19)) : QString();
}

const QRegularExpression &tokenPattern()
{
    static const QRegularExpression pattern(QStringLiteral("\\A([0-9a-f]{8})-([1-9][0-9]{0,9})-([0-9]{1,20})\\z"));
    return pattern;
}

} // namespace

const QString &ProcessInstance::currentToken()
{
    static const QString token = [] {
        const QString pid = QString::number(::getpid());
        QString boot = bootToken();
        if (boot.isEmpty())
            boot = QStringLiteral("00000000");
        QString start = startTime(pid);
        if (start.isEmpty())
            start = QStringLiteral("0");
        return boot + QLatin1Char('-') + pid + QLatin1Char('-') + start;
    }();
    return token;
}

bool ProcessInstance::isToken(const QString &token)
{
    return tokenPattern().match(token).hasMatch();
}

bool ProcessInstance::isRunning(const QString &token)
{
    const QRegularExpressionMatch match = tokenPattern().match(token);
    if (!match.hasMatch())
        return false;
    if (token == currentToken())
        return true;
    // Without a boot id nothing tells a later boot from this one: count the instance as running.
    const QString boot = bootToken();
    if (boot.isEmpty())
        return true;
    if (match.captured(1) != boot)
        return false;
    return startTime(match.captured(2)) == match.captured(3);
}
