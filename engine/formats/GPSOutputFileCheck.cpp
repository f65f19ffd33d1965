#include "engine/formats/GPSOutputFileCheck.h"

#include "platform/Localization.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QFileInfo>

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/statvfs.h>

namespace {

constexpr qint64 kTailBytes = 4096;
constexpr qint64 kScanBlock = 64 * 1024;

enum class Kind {
    Gpx,
    Kml,
    Nmea,
    Other,
};

Kind kindOf(const QString &outFormat)
{
    const QString name = outFormat.section(QLatin1Char(','), 0, 0).trimmed().toLower();
    if (name == QLatin1String("gpx"))
        return Kind::Gpx;
    if (name == QLatin1String("kml"))
        return Kind::Kml;
    if (name == QLatin1String("nmea"))
        return Kind::Nmea;
    return Kind::Other;
}

bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The file's last bytes, or null when they cannot be read.
QByteArray tailOf(QFile &file)
{
    const qint64 size = file.size();
    if (!file.seek(std::max<qint64>(0, size - kTailBytes)))
        return {};
    return file.read(kTailBytes);
}

bool tailIsComplete(Kind kind, const QByteArray &tail)
{
    if (kind == Kind::Nmea)
        return tail.endsWith('\n');
    if (kind == Kind::Other)
        return !tail.isEmpty();
    return GPSOutputFileCheck::endsWithRootClose(tail, kind == Kind::Gpx ? "gpx" : "kml");
}

// Whether a point starts at offset in text; false when text ends too early to tell.
bool pointAt(Kind kind, const QByteArray &text, qsizetype offset)
{
    const QByteArrayView rest = QByteArrayView(text).sliced(offset);
    switch (kind) {
    case Kind::Gpx: {
        static constexpr std::array<QByteArrayView, 3> kElements {"<wpt", "<trkpt", "<rtept"};
        for (QByteArrayView element : kElements) {
            if (rest.size() > element.size() && rest.startsWith(element)) {
                const char next = rest.at(element.size());
                if (isXmlSpace(next) || next == '>' || next == '/')
                    return true;
            }
        }
        return false;
    }
    case Kind::Kml:
        return rest.startsWith("<coordinates>") || rest.startsWith("<gx:coord>");
    case Kind::Nmea:
        // A sentence starts a line with "$" and a talker and sentence name.
        return (offset == 0 || text.at(offset - 1) == '\n') && rest.size() > 6 && rest.at(0) == '$';
    case Kind::Other:
        return true;
    }
    return false;
}

// Scans from the start in blocks, keeping the end of each block for a mark split between two.
bool holdsPoint(Kind kind, QFile &file)
{
    if (kind == Kind::Other)
        return file.size() > 0;
    if (!file.seek(0))
        return false;
    constexpr qsizetype kCarry = 16;
    const char lead = kind == Kind::Nmea ? '$' : '<';
    QByteArray text;
    bool atStart = true;
    while (true) {
        const QByteArray block = file.read(kScanBlock);
        if (block.isEmpty())
            break;
        text += block;
        // At the very start, an NMEA sentence needs no line end before it.
        if (atStart && kind == Kind::Nmea)
            text.prepend('\n');
        for (qsizetype i = text.indexOf(lead); i >= 0; i = text.indexOf(lead, i + 1)) {
            if (pointAt(kind, text, i))
                return true;
        }
        atStart = false;
        text = text.right(kCarry);
    }
    // The last few bytes: a mark that ends the file exactly.
    text.append(' ');
    for (qsizetype i = text.indexOf(lead); i >= 0; i = text.indexOf(lead, i + 1)) {
        if (pointAt(kind, text, i))
            return true;
    }
    return false;
}

// Why the folder's file system may have refused a write, or null.
QString fileSystemReason(const QString &path)
{
    struct statvfs fs
    {
    };
    // The file's own file system where the file is there: an unnamed file is reached through
    // /proc, whose folders say nothing of the disk.
    if (::statvfs(QFile::encodeName(path).constData(), &fs) != 0
        && ::statvfs(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &fs) != 0)
        return {};
    if (fs.f_flag & ST_RDONLY)
        return QString::fromLocal8Bit(std::strerror(EROFS));
    if (fs.f_bavail == 0 || (fs.f_files > 0 && fs.f_favail == 0))
        return QString::fromLocal8Bit(std::strerror(ENOSPC));
    return {};
}

} // namespace

GPSOutputFileCheck::Result GPSOutputFileCheck::check(const QString &path, const QString &outFormat)
{
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return Result::Incomplete;
    const Kind kind = kindOf(outFormat);
    // An NMEA file without sentences is empty: that is no data, not a cut-off file.
    if (kind == Kind::Nmea && file.size() == 0)
        return Result::NoPoints;
    if (!tailIsComplete(kind, tailOf(file)))
        return Result::Incomplete;
    return holdsPoint(kind, file) ? Result::Complete : Result::NoPoints;
}

QString GPSOutputFileCheck::failureMessage(const QString &path, const QString &outFormat)
{
    switch (check(path, outFormat)) {
    case Result::Complete:
        return {};
    case Result::NoPoints:
        // A full disk leaves an NMEA file empty, as no data does.
        if (kindOf(outFormat) == Kind::Nmea && QFileInfo(path).size() == 0) {
            if (const QString reason = fileSystemReason(path); !reason.isEmpty())
                return incompleteText() + QLatin1Char(' ') + reason + QLatin1Char('.');
        }
        return noPointsText();
    case Result::Incomplete:
        break;
    }
    if (const QString reason = fileSystemReason(path); !reason.isEmpty())
        return incompleteText() + QLatin1Char(' ') + reason + QLatin1Char('.');
    return incompleteText();
}

bool GPSOutputFileCheck::endsWithRootClose(QByteArrayView tail, QByteArrayView rootName)
{
    qsizetype end = tail.size();
    while (end > 0 && isXmlSpace(tail.at(end - 1)))
        --end;
    const QByteArrayView text = tail.first(end);
    const qsizetype open = text.lastIndexOf("</");
    if (open < 0 || !text.endsWith('>'))
        return false;
    const QByteArrayView name = text.sliced(open + 2, text.size() - open - 3);
    const qsizetype colon = name.indexOf(':');
    return (colon < 0 ? name : name.sliced(colon + 1)) == rootName;
}

QString GPSOutputFileCheck::noPointsText()
{
    return Localization::localizedString(QStringLiteral("No GPS data was found in the input files."));
}

QString GPSOutputFileCheck::incompleteText()
{
    return Localization::localizedString(QStringLiteral("The output file could not be written completely."));
}
