/*
 * Mends the NMEA sentences that GPSBabel writes broken. repairSentence() accepts a sentence only
 * when its stated checksum equals GPSBabel's sign-extended one over the body; it then rebuilds the
 * body in ASCII and appends a fresh two-digit checksum. repairFile() reads the file in 64 KiB
 * blocks at explicit offsets and splits them at "\n". It gathers each "$" line with its
 * continuation lines and passes them to repairSentence(). Until the first mended sentence, bytes
 * are only counted; afterwards they are buffered and written back behind the read position, and
 * the file is finally cut to its new length.
 */
#include "engine/formats/GPSNMEASentenceRepair.h"

#include <QChar>
#include <QString>
#include <QStringDecoder>

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace {

constexpr qsizetype kBlock = 64 * 1024;

// Whether stated is GPSBabel's checksum of the bytes as it prints it: the exclusive or of the bytes
// taken as signed characters, "%02X" (so eight digits when an odd number of them lies beyond ASCII).
// Case is not told apart.
bool isBabelChecksum(QByteArrayView body, QByteArrayView stated)
{
    // Bytes beyond ASCII are negative as signed characters. A single 0xB7 byte leaves sum at
    // 0xFFFFFFB7, which is printed with eight digits, while an even number of such bytes cancels
    // the sign bits and gives two digits.
    int sum = 0;
    for (const char c : body)
        sum ^= static_cast<signed char>(c);
    const auto value = static_cast<unsigned>(sum);
    const qsizetype digits = value > 0xff ? 8 : 2;
    if (stated.size() != digits)
        return false;
    for (qsizetype i = 0; i < digits; ++i) {
        const unsigned digit = (value >> (4 * (digits - 1 - i))) & 0xf;
        const char expected = "0123456789ABCDEF"[digit];
        const char c = stated.at(i);
        // For hex letters, expected - 'A' + 'a' is the lowercase form; digits must match exactly.
        if (c != expected && !(expected >= 'A' && c == expected - 'A' + 'a'))
            return false;
    }
    return true;
}

QByteArray checksum(QByteArrayView body)
{
    unsigned sum = 0;
    for (const char c : body)
        sum ^= static_cast<unsigned char>(c);
    // The mended body is pure ASCII, so the sum stays below 0x80 and always fills exactly two
    // digits.
    return QByteArray::number(sum, 16).toUpper().rightJustified(2, '0');
}

bool isPlainField(QByteArrayView body)
{
    for (const char c : body) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e || c == '*' || c == '$')
            return false;
    }
    return true;
}

// The ASCII letter that stands for a character beyond ASCII: its base letter, or "?".
char asciiFor(char32_t c)
{
    // NFD splits é into e plus a combining accent, and the leading ASCII letter is used; letters
    // with no decomposition fall through to the table below.
    const QString decomposed = QString::fromUcs4(&c, 1).normalized(QString::NormalizationForm_D);
    if (!decomposed.isEmpty() && decomposed.at(0).unicode() < 0x80 && decomposed.at(0).isLetterOrNumber())
        return static_cast<char>(decomposed.at(0).unicode());
    switch (c) {
    case U'ß':
        return 's';
    case U'æ':
    case U'Æ':
        return c == U'æ' ? 'a' : 'A';
    case U'ø':
        return 'o';
    case U'Ø':
        return 'O';
    case U'ð':
    case U'đ':
        return 'd';
    case U'Ð':
    case U'Đ':
        return 'D';
    case U'ł':
        return 'l';
    case U'Ł':
        return 'L';
    case U'þ':
        return 't';
    case U'Þ':
        return 'T';
    default:
        return '?';
    }
}

} // namespace

std::optional<QByteArray> GPSNMEASentenceRepair::repairSentence(QByteArrayView text)
{
    if (text.size() < 4 || text.size() > kMaximumSentence || text.front() != '$')
        return std::nullopt;
    // The last "*" starts the checksum, so a "*" inside a name stays in the body and is replaced.
    const qsizetype star = text.lastIndexOf('*');
    if (star < 1)
        return std::nullopt;
    const QByteArrayView body = text.sliced(1, star - 1);
    const QByteArrayView stated = text.sliced(star + 1);
    if (!isBabelChecksum(body, stated))
        return std::nullopt;
    // Two digits over printable ASCII without "*" or "$" already make a whole sentence, so nothing
    // needs mending.
    if (stated.size() == 2 && isPlainField(body))
        return std::nullopt;

    // GPSBabel writes Latin-1; should a name come as UTF-8, each of its characters is one.
    QStringDecoder utf8(QStringConverter::Utf8);
    // Decoding is done per code point, so a UTF-8 "é" of two bytes becomes one "e"; invalid UTF-8
    // is read as Latin-1, one byte per character.
    QString characters = utf8(body);
    if (utf8.hasError())
        characters = QString::fromLatin1(body);
    QByteArray mended;
    mended.reserve(body.size());
    // A run of controls such as the "\r\n" between split lines collapses to one space.
    bool afterControl = false;
    for (const char32_t c : characters.toUcs4()) {
        const bool control = c < 0x20 || (c >= 0x7f && c < 0xa0);
        if (control) {
            if (!afterControl)
                mended += ' ';
            afterControl = true;
            continue;
        }
        afterControl = false;
        if (c == U'*' || c == U'$')
            mended += ' ';
        else if (c < 0x80)
            mended += static_cast<char>(c);
        else
            mended += asciiFor(c);
    }
    // Every code point took at least one input byte and yields at most one output byte, and the
    // new checksum has two digits, so the result never outgrows the text.
    return '$' + mended + '*' + checksum(mended);
}

std::optional<qint64> GPSNMEASentenceRepair::repairFile(
    int readFd, int writeFd, const std::function<void(QByteArrayView bytes)> &written)
{
    off_t readPosition = 0;
    off_t writePosition = 0; // where the next byte of the mended file goes
    bool changed = false; // a sentence before changed: every byte from writePosition on is written
    qint64 mendedSentences = 0;
    QByteArray out; // bytes for writePosition once changed
    // Emptied with resize(0), which keeps their room: no allocation per sentence.
    QByteArray sentence; // the lines of the sentence read last, with their line ends
    QByteArray line; // the line that the last block left open
    sentence.reserve(kMaximumSentence + 2);
    line.reserve(kMaximumSentence + 2);
    out.reserve(kBlock + kMaximumSentence + 2);
    bool overlongLine = false; // the open line grew beyond any sentence: passed on as it comes

    // Before any change, passed bytes already lie where they belong, so only writePosition moves;
    // afterwards they must be rewritten at their shifted place.
    const auto pass = [&](QByteArrayView bytes) {
        if (written)
            written(bytes);
        if (changed)
            out += bytes;
        else
            writePosition += bytes.size();
    };
    const auto finishSentence = [&] {
        if (sentence.isEmpty())
            return;
        // One final "\r\n" or "\n" is kept out of the repair and appended again unchanged.
        qsizetype end = sentence.size();
        if (sentence.endsWith("\r\n"))
            end -= 2;
        else if (sentence.endsWith('\n'))
            end -= 1;
        if (const auto mended = repairSentence(QByteArrayView(sentence).first(end))) {
            ++mendedSentences;
            changed = true;
            const qsizetype from = out.size();
            out += *mended;
            out += QByteArrayView(sentence).sliced(end);
            if (written)
                written(QByteArrayView(out).sliced(from));
        } else {
            pass(sentence);
        }
        sentence.resize(0);
    };
    // A line without "$" continues the pending sentence only while the whole stays within
    // kMaximumSentence plus a line end; otherwise the sentence is closed and the line is passed on
    // unchanged.
    const auto takeLine = [&](QByteArrayView text) {
        if (text.startsWith('$')) {
            finishSentence();
            sentence.append(text);
        } else if (!sentence.isEmpty() && sentence.size() + text.size() <= kMaximumSentence + 2) {
            sentence += text;
        } else {
            finishSentence();
            pass(text);
        }
    };
    const auto writeOut = [&] {
        for (qsizetype done = 0; done < out.size();) {
            // Partial writes are continued and EINTR is retried; a write of zero bytes is reported
            // as EIO, so errno is always set on failure.
            const ssize_t n = ::pwrite(writeFd, out.constData() + done, size_t(out.size() - done), writePosition);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    errno = EIO;
                return false;
            }
            done += n;
            writePosition += n;
        }
        out.resize(0);
        return true;
    };

    const std::unique_ptr<char[]> block(new char[kBlock]);
    for (;;) {
        // Reading at explicit offsets keeps the two descriptors from sharing a seek position.
        const ssize_t n = ::pread(readFd, block.get(), kBlock, readPosition);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        readPosition += n;
        const QByteArrayView bytes(block.get(), n);
        qsizetype start = 0;
        for (qsizetype end = bytes.indexOf('\n'); end >= 0; end = bytes.indexOf('\n', start)) {
            const QByteArrayView piece = bytes.sliced(start, end + 1 - start);
            // The remainder of a line that grew too long is passed unchanged up to its "\n", which
            // ends the overlong state.
            if (overlongLine) {
                pass(piece);
                overlongLine = false;
            } else if (line.isEmpty()) {
                takeLine(piece);
            } else {
                line += piece;
                takeLine(line);
                line.resize(0);
            }
            start = end + 1;
        }
        const QByteArrayView rest = bytes.sliced(start);
        if (overlongLine) {
            pass(rest);
        } else {
            line += rest;
            // Past any sentence size, the open line is flushed so memory stays bounded; its later
            // bytes are passed as they come.
            if (line.size() > kMaximumSentence + 2) {
                finishSentence();
                pass(line);
                line.resize(0);
                overlongLine = true;
            }
        }
        // Flushing after each block keeps out at most a block plus one sentence.
        if (changed && !writeOut())
            return std::nullopt;
    }
    // A last line without "\n" is still judged.
    if (!line.isEmpty())
        takeLine(line);
    finishSentence();
    // The mended file may be shorter, so the tail left from the old content is cut off; when
    // nothing changed, the file is not written at all.
    if (changed && (!writeOut() || ::ftruncate(writeFd, writePosition) != 0))
        return std::nullopt;
    return mendedSentences;
}
