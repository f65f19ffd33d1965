/*
 * Builds download-helper classes whose protocol lists, preferred settings and properties are
 * answered from a fixed map, and registers four of them with GPSHelperManager under the names the
 * preset tests use. makeClass copies the protocol map into each of its three lambdas, so a class
 * needs no other state once built. registerAll builds the classes once per process in
 * function-local statics but registers them again on every call.
 */
#pragma once

#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperManager.h"

#include <QMap>
#include <QStringList>
#include <QVariantMap>

// Download-helper classes with a fixed class side, registered under "fakeA", "fakeB", "fakeC" and
// "fakeEmpty". Protocols and their preferred settings:
//   fakeA: first {device 1}, second {device 0, usbDeviceName "usb:"}
//   fakeB: second {device 1, serialDeviceName "ttyS0"}, third {device 2}
//   fakeC: alpha {device 5}, third {device 2}
//   fakeEmpty: none
namespace FakeHelpers {

// settings answer preferredSettingsForProtocol, properties answer propertiesForProtocol.
struct Protocol
{
    QVariantMap settings;
    QVariantMap properties;
};

inline GPSHelperClass makeClass(const QString &className, QMap<QString, Protocol> protocols)
{
    GPSHelperClass helperClass;
    helperClass.className = className;
    helperClass.contract = GPSHelperContract::Download;
    // QMap keys come back sorted, so fakeB lists "second" then "third" and fakeC lists "alpha"
    // then "third".
    helperClass.supportedProtocols = [protocols] { return QStringList(protocols.keys()); };
    helperClass.preferredSettingsForProtocol = [protocols](const QString &name) -> std::optional<QVariantMap> {
        // An unknown name gives nullopt, unlike a known protocol with an empty map such as fakeB's
        // "second" properties.
        if (!protocols.contains(name))
            return std::nullopt;
        return protocols.value(name).settings;
    };
    helperClass.propertiesForProtocol = [protocols](const QString &name) -> std::optional<QVariantMap> {
        if (!protocols.contains(name))
            return std::nullopt;
        return protocols.value(name).properties;
    };
    return helperClass;
}

inline void registerAll()
{
    using Map = QVariantMap;
    // In each pair the first map is the settings and the second the properties: fakeA's "second"
    // prefers device 0 on "usb:" and reports vendorID 2222 and productID 7.
    static const GPSHelperClass a = makeClass(QStringLiteral("FakeA"),
        {{QStringLiteral("first"), {Map {{"device", 1}}, Map {{"vendorID", 1111}}}},
            {QStringLiteral("second"),
                {Map {{"device", 0}, {"usbDeviceName", "usb:"}}, Map {{"vendorID", 2222}, {"productID", 7}}}}});
    static const GPSHelperClass b = makeClass(QStringLiteral("FakeB"),
        {{QStringLiteral("second"), {Map {{"device", 1}, {"serialDeviceName", "ttyS0"}}, Map {}}},
            {QStringLiteral("third"), {Map {{"device", 2}}, Map {{"service", "_pellagrin._tcp"}}}}});
    static const GPSHelperClass c = makeClass(QStringLiteral("FakeC"),
        {{QStringLiteral("alpha"), {Map {{"device", 5}}, Map {}}},
            {QStringLiteral("third"), {Map {{"device", 2}}, Map {}}}});
    // With no protocols, the list is empty and every lookup gives nullopt.
    static const GPSHelperClass empty = makeClass(QStringLiteral("FakeEmpty"), {});
    GPSHelperManager::registerHelperClass(a, QStringLiteral("fakeA"));
    GPSHelperManager::registerHelperClass(b, QStringLiteral("fakeB"));
    GPSHelperManager::registerHelperClass(c, QStringLiteral("fakeC"));
    GPSHelperManager::registerHelperClass(empty, QStringLiteral("fakeEmpty"));
}

} // namespace FakeHelpers
