#pragma once

#include <QString>
#include <QVariant>

#include <initializer_list>

// Fills the placeholders of a message written with printf-style conversions, in order:
// %@ (any value as text), %d %i %ld %lld %u %lu %llu %x %X (integers), %f %g %e with an optional
// precision (reals), %s, and the positional forms %1$@, %2$ld ... ; "%%" is a percent sign. Values are
// formatted without the locale. A placeholder without a value is left out; the text of a value is
// never read as a format, so a value may hold '%' freely.
QString stringWithFormat(const QString &format, std::initializer_list<QVariant> arguments);
QString stringWithFormat(const QString &format, const QVariantList &arguments);

// A size in bytes as people read it: in MiB from 1 MiB on ("512 MiB", "1.5 MiB"), in KiB from 1 KiB
// on, else in bytes; at most one decimal, without the locale.
QString byteSizeText(qint64 bytes);
