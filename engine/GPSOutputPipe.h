#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QSocketNotifier;
class QTimer;

// The pipe a tool writes its output file into, copied by this process into the file it stands for.
// GPSBabel goes on when a write of its output fails (a full disk) and exits with status 0; through a
// pipe every write to the file is this process's own and is checked, and the copy counts every byte.
//
// The tool is given toolPath(), "/dev/fd/<n>" of the pipe's write end, which only the tool inherits
// (inheritedDescriptor(); the wrapper clears its close-on-exec flag in the child alone); once the
// tool has started, closeWriteEnd() lets go of this process's copy, so the pipe ends when the tool
// and its children have closed it. The copy runs on the event loop of the thread that opened the
// pipe, a bounded number of reads per turn, gathering what it reads into one block of 1 MiB that goes
// to the file in one write when full and at the end of the pipe (GPSBabel's NMEA writer makes a
// write per point: copied piece by piece, each would cost a wake-up and a write of its own). The pipe
// is enlarged to 1 MiB where the system allows, and after a turn that found it empty the copy rests a
// few milliseconds so that small writes gather in it. After a
// failed write nothing more is written: writeError() tells why, writeFailed() is emitted once, and the
// rest of the pipe is read and dropped (a tool may open the pipe for reading and writing, as GPSBabel
// does for NMEA, and would never see a closed read end), so the tool is never left blocked; its owner
// may stop it. finished() is emitted once, at the end of the pipe.
class GPSOutputPipe : public QObject
{
    Q_OBJECT
public:
    explicit GPSOutputPipe(QObject *parent = nullptr);
    ~GPSOutputPipe() override;

    // Makes the pipe and starts copying into destination (a descriptor open for writing, not
    // owned). False, with errno set, when no pipe can be made.
    bool open(int destination);
    int inheritedDescriptor() const { return m_writeEnd; }
    QString toolPath() const;
    void closeWriteEnd();
    // The tool has ended: what it wrote is in the pipe. Copies that and ends the copy, without
    // waiting for a child of the tool that may still hold the pipe open.
    void writerEnded();
    // Stops the copy; nothing more is written and finished() does not follow.
    void close();

    bool isFinished() const { return m_finished; }
    // The errno of the write that failed; absent while every write succeeded.
    std::optional<int> writeError() const { return m_writeError; }
    qint64 bytesCopied() const { return m_copied; }

signals:
    void writeFailed();
    void finished();

private:
    // Copies up to maxReads reads; false when the copy has ended.
    bool copy(int maxReads);
    void copyAvailable();
    // Writes the gathered block into the destination.
    void writeHeld();
    void finish();

    int m_readEnd = -1;
    int m_writeEnd = -1;
    int m_destination = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_rest = nullptr;
    std::unique_ptr<char[]> m_block;
    size_t m_held = 0; // bytes of m_block read and not yet written
    bool m_drained = false; // the last copy() found the pipe empty
    bool m_finished = false;
    std::optional<int> m_writeError;
    qint64 m_copied = 0;
};
