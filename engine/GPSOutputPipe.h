#pragma once

#include <QObject>
#include <QString>

#include <optional>

class QSocketNotifier;

// The pipe a tool writes its output file into, copied by this process into the file it stands for.
// GPSBabel goes on when a write of its output fails (a full disk) and exits with status 0; through a
// pipe every write to the file is this process's own and is checked, and the copy counts every byte.
//
// The tool is given toolPath(), "/dev/fd/<n>" of the pipe's write end, which only the tool inherits
// (inheritedDescriptor(); the wrapper clears its close-on-exec flag in the child alone); once the
// tool has started, closeWriteEnd() lets go of this process's copy, so the pipe ends when the tool
// and its children have closed it. The copy runs on the event loop of the thread that opened the
// pipe, a bounded number of reads per turn, with one read's worth of data in memory at a time. After a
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
    void finish();

    int m_readEnd = -1;
    int m_writeEnd = -1;
    int m_destination = -1;
    QSocketNotifier *m_notifier = nullptr;
    bool m_finished = false;
    std::optional<int> m_writeError;
    qint64 m_copied = 0;
};
