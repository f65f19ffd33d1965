#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

#include <sys/types.h>

// How far a running tool has read its input files, seen from outside: the kernel shows the files a
// process holds open (/proc/<pid>/fd) and the position of each (/proc/<pid>/fdinfo/<fd>). For a tool
// that prints no progress while it reads, such as GPSBabel reading GPX, this is the only measure.
//
// The tool is taken to read the files in the order given, one after the other: the files before the
// one it holds open count as read, and once it has let go of the last one everything counts as read.
// The fraction never goes back. Files are matched by device and inode, so links and relative names
// do not matter. Used on one thread.
class GPSToolInputProgress
{
public:
    // Measures the files now; files that cannot be measured count as empty.
    explicit GPSToolInputProgress(const QStringList &inputFiles);

    // The fraction (0..1) of the input that process pid has read so far; none until the tool has been
    // seen holding one of the files, and none when the files are empty or the process cannot be looked
    // at (another user's, or gone before it opened any).
    std::optional<double> fractionRead(qint64 pid);

private:
    struct Input
    {
        dev_t device = 0;
        ino_t inode = 0;
        qint64 size = 0;
        qint64 before = 0; // the sizes of the files before it
    };

    // The index (from the one seen last on) of the input open as descriptor fd of pid, or -1.
    int inputAtDescriptor(const QByteArray &fdPath) const;
    static std::optional<qint64> descriptorPosition(qint64 pid, const QByteArray &fd);

    QList<Input> m_inputs;
    qint64 m_total = 0;
    int m_current = -1; // the file the tool was last seen reading
    qint64 m_read = 0;
};
