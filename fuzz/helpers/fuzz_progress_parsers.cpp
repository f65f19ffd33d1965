// The progress parsers of GPSBabel and of the logger tools on arbitrary tool output. The first byte
// picks the helper (and whether the bytes are read as UTF-8 or Latin-1); the rest is split into the
// pieces the tool would write at 0xFF bytes. Even pieces go to the tool's output, odd ones to its
// error stream. Every progress must be a fraction, the error text must be what the tool said, and a
// failed run must report it.
//
// Longest input: 1024 bytes (a few pieces of tool output).

#include "engine/GPSConversionHelperDelegate.h"
#include "engine/GPSHelperDelegate.h"
#include "engine/helpers/GPSBabelConversionHelper.h"
#include "engine/helpers/GPSBabelHelper.h"
#include "engine/helpers/GPSRoyaltekHelper.h"
#include "engine/helpers/GPSiGotUHelper.h"
#include "engine/helpers/GPSiTrackUHelper.h"
#include "fuzz/support/FuzzSupport.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

struct Recorder : GPSHelperDelegate, GPSConversionHelperDelegate
{
    QList<double> progress;
    int results = 0;
    bool failed = false;
    std::optional<QString> failure;

    void gpsHelperProgress(GPSHelper *, double value) override { progress.append(value); }
    void gpsHelperDidDownload(GPSHelper *, const QString &) override { ++results; }
    void gpsHelperDidFail(GPSHelper *, const std::optional<QString> &message) override
    {
        ++results;
        failed = true;
        failure = message;
    }
    void gpsConversionHelperProgress(GPSConversionHelper *, double value) override { progress.append(value); }
    void gpsConversionHelperDidOutput(GPSConversionHelper *, const QString &) override { ++results; }
    void gpsConversionHelperDidFail(GPSConversionHelper *, const std::optional<QString> &message) override
    {
        ++results;
        failed = true;
        failure = message;
    }
};

// The number a text starts with (white space, a sign, decimal digits), its magnitude saturated at
// limit; absent without digits.
std::optional<qint64> leadingNumber(const QString &text, qint64 limit)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == QLatin1Char('-') || text.at(i) == QLatin1Char('+')))
        negative = text.at(i++) == QLatin1Char('-');
    qint64 magnitude = 0;
    bool digits = false;
    for (; i < text.size() && text.at(i).unicode() >= '0' && text.at(i).unicode() <= '9'; ++i) {
        digits = true;
        const int digit = text.at(i).unicode() - '0';
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    if (!digits)
        return std::nullopt;
    return negative ? -magnitude : magnitude;
}

bool isFraction(double value)
{
    return std::isfinite(value) && value >= 0.0 && value <= 1.0;
}

void checkFailureReport(const Recorder &recorder, const std::optional<QString> &errorText)
{
    fuzz::check(recorder.results == 1 && recorder.failed, "a failed run reports one failure");
    fuzz::check(recorder.failure == errorText, "the failure is what the tool said");
}

void babelDownload(const QStringList &pieces)
{
    Recorder recorder;
    GPSBabelHelper helper;
    helper.setDelegate(&recorder);
    std::optional<QString> errorText;
    QString pending;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QString &piece = pieces.at(i);
        const qsizetype before = recorder.progress.size();
        if (i % 2 == 0) {
            helper.processAppendOutput(nullptr, piece);
            // The output's records are read as a conversion's are (babelConversion checks that reader).
            const auto expected = GPSBabelCommand::progressFromOutput(pending, piece);
            fuzz::check(recorder.progress.size() == before + (expected ? 1 : 0), "each record's progress is reported");
            if (expected)
                fuzz::check(recorder.progress.last() == *expected, "the output's progress is its last record's");
        } else {
            helper.processAppendError(nullptr, piece);
            QString rest;
            const auto progress = GPSBabelHelper::progressFromError(piece, &rest);
            if (progress) {
                fuzz::check(piece.contains(QStringLiteral("\bReading")) && piece.contains(QLatin1Char('%')),
                    "error progress comes from a reading line");
                // What came around the progress items is the tool's text too.
                if (!rest.trimmed().isEmpty())
                    errorText = errorText.value_or(QString()) + rest;
            } else {
                errorText = errorText.value_or(QString()) + piece;
            }
        }
        for (qsizetype p = before; p < recorder.progress.size(); ++p)
            fuzz::check(isFraction(recorder.progress.at(p)), "progress is a fraction");
    }
    helper.processFinishedWithTerminationStatus(nullptr, 1);
    checkFailureReport(recorder, errorText);
}

void babelConversion(const QStringList &pieces)
{
    Recorder recorder;
    GPSBabelConversionHelper helper;
    helper.setDelegate(&recorder);
    QString stream;
    std::optional<double> last;
    for (const QString &piece : pieces) {
        helper.processAppendOutput(nullptr, piece);
        stream += piece;
    }
    for (const double value : recorder.progress)
        fuzz::check(isFraction(value), "progress is a fraction");

    // The bar only moves forward: each progress reported is above the one before.
    for (qsizetype i = 1; i < recorder.progress.size(); ++i)
        fuzz::check(recorder.progress.at(i) > recorder.progress.at(i - 1), "progress only grows");

    // Records that fit the carried piece: however the output was split, the last record with a
    // number is read, so the progress ends at least at its value, and there is progress exactly
    // when some record has a number.
    bool shortRecords = true;
    for (const QString &record : stream.split(QRegularExpression(QStringLiteral("[\r\n]"))))
        shortRecords = shortRecords && record.size() <= 256;
    QString pending;
    const auto whole = GPSBabelCommand::progressFromOutput(pending, stream);
    fuzz::check(pending.size() <= 256, "the carried record stays short");
    if (shortRecords) {
        last = recorder.progress.isEmpty() ? std::nullopt : std::optional<double>(recorder.progress.last());
        fuzz::check(last.has_value() == whole.has_value(), "progress is reported however the output was split");
        fuzz::check(!whole || *last >= *whole, "the progress ends at least at the last record's value");
    }
    helper.processFinishedWithTerminationStatus(nullptr, 1);
    fuzz::check(recorder.results == 1 && recorder.failed && !recorder.failure, "a failed run reports one failure");
}

void scriptDownload(GPSScriptHelper &helper, const QStringList &pieces, bool progressOnOutput,
    const std::optional<QString> &ignoredPiece)
{
    Recorder recorder;
    helper.setDelegate(&recorder);
    std::optional<QString> errorText;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QString &piece = pieces.at(i);
        if (i % 2 == 0) {
            const qsizetype before = recorder.progress.size();
            helper.processAppendOutput(nullptr, piece);
            if (progressOnOutput) {
                fuzz::check(recorder.progress.size() == before + 1, "each output piece reports progress");
                const qint64 number = leadingNumber(piece, std::numeric_limits<int>::max()).value_or(0);
                fuzz::check(recorder.progress.last() == std::clamp(double(number) / 100.0, 0.0, 1.0),
                    "progress is the leading percentage");
            } else {
                fuzz::check(recorder.progress.size() == before, "output is no progress");
            }
        } else {
            helper.processAppendError(nullptr, piece);
            if (piece != ignoredPiece)
                errorText = errorText.value_or(QString()) + piece;
        }
    }
    fuzz::check(helper.errorMessage() == errorText, "the error text is what the tool said");
    helper.processFinishedWithTerminationStatus(nullptr, 1);
    checkFailureReport(recorder, errorText);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t selector = data[0];
    QStringList pieces;
    for (const QByteArray &bytes : fuzz::bytes(data + 1, size - 1).split('\xff'))
        pieces.append((selector & 0x80) ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes));

    switch ((selector & 0x7f) % 5) {
    case 0:
        babelDownload(pieces);
        break;
    case 1:
        babelConversion(pieces);
        break;
    case 2: {
        GPSRoyaltekHelper helper;
        scriptDownload(helper, pieces, true, std::nullopt);
        break;
    }
    case 3: {
        GPSiGotUHelper helper;
        scriptDownload(helper, pieces, false, QStringLiteral("Downloading tracks...\n"));
        break;
    }
    default: {
        GPSiTrackUHelper helper;
        scriptDownload(helper, pieces, false, std::nullopt);
        break;
    }
    }
    return 0;
}
