#pragma once

#include <QFile>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// The waypoints that arrive while a GPX track is open, held until the track closes so that they
// follow it: in memory up to kSpillLimit bytes, beyond that spilled to a private temporary file.
// Used by one thread at a time.
class MVTGPXHeldWaypoints
{
public:
    // Held bytes beyond which they go to the spill file.
    static constexpr size_t kSpillLimit = size_t(4) << 20;

    // Room for n more bytes at the end of the held ones; commit() says where they end.
    char *reserve(size_t n);
    // Ends the held bytes at end (inside the last reserve()'s room), spilling them when over the
    // limit. False, with the reason, when the spill failed: the bytes in memory are then dropped.
    bool commit(char *end, QString *error);
    // Hands every held byte to write, in order and in pieces of at most pieceSize bytes, then holds
    // nothing; failed is told each reason the spill could not be written or read back, as it happens.
    void drain(size_t pieceSize, const std::function<void(const char *, size_t)> &write,
        const std::function<void(const QString &)> &failed);
    // Forgets the held bytes and removes the spill file.
    void discard();

private:
    bool spill(QString *error);

    std::string m_held;
    std::unique_ptr<QFile> m_spill; // the overflow
};
