/*
 * Collects bytes in a string through reserve()/commit() pairs. Once a commit leaves more than
 * kSpillLimit bytes in memory, it appends them all to a temporary file, created on first need, and
 * empties memory. drain() then replays the file from its start, followed by whatever is still in
 * memory, so the byte order is kept. discard() drops both.
 */
#include "engine/formats/MVTGPXHeldWaypoints.h"

#include "utilities/QMRTemporary.h"

#include <algorithm>

char *MVTGPXHeldWaypoints::reserve(size_t n)
{
    // The returned pointer stays valid only until the next reserve(), since resize() may move the
    // string's storage.
    const size_t old = m_held.size();
    m_held.resize(old + n);
    return m_held.data() + old;
}

bool MVTGPXHeldWaypoints::commit(char *end, QString *error)
{
    m_held.resize(static_cast<size_t>(end - m_held.data()));
    if (m_held.size() > kSpillLimit)
        return spill(error);
    return true;
}

bool MVTGPXHeldWaypoints::spill(QString *error)
{
    if (!m_spill) {
        m_spill = qmr_temporaryFile(QStringLiteral("gpx-waypoints"), nullptr, true, true);
        if (!m_spill) {
            *error = QStringLiteral("No temporary file for the waypoints");
            m_held.clear();
            return false;
        }
    }
    bool written = true;
    if (m_spill->write(m_held.data(), static_cast<qint64>(m_held.size())) != static_cast<qint64>(m_held.size())) {
        *error = m_spill->errorString();
        written = false;
    }
    // Memory is emptied whether or not the write succeeded, so a failed spill loses those bytes.
    m_held.clear();
    return written;
}

void MVTGPXHeldWaypoints::drain(size_t pieceSize, const std::function<void(const char *, size_t)> &write,
    const std::function<void(const QString &)> &failed)
{
    // Spilling what is still in memory first puts the whole held content in the file, in order.
    if (m_spill) {
        QString error;
        if (!spill(&error))
            failed(error);
        if (m_spill && m_spill->seek(0)) {
            std::unique_ptr<char[]> chunk(new char[pieceSize]);
            qint64 n;
            while ((n = m_spill->read(chunk.get(), static_cast<qint64>(pieceSize))) > 0)
                write(chunk.get(), static_cast<size_t>(n));
            if (n < 0)
                failed(m_spill->errorString());
        }
        m_spill.reset();
    }
    for (size_t offset = 0; offset < m_held.size(); offset += pieceSize)
        write(m_held.data() + offset, std::min(pieceSize, m_held.size() - offset));
    m_held.clear();
    m_held.shrink_to_fit();
}

void MVTGPXHeldWaypoints::discard()
{
    m_spill.reset();
    m_held.clear();
    m_held.shrink_to_fit();
}
