#pragma once

#include <QString>

#include <functional>
#include <optional>

// The file a tool writes in place of the one the user chose, in the same folder; it takes the chosen
// path in one step once its content has been found sound, so that a cancelled, failed or cut-off run
// never touches a file that is already there. Until commit() it goes when the object goes.
//
// The platform's staging steps (FileStaging) hold for it: a chosen path that is a symbolic link (or a
// chain of them) is written through, as a program writing to it would: the file is staged beside the
// link's final target and replaces that target (made when the link dangles); the links stay as they
// are. A link that the rule for shared folders does not let this user follow, and anything but a
// regular file or nothing at the end (a FIFO, a device, a socket, a folder), are refused by create(),
// before a tool is started, in words naming the file and what it is; what came there during the run
// is refused by commit(), which leaves it as it is. A replaced file's owner and group pass to the new
// one where this process may give them, its permission bits without the set-ID bits. commit()
// syncs the file (data and size) and checks its close before it takes the path, and syncs the folder
// after: a run reported done is on the device, and one whose sync fails leaves the old file as it was.
//
// Where the folder's file system makes unnamed files (O_TMPFILE: ext4, btrfs, xfs, tmpfs), the file
// has no name until commit(): it is written through a descriptor of this process, and a run cut short
// in any way, the application killed included, leaves nothing in the folder. Elsewhere (vfat, exFAT,
// NFS, most FUSE file systems) it is a new hidden file ".<name>.<instance>.<12 random characters>",
// removed by discard() and the destructor; its absolute path is entered in the list of staged files
// (GPSStagedFileRecord) before it is made and taken out once it is gone, so that the next start removes
// it should this process die first.
class GPSStagedOutputFile
{
public:
    // mode: the permission bits of a new file (the umask applies); a file that is replaced passes
    // its own bits on.
    explicit GPSStagedOutputFile(const QString &finalPath, unsigned mode = 0666);
    ~GPSStagedOutputFile();
    GPSStagedOutputFile(const GPSStagedOutputFile &) = delete;
    GPSStagedOutputFile &operator=(const GPSStagedOutputFile &) = delete;

    // Makes the file, exclusively. False, with the reason, when the folder does not take it or the
    // final path may not be replaced (see above), in words naming the file or folder.
    bool create(QString *errorMessage = nullptr);
    // Why a file could not be staged for finalPath at all: a chain of links that does not end, a link
    // that is not followed, or anything but a regular file or nothing at its end; absent when it
    // could.
    static std::optional<QString> refusal(const QString &finalPath);

    const QString &finalPath() const { return m_finalPath; }
    // The file the final path stands for: the final path itself, or the last target of its links;
    // absolute.
    const QString &targetPath() const { return m_targetPath; }
    // The path to write and read the file by, for this process and the tools it starts. Empty until
    // create() has succeeded, and after commit() or discard().
    const QString &stagedPath() const { return m_stagedPath; }
    // Whether the file has no name in the folder (see above).
    bool isUnnamed() const { return m_unnamed >= 0; }
    // A descriptor open for reading and writing on the file, owned by this object; -1 (errno set)
    // when there is none.
    int writeDescriptor();

    // Syncs the file, then puts it at the final path in one step and syncs the folder. False, with
    // the reason, when any of it fails ("“<target>”: <the system's words>", or targetChanged()); the
    // file is gone then, and a file that was at the final path stays as it was unless only the
    // folder's sync failed. stillWanted, when given, is asked after the sync, right before the file
    // takes the path: false removes the file instead (no reason).
    bool commit(QString *errorMessage = nullptr, const std::function<bool()> &stillWanted = {});
    // Whether the last commit() failed because the target was no longer what create() found (a
    // link, a FIFO, a folder came there): its reason is a whole sentence then ("“<target>” was
    // changed during the run and was left as it is"), not the cause of an incomplete file.
    bool targetChanged() const { return m_changed; }
    // A file that only this process reads back and then removes (a stage's intermediate output)
    // need not outlast a power cut: it is committed without the syncs.
    void setDurable(bool durable) { m_durable = durable; }
    bool isDurable() const { return m_durable; }
    // Removes the file, if any.
    void discard();

private:
    bool createUnnamed(const QString &folder);
    bool createNamed();
    bool commitUnnamed(QString *errorMessage, const std::function<bool()> &stillWanted);
    bool syncFile(int fd) const;
    bool placeFile(const QString &staged) const;
    // Gives the unnamed file a listed hidden name beside the target; that name, or absent (errno).
    std::optional<QString> linkHidden(const QByteArray &source);
    void closeNamedDescriptor();

    QString m_finalPath;
    QString m_targetPath;
    bool m_changed = false;
    QString m_stagedPath;
    unsigned m_mode;
    int m_unnamed = -1; // the descriptor of an unnamed file
    int m_named = -1; // writeDescriptor() of a named file
    bool m_durable = true;
};
