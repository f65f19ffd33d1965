#pragma once

#include "platform/NetService.h"

#include <QString>
#include <QVariantMap>
#include <QtGlobal>

#include <optional>

// The settings dictionary an Import runs with (the keys of engine/GPSRunSettings.h): the preset's
// stored settings with the screen's choices written in, which the preset keeps, then the keys of
// this run alone.
class TRVImportRunSettings
{
public:
    // The "device" value a preset's settings store, as the helpers read it; the USB kind when absent.
    static qint64 storedPort(const QVariantMap &settings);
    // The remembered port name of that port's kind: absent when the settings hold no text there, or
    // the value names no kind.
    static std::optional<QString> storedPortName(const QVariantMap &settings, qint64 port);
    // The settings with the port, the Erase choice and the port name of the port's kind (removed
    // when absent); other keys are kept as they are.
    static QVariantMap storedSettings(
        QVariantMap settings, qint64 port, bool erase, const std::optional<QString> &portName);
    // The keys of one run: the chosen network service (never stored in the preset), then the output
    // format and data types of the screen's choices.
    static QVariantMap withService(QVariantMap settings, const NetServicePtr &service);
    static QVariantMap withOutput(
        QVariantMap settings, quint64 outputFormat, bool kmlUsesMetricUnits, quint64 dataType);
};
