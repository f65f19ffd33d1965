/*
 * Byte-array helpers: forward and backward pattern search giving a location and length, strict
 * UTF-8 decoding, and prepending.
 */
#include "utilities/NSDataAdditions.h"

#include <QStringDecoder>

#include <cstring>

QMRRange rangeOfData(const QByteArray &data, const QByteArray &pattern)
{
    const auto length = static_cast<uint64_t>(pattern.size());
    // An empty pattern is found at 0 with length 0, even in empty data.
    if (pattern.isEmpty())
        return {0, 0};
    // When nothing is found, the range still carries the pattern's length, e.g. {kQMRNotFound, 3}.
    if (data.size() < pattern.size())
        return {kQMRNotFound, length};
    const qsizetype index = data.indexOf(pattern);
    return {index < 0 ? kQMRNotFound : static_cast<uint64_t>(index), length};
}

QMRRange rangeOfDataBackwardsSearch(const QByteArray &data, const QByteArray &pattern)
{
    const auto length = static_cast<uint64_t>(pattern.size());
    if (data.size() < pattern.size())
        return {kQMRNotFound, length};
    // The size is checked first, so an empty pattern matches at the end: 5 for five bytes.
    if (pattern.isEmpty())
        return {static_cast<uint64_t>(data.size()), 0};
    const qsizetype index = data.lastIndexOf(pattern);
    return {index < 0 ? kQMRNotFound : static_cast<uint64_t>(index), length};
}

std::optional<QString> stringValueWithEncoding(const QByteArray &data, int encoding)
{
    if (encoding != kQMRUTF8StringEncoding)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(data);
    // Stateless decoding flags malformed bytes as an error, so bad input gives nullopt.
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

void prepend(QByteArray &data, const QByteArray &bytes)
{
    data.prepend(bytes);
}
