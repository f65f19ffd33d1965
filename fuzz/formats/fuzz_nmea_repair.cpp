// The mending of GPSBabel's NMEA sentences on arbitrary file contents: a mended sentence is a whole
// sentence and never longer than what it replaces, the mended file is never longer than the file, and
// a file without a mendable sentence stays as it was. The bytes the mending hands on are the mended
// file, and the output check fed with them as they come judges it as the check of the file does.
//
// Longest input: 8192 bytes (a few sentences, broken ones among them).

#include "engine/formats/GPSNMEASentenceRepair.h"
#include "engine/formats/GPSOutputFileCheck.h"
#include "fuzz/support/FuzzSupport.h"

#include <QFile>

#include <functional>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool isWholeSentence(const QByteArray &line)
{
    if (line.size() < 4 || line.at(0) != '$' || line.at(line.size() - 3) != '*')
        return false;
    unsigned sum = 0;
    for (qsizetype i = 1; i < line.size() - 3; ++i) {
        const auto c = static_cast<unsigned char>(line.at(i));
        if (c < 0x20 || c > 0x7e || c == '*' || c == '$')
            return false;
        sum ^= c;
    }
    bool ok = false;
    return line.last(2).toUInt(&ok, 16) == sum && ok;
}

// Mends the file; the number of sentences mended. written gets what the mending hands on.
qint64 mend(const QString &path, const std::function<void(QByteArrayView)> &written = {})
{
    const int readFd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    const int writeFd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    fuzz::check(readFd >= 0 && writeFd >= 0, "the scratch file opens");
    const std::optional<qint64> mended = GPSNMEASentenceRepair::repairFile(readFd, writeFd, written);
    ::close(readFd);
    ::close(writeFd);
    fuzz::check(mended.has_value() && *mended >= 0, "a readable file is mended");
    return *mended;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    if (const auto sentence = GPSNMEASentenceRepair::repairSentence(input)) {
        fuzz::check(sentence->size() <= input.size(), "a mended sentence is not longer");
        fuzz::check(isWholeSentence(*sentence), "a mended sentence is whole");
        fuzz::check(!GPSNMEASentenceRepair::repairSentence(*sentence), "a mended sentence needs no more");
    }

    const QString path = fuzz::scratchFolder("fuzz_nmea_repair") + QStringLiteral("/out.nmea");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(input);
    file.close();
    QByteArray handedOn;
    GPSOutputFileCheck::NmeaScan scan;
    const qint64 mended = mend(path, [&](QByteArrayView bytes) {
        handedOn.append(bytes);
        scan.add(bytes);
    });
    const QByteArray once = contents(path);
    fuzz::check(handedOn == once, "the bytes handed on are the mended file");
    fuzz::check(scan.result() == GPSOutputFileCheck::check(path, QStringLiteral("nmea")),
        "the check in the mending's pass judges as the check of the file");
    fuzz::check(once.size() <= input.size(), "the mended file is not longer");
    if (mended == 0)
        fuzz::check(once == input, "a file without a mended sentence stays as it was");
    mend(path);
    fuzz::check(contents(path).size() <= once.size(), "mending again does not lengthen the file");
    return 0;
}
