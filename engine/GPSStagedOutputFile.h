#pragma once

#include <QString>

#include <optional>

// The file a tool writes in place of the one the user chose, in the same folder; it takes the chosen
// path in one step once its content has been found sound, so that a cancelled, failed or cut-off run
// never touches a file that is already there. Until commit() it goes when the object goes.
//
// A chosen path that is a symbolic link (or a chain of them) is written through, as a program writing
// to it would: the file is staged beside the link's final target and replaces that target (made when
// the link dangles); the links stay as they are.
//
// Where the folder's file system makes unnamed files (O_TMPFILE: ext4, btrfs, xfs, tmpfs), the file
// has no name until commit(): it is written through a descriptor of this process, and a run cut short
// in any way, the application killed included, leaves nothing in the folder. Elsewhere (vfat, exFAT,
// NFS, most FUSE file systems) it is a new hidden file ".<name>.<12 random characters>", removed by
// discard() and the destructor; its path is entered in the list of staged files (GPSStagedFileRecord)
// before it is made and taken out once it is gone, so that the next start removes it should this
// process die first.
class GPSStagedOutputFile
{
public:
    // mode: the permission bits of a new file (the umask applies); a file that is replaced passes
    // its own bits on.
    explicit GPSStagedOutputFile(const QString &finalPath, unsigned mode = 0666);
    ~GPSStagedOutputFile();
    GPSStagedOutputFile(const GPSStagedOutputFile &) = delete;
    GPSStagedOutputFile &operator=(const GPSStagedOutputFile &) = delete;

    // Makes the file, exclusively. False, with the reason, when the folder does not take it.
    bool create(QString *errorMessage = nullptr);

    const QString &finalPath() const { return m_finalPath; }
    // The file the final path stands for: the final path itself, or the last target of its links.
    const QString &targetPath() const { return m_targetPath; }
    // The path to write and read the file by, for this process and the tools it starts. Empty until
    // create() has succeeded, and after commit() or discard().
    const QString &stagedPath() const { return m_stagedPath; }
    // Whether the file has no name in the folder (see above).
    bool isUnnamed() const { return m_unnamed >= 0; }
    // A descriptor open for writing on the file, owned by this object; -1 (errno set) when there is
    // none.
    int writeDescriptor();

    // Puts the file at the final path in one step. False, with the reason, when that fails; the
    // file is gone then.
    bool commit(QString *errorMessage = nullptr);
    // Removes the file, if any.
    void discard();

private:
    bool createUnnamed(const QString &folder);
    bool createNamed();
    bool commitUnnamed(QString *errorMessage);
    // Gives the unnamed file a listed hidden name beside the target; that name, or absent (errno).
    std::optional<QString> linkHidden(const QByteArray &source);
    void closeNamedDescriptor();

    QString m_finalPath;
    QString m_targetPath;
    int m_targetError = 0; // why the final path leads nowhere (a loop of links)
    QString m_stagedPath;
    unsigned m_mode;
    int m_unnamed = -1; // the descriptor of an unnamed file
    int m_named = -1; // writeDescriptor() of a named file
};
