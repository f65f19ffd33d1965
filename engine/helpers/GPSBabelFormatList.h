#pragma once

#include <QByteArrayView>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

// What a GPSBabel build can do: its formats, which kinds of data each reads and writes, and the
// options each takes, as `gpsbabel -^3` lists them (one tab-separated line per format, followed by
// one "option" line per option; a name may be listed twice, as a file format and as a device
// driver, and then takes the options of both). Names compare without regard to ASCII case, as GPSBabel
// compares them; GPSBabel's names are ASCII, and a listed name that is not names no format.
//
// installed() asks the bundle's converter once per run, on a worker thread that waits for the run's
// end (PQXShellWrapper::waitForEnd; the answer takes some 30-70 ms): a list that could not be had is empty, and an
// empty list refuses nothing.
class GPSBabelFormatList
{
public:
    // The kinds of data, in the order of a format's flags (waypoints, tracks, routes).
    enum Kind : unsigned {
        Waypoints = 1,
        Tracks = 2,
        Routes = 4,
    };

    // The listing's lines; lines it does not understand are skipped.
    static GPSBabelFormatList fromListing(QByteArrayView listing);

    bool isEmpty() const { return m_formats.isEmpty(); }
    bool hasFormat(const QString &format) const;
    // The kinds the format reads or writes (a set of Kind bits); 0 for a format the list lacks.
    unsigned readKinds(const QString &format) const;
    unsigned writtenKinds(const QString &format) const;
    bool canRead(const QString &format) const { return readKinds(format) != 0; }
    bool takesOption(const QString &format, const QString &option) const;
    // The format names of the list that read something, in lower case.
    QStringList readableFormats() const;
    // Those of them whose files the listing says end in extension (one extension per format, given
    // without the period), sorted.
    QStringList readableFormatsWithExtension(const QString &extension) const;
    // The format's description in the listing ("IGO8 .trk"); empty for a format the list lacks.
    QString description(const QString &format) const;

    // The list of the bundle's converter, asked at the first call for that converter and kept for the
    // run; waits for a query that is still running.
    static const GPSBabelFormatList &installed();
    // The same list when it is there already (without waiting, and without starting the query);
    // null otherwise.
    static const GPSBabelFormatList *installedIfReady();
    // Starts that query, when it has not started yet, and calls ready on context's thread once the
    // list is there (on the next turn when it already is); dropped when context goes first.
    static void whenInstalledReady(QObject *context, std::function<void()> ready);
    // The list of the converter at path, asked now on this thread.
    static GPSBabelFormatList ask(const QString &converterPath);

private:
    struct Format
    {
        unsigned reads = 0;
        unsigned writes = 0;
        QSet<QString> options;
        QString extension; // lower case, without the period; empty when the listing names none
        QString description;
    };
    QHash<QString, Format> m_formats; // by lower-case name
};
