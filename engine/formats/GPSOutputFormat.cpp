/*
 * Maps the choices the pop-ups store to converter format names, save-panel file types and pop-up
 * entries; any unlisted choice falls to GPX, and any unlisted data-type choice to both types.
 */
#include "engine/formats/GPSOutputFormat.h"

QString GPSOutputFormat::formatName(quint64 choice, bool kmlUsesMetricUnits)
{
    switch (choice) {
    case KML:
        return kmlUsesMetricUnits ? QStringLiteral("kml,units=m") : QStringLiteral("kml,units=s");
    case NMEA:
        return QStringLiteral("nmea");
    default:
        return QStringLiteral("gpx");
    }
}

QStringList GPSOutputFormat::allowedFileTypes(quint64 choice)
{
    switch (choice) {
    case KML:
        return {QStringLiteral("kml")};
    case NMEA:
        return {QStringLiteral("nmea"), QStringLiteral("log")};
    default:
        return {QStringLiteral("gpx")};
    }
}

int GPSOutputFormat::popUpIndex(quint64 choice)
{
    // Only 1 and 2 are their own entries, so a stored 7 shows entry 0, GPX.
    return choice == NMEA || choice == KML ? static_cast<int>(choice) : static_cast<int>(GPX);
}

int GPSOutputFormat::dataTypePopUpIndex(quint64 dataTypeChoice)
{
    // A stored 5 selects entry 2, both, matching what dataTypes() returns for it.
    return dataTypeChoice <= 1 ? static_cast<int>(dataTypeChoice) : 2;
}

QStringList GPSOutputFormat::dataTypes(quint64 dataTypeChoice)
{
    switch (dataTypeChoice) {
    case 0:
        return {QStringLiteral("t")};
    case 1:
        return {QStringLiteral("w")};
    default:
        return {QStringLiteral("t"), QStringLiteral("w")};
    }
}
