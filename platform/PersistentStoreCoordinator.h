#pragma once

#include "platform/PlatformError.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

class ManagedObjectModel;
class QFile;

// The link between an object model and its store file.
//
// The store file is XML of our own:
//   <objectstore format="1" modelVersion="7.0">
//     <object entity="GPSPreset" id="4">
//       <string key="name">...</string> <integer key="sortIndex">2</integer>
//       <dict key="settings"><integer key="device">0</integer><true key="erase"/></dict>
//     </object>
//   </objectstore>
// Every value keeps its property-list kind (dict, array, string, integer, real, true, false, date,
// data); an absent attribute is simply not written. Texts that XML cannot carry (control characters)
// are written base64-encoded. Writes are atomic: the previous file stays whole until the new one is
// complete.
//
// A file that is not such a store, is damaged (values nested deeper than a property list may be), or
// was written with another model version is refused and left as it is. A file larger than
// kMaximumFileSize is refused unread (FileTooLargeError), one holding more than kMaximumObjectCount
// objects as the reader meets too many (TooManyObjectsError). Objects that would make a file larger than
// kMaximumSavedSize are not written.
//
// Reading is one pass of expat over the file, linear in its size; values are made once and the
// objects share them with the context that takes them.
class PersistentStoreCoordinator
{
public:
    struct StoredObject
    {
        QString entityName;
        qint64 number = 0;
        QVariantMap values;
    };

    static constexpr const char *kErrorDomain = "ObjectStore";
    enum ErrorCode {
        FileReadError = 1,
        FileCorruptError = 2,
        IncompatibleVersionError = 3,
        FileWriteError = 4,
        NoStoreError = 5,
        FileTooLargeError = 6,
        TooManyObjectsError = 7
    };

    // A store file larger than this is refused unread: far more than any set of presets needs (a
    // preset takes well under a kilobyte, so some 12,000 of them), and little enough that opening
    // it keeps the start within a few seconds.
    static constexpr qint64 kMaximumFileSize = 8 * 1024 * 1024;
    // A store holding more objects than this is refused as soon as the reader meets the one past it
    // (TooManyObjectsError): more presets than anyone keeps (a file at kMaximumFileSize holds some
    // 12,000 real ones), and a bound on the time and memory that opening takes, however small each
    // object is. It also bounds what a save adds to a store that opened (a sort index per preset,
    // some 45 bytes each), so that the save stays within kMaximumSavedSize.
    static constexpr qsizetype kMaximumObjectCount = 16384;
    // Saves may go this much past kMaximumFileSize: a store that opened takes the merge of the
    // factory presets (a few kilobytes) and its save, however near the limit it was. A store that a
    // save took past kMaximumFileSize is refused at the next opening.
    static constexpr qint64 kMaximumSavedSize = kMaximumFileSize + 1024 * 1024;

    explicit PersistentStoreCoordinator(const ManagedObjectModel *model);

    const ManagedObjectModel *managedObjectModel() const { return m_model; }

    // Opens the store file at path: reads it when it exists (a missing file is an empty store).
    bool addPersistentStore(const QString &path, PlatformError *error = nullptr);
    bool hasStore() const { return !m_path.isEmpty(); }
    const QString &storePath() const { return m_path; }
    // The objects read from the file, in the file's order.
    const QList<StoredObject> &storedObjects() const { return m_storedObjects; }

    bool writeObjects(const QList<StoredObject> &objects, PlatformError *error = nullptr);
    // The store file written with objects, as writeObjects() writes it, without changing this
    // coordinator: another thread may call it while nothing changes the coordinator (a store being
    // opened or moved). setStoredObjects() then takes the objects as the file's.
    bool writeStoreFile(const QList<StoredObject> &objects, PlatformError *error = nullptr) const;
    void setStoredObjects(const QList<StoredObject> &objects);
    // The store read from one file is saved to path from now on (an earlier version's file taken
    // over under the current name: the earlier file stays as it is).
    void moveStore(const QString &path);

    // The file's text for the objects, and back (the model checks kinds and attributes).
    QByteArray serialize(const QList<StoredObject> &objects) const;
    bool deserialize(const QByteArray &data, QList<StoredObject> *objects, PlatformError *error) const;

private:
    // Reads a store's text: head (all of it, or the file's first bytes with the rest still to read
    // from rest, in pieces as the reader goes).
    bool read(const QByteArray &head, QFile *rest, QList<StoredObject> *objects, PlatformError *error) const;

    const ManagedObjectModel *m_model;
    QString m_path;
    QList<StoredObject> m_storedObjects;
};
