#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// The user default that chooses KML's units: metric when true, statute otherwise.
inline const QString KMLUseMetricUnits = QStringLiteral("KMLUseMetricUnits");

// The output formats the import and convert screens offer, by the choice their pop-ups store in the
// user defaults, and the data types a run writes. Choices other than the listed ones count as GPX.
class GPSOutputFormat
{
public:
    enum Choice : quint64 {
        GPX = 0,
        NMEA = 1,
        KML = 2,
    };

    // The converter's format name of a choice ("gpx", "nmea", "kml,units=m" or "kml,units=s").
    static QString formatName(quint64 choice, bool kmlUsesMetricUnits);
    // The save panel's file types of a choice; the first one names the suggested file.
    static QStringList allowedFileTypes(quint64 choice);
    // The pop-up entry of a choice: entries follow the choices, anything else shows as GPX.
    static int popUpIndex(quint64 choice);

    // The converter's data-type letters of a data-type choice: 0 tracks, 1 waypoints, else both.
    static QStringList dataTypes(quint64 dataTypeChoice);
    // The data-type pop-up's entry of a choice: tracks, waypoints, then both for anything else.
    static int dataTypePopUpIndex(quint64 dataTypeChoice);
};
