#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <functional>
#include <optional>

// Writes right the NMEA sentences that GPSBabel itself writes broken, so that no waypoint is lost to
// a reader. GPSBabel's NMEA writer puts a waypoint's name into its $GPWPL sentence as the name is:
// a line break splits the sentence over two lines ("…,E,ab" and "cd*4C"), a "*" ends it early for a
// reader, and the name's characters beyond ASCII (written as Latin-1) enter the checksum sign
// extended ("*FFFFFFB7"), which no reader takes.
//
// A sentence is a line that starts with "$" and the lines after it that do not. It is mended only
// where its checksum is the one GPSBabel computes over exactly the bytes written (so the bytes are
// GPSBabel's, not a cut or a corruption): control characters (the line breaks among them) become one
// space, "*" and "$" a space, each character beyond ASCII its base letter (é: e) or "?"; then the
// checksum is computed again. Every other line is left as it is, for the output check to judge. A
// mended sentence is never longer than the bytes it replaces.
class GPSNMEASentenceRepair
{
public:
    // A longer sentence (with its continuation lines) is not one of GPSBabel's and is not mended.
    static constexpr qsizetype kMaximumSentence = 1024;

    // The sentence text (from "$" to the end of its checksum, line breaks within, no final line end)
    // written right; absent when it needs no mending or its checksum is not GPSBabel's of its bytes.
    static std::optional<QByteArray> repairSentence(QByteArrayView text);

    // Mends the file in place: read through readFd from its start, written through writeFd (the same
    // file, open for writing) from the first sentence that changes on, and cut to its new length.
    // The number of sentences mended, or absent (errno set) when a read or write failed. Reads and
    // writes in blocks; holds at most a block and one sentence in memory, and allocates nothing per
    // sentence that needs no mending. written, when given, sees every byte of the mended file in
    // order, in pieces (the output check takes them there, so the file is read once).
    static std::optional<qint64> repairFile(
        int readFd, int writeFd, const std::function<void(QByteArrayView bytes)> &written = {});
};
