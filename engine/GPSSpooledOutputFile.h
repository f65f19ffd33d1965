#pragma once

#include <QString>

#include <cstddef>
#include <memory>

class GPSStagedOutputFile;

// An output file written front to back whose beginning is known only at the end (a document header
// with the bounds of everything after it): the body is appended behind a reserved room at the start of
// a staged file (GPSStagedOutputFile, so it takes the output path only once whole and synced), and
// finish() writes the header into that room, padded with blanks before its last line end. A header
// that outgrew its room has the body copied behind it into a fresh staged file, in blocks.
//
// The first failure ends the file: later calls write nothing and answer false; error() tells why, and
// whether it was the file's creation that failed. Used by one thread at a time.
class GPSSpooledOutputFile
{
public:
    // mode: the permission bits of a new file (the umask applies).
    explicit GPSSpooledOutputFile(const QString &finalPath, unsigned mode = 0666);
    ~GPSSpooledOutputFile();
    GPSSpooledOutputFile(const GPSSpooledOutputFile &) = delete;
    GPSSpooledOutputFile &operator=(const GPSSpooledOutputFile &) = delete;

    // Makes the staged file with reserved bytes kept at its start (0: none, the header is appended
    // like the body).
    bool open(size_t reserved);
    bool isOpen() const { return m_staged != nullptr; }
    bool append(const char *data, size_t length);
    // Puts header at the start (see above). The file is finished then, still staged.
    bool finish(const char *header, size_t length);
    // The finished staged file, for the caller to commit (or to drop).
    std::unique_ptr<GPSStagedOutputFile> take();
    // Commits the finished file to its path.
    bool commit();
    // Removes the staged file.
    void discard();

    bool failed() const { return m_failed; }
    // The reason of the first failure, naming the file: "“<file>”: <the file system's words>" (the
    // staging's words for a path that may not be replaced).
    const QString &error() const { return m_error; }
    bool creationFailed() const { return m_creationFailed; }
    // Whether commit() found the target changed during the run (GPSStagedOutputFile::targetChanged()).
    bool targetChanged() const { return m_targetChanged; }

private:
    bool fail(int error);
    bool copyBodyBehind(const char *header, size_t length);

    QString m_finalPath;
    unsigned m_mode;
    std::unique_ptr<GPSStagedOutputFile> m_staged;
    int m_fd = -1; // the staged file's descriptor, owned by m_staged
    size_t m_reserved = 0;
    bool m_failed = false;
    bool m_creationFailed = false;
    bool m_targetChanged = false;
    QString m_error;
};
