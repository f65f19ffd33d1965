#pragma once

#include "PowerAssertionRecorder.h"
#include "SheetTestSupport.h"
#include "support/SheetRunHarness.h"

#include "app/sheets/TRVNavigationSheetController.h"
#include "engine/GPSConversionHelper.h"
#include "engine/GPSConversionHelperDelegate.h"
#include "engine/GPSHelper.h"
#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperDelegate.h"
#include "platform/Workspace.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

// Stand-in helpers the tests register and drive, and recorders for what a run shows.

// Records the files the page asks the file manager to show.
struct RevealRecorder
{
    QStringList revealed;
    RevealRecorder()
    {
        // The callback captures this, so it is valid only while the recorder lives; the destructor
        // resets the revealer to empty. The callback ignores the second argument.
        Workspace::setRevealer([this](const QString &file, const QString &) { revealed.append(file); });
    }
    ~RevealRecorder() { Workspace::setRevealer({}); }
};

// How a stand-in helper answers its start.
struct FakeScript
{
    // When refuse is set, a start returns false. The refusal text is copied only if the caller
    // also passed an errorMessage pointer.
    bool refuse = false;
    std::optional<QString> refusal;
};

class FakeDownloadHelper : public GPSHelper
{
public:
    // Shared by all instances, so a test sets it before the page creates a helper.
    static inline FakeScript script;
    // Points at the most recently constructed helper; being a QPointer, it reads null once that
    // helper is destroyed.
    static inline QPointer<FakeDownloadHelper> last;

    explicit FakeDownloadHelper(const GPSHelperClass *cls)
        : m_class(cls)
    {
        last = this;
    }
    bool processProtocol(const QString &protocol, const std::optional<QString> &addlArguments,
        const QVariantMap &settings, QString *errorMessage = nullptr) override
    {
        // Counts refused starts too, and each start overwrites the recorded arguments.
        ++starts;
        givenProtocol = protocol;
        givenAddlArguments = addlArguments;
        givenSettings = settings;
        // With refuse true and no refusal, the call returns false and leaves errorMessage
        // untouched.
        if (script.refuse && errorMessage && script.refusal)
            *errorMessage = *script.refusal;
        return !script.refuse;
    }
    void cancel() override { ++cancels; }
    // The descriptor is neither owned nor copied; the caller must keep it alive as long as the
    // helper.
    const GPSHelperClass &helperClass() const override { return *m_class; }

    int starts = 0;
    int cancels = 0;
    QString givenProtocol;
    std::optional<QString> givenAddlArguments;
    QVariantMap givenSettings;

private:
    const GPSHelperClass *m_class;
};

class FakeConversionHelper : public GPSConversionHelper
{
public:
    static inline FakeScript script;
    static inline QPointer<FakeConversionHelper> last;

    FakeConversionHelper() { last = this; }
    bool processFormat(const QString &format, const QStringList &files, const std::optional<QStringList> &dataTypes,
        const QString &outFormat, const QString &outPath, QString *errorMessage = nullptr) override
    {
        ++starts;
        givenFormat = format;
        givenFiles = files;
        givenDataTypes = dataTypes;
        givenOutFormat = outFormat;
        givenOutPath = outPath;
        if (script.refuse && errorMessage && script.refusal)
            *errorMessage = *script.refusal;
        return !script.refuse;
    }
    void cancel() override { ++cancels; }
    const GPSHelperClass &helperClass() const override { return descriptor(); }

    static const GPSHelperClass &descriptor()
    {
        // Built once, on the first call. Its factory gives a registry that holds this descriptor a
        // way to create the fake.
        static const GPSHelperClass cls = [] {
            GPSHelperClass c;
            c.className = QStringLiteral("FakeConversionHelper");
            c.contract = GPSHelperContract::Conversion;
            c.makeConversionHelper = [] { return std::make_unique<FakeConversionHelper>(); };
            return c;
        }();
        return cls;
    }

    int starts = 0;
    int cancels = 0;
    QString givenFormat;
    QStringList givenFiles;
    std::optional<QStringList> givenDataTypes;
    QString givenOutFormat;
    QString givenOutPath;
};

// Returned by value with no factory set. The superclass pointer is stored as given, so the parent
// descriptor must outlive the copy.
inline GPSHelperClass makeFakeDownloadClass(const QString &name, const GPSHelperClass *superclass)
{
    GPSHelperClass c;
    c.className = name;
    c.contract = GPSHelperContract::Download;
    c.superclass = superclass;
    return c;
}

// A small GPX 1.0 track of three points.
inline QByteArray smallGpx()
{
    return QByteArrayLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<gpx version=\"1.0\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/0\">\n"
        "<wpt lat=\"47.1\" lon=\"8.1\"><name>CAMP</name></wpt>\n"
        "<trk><name>T</name><trkseg>\n"
        "<trkpt lat=\"47.5\" lon=\"8.5\"><ele>410</ele><time>2023-11-14T22:13:20Z</time></trkpt>\n"
        "<trkpt lat=\"47.501\" lon=\"8.501\"><ele>411</ele><time>2023-11-14T22:13:21Z</time></trkpt>\n"
        "<trkpt lat=\"47.502\" lon=\"8.502\"><ele>412</ele><time>2023-11-14T22:13:22Z</time></trkpt>\n"
        "</trkseg></trk>\n</gpx>\n");
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // False if the file cannot be opened or the write falls short; existing contents are
    // truncated.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An unreadable file and an empty file both yield an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The processes started by this one that are still there (gpsbabel runs in its own process group,
// so look for children by parent id).
inline QStringList childProcesses()
{
    QStringList children;
    const QString self = QString::number(QCoreApplication::applicationPid());
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : entries) {
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        // The command name sits in parentheses and may hold spaces or ')', so the fields are
        // parsed from after the last ')'.
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        // The fields after ") " start with state, then parent pid. For "123 (gpsbabel) S 456 …",
        // fields[0] is "S" and fields[1] is "456". Zombies ("Z") are skipped, and each match
        // appends "123 (gpsbabel)".
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields.at(1) == self.toLatin1() && fields.at(0) != "Z")
            children.append(QString::fromLatin1(stat.left(close + 1)));
    }
    return children;
}
