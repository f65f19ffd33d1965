#pragma once

#include <QString>

// The file a tool writes in place of the one the user chose: a new hidden file in the same folder,
// which replaces the chosen path in one rename once its content has been found sound, so that a
// cancelled, failed or cut-off run never touches a file that is already there. Until commit() it
// is removed when the object goes.
class GPSStagedOutputFile
{
public:
    // mode: the permission bits of a new file (the umask applies); a file that is replaced passes
    // its own bits on.
    explicit GPSStagedOutputFile(const QString &finalPath, unsigned mode = 0666);
    ~GPSStagedOutputFile();
    GPSStagedOutputFile(const GPSStagedOutputFile &) = delete;
    GPSStagedOutputFile &operator=(const GPSStagedOutputFile &) = delete;

    // Makes the hidden file, exclusively. False, with the reason, when the folder does not take it.
    bool create(QString *errorMessage = nullptr);

    const QString &finalPath() const { return m_finalPath; }
    // Empty until create() has succeeded, and after commit() or discard().
    const QString &stagedPath() const { return m_stagedPath; }

    // Moves the hidden file onto the final path in one step. False, with the reason, when the
    // rename fails; the hidden file is removed then.
    bool commit(QString *errorMessage = nullptr);
    // Removes the hidden file, if any.
    void discard();

private:
    QString m_finalPath;
    QString m_stagedPath;
    unsigned m_mode;
};
