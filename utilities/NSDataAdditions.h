#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// Byte searches and decoding on data.

// A found range (location, length); location kQMRNotFound when nothing was found.
struct QMRRange
{
    uint64_t location;
    uint64_t length;
    bool operator==(const QMRRange &) const = default;
};
inline constexpr uint64_t kQMRNotFound = 0x7fffffffffffffffULL;

// Text encodings understood by stringValueWithEncoding (the platform's numbers).
inline constexpr int kQMRUTF8StringEncoding = 4;

// The first complete occurrence of pattern, with the pattern's length; not found otherwise. An empty
// pattern is found at 0.
QMRRange rangeOfData(const QByteArray &data, const QByteArray &pattern);
// The last complete occurrence; not found when data is shorter than pattern.
QMRRange rangeOfDataBackwardsSearch(const QByteArray &data, const QByteArray &pattern);
// The data decoded as UTF-8, or absent when the bytes are not valid UTF-8 (or another encoding is
// asked for).
std::optional<QString> stringValueWithEncoding(const QByteArray &data, int encoding);
// Places bytes before the data's own.
void prepend(QByteArray &data, const QByteArray &bytes);
