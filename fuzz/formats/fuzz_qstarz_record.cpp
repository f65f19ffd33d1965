// The record decoder and the content test of Qstarz logs on arbitrary bytes.
//
// Longest input: 4096 bytes (up to 16 records and the content test's 640 bytes).

#include "engine/formats/GPSQstarzPointDecoder.h"
#include "engine/formats/GPSQstarzRecord.h"
#include "fuzz/support/FuzzSupport.h"

#include <QFile>

#include <cmath>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto *bytes = reinterpret_cast<const char *>(data);
    constexpr size_t recordSize = GPSQstarzRecord::kSize;
    for (size_t offset = 0; offset + recordSize <= size && offset < recordSize * 16; offset += recordSize) {
        QString message;
        const MVTGPSPoint point = GPSQstarzPointDecoder::readPoint(bytes + offset, &message);
        // A sound record is on the globe; a bad one says why.
        fuzz::check(point.status() != 0 || (std::fabs(point.latitude()) <= 90 && std::fabs(point.longitude()) <= 180),
            "a record read as sound lies beyond the globe");
        fuzz::check(point.status() == 0 || !message.isEmpty(), "a record read as bad gave no reason");
    }
    GPSQstarzPointDecoder::readPoint(QByteArray(bytes, static_cast<qsizetype>(std::min<size_t>(size, 100))));
    const bool fromData
        = GPSQstarzPointDecoder::isDataSupported(bytes, static_cast<qint64>(std::min<size_t>(size, recordSize * 10)));

    static const QString path = fuzz::scratchFolder("fuzz_qstarz_record") + QStringLiteral("/input.bin");
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(bytes, static_cast<qint64>(size));
        file.close();
        fuzz::check(GPSQstarzPointDecoder::isFileSupported(path) == fromData,
            "the content test of the file and of its bytes disagree");
    }
    return 0;
}
