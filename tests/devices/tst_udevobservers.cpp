// The USB and serial-port observers against a umockdev test bed: an adapter (USB device, its
// interface and a ttyUSB0 below), an EHCI root hub, a built-in ttyS0, a placeholder ttyS1 and a
// virtual console. The functions run in order: the first arms the shared observers.
#include "devices/QMRserialObserver.h"
#include "devices/QMRusbObserver.h"
#include "platform/NotificationCenter.h"

#include <QtTest>

#include <umockdev.h>

namespace {

// One notification as the test saw it: its name, its sender (compared to observer pointers) and
// the list of device records it carried.
struct Posted
{
    QString name;
    const void *object;
    QVariantList records;
};

// Returns the first record whose key matches as text, or an empty map when none does.
QVariantMap findRecord(const QList<QVariantMap> &records, const QString &key, const QString &value)
{
    for (const QVariantMap &record : records) {
        if (record.value(key).toString() == value)
            return record;
    }
    return {};
}

// Keeps the records' order; a record without the key gives an empty string.
QStringList values(const QList<QVariantMap> &records, const QString &key)
{
    QStringList list;
    for (const QVariantMap &record : records)
        list.append(record.value(key).toString());
    return list;
}

QList<QVariantMap> maps(const QVariantList &list)
{
    QList<QVariantMap> result;
    for (const QVariant &v : list)
        result.append(v.toMap());
    return result;
}

} // namespace

class TestUdevObservers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void firstBatchListsWhatIsAttached();
    void recordsCarryTheDeviceKeys();
    void hotPlugAddsOnceAndNamesNonAsciiAsUnknown();
    void removalCarriesTheListedRecord();

private:
    QString addDevice(const char *subsystem, const char *name, const QString &parent,
        std::initializer_list<const char *> attributes, std::initializer_list<const char *> properties);
    // Removes the matching notifications from m_posted and returns them, so checks on what is left
    // only see notifications not yet taken.
    QList<Posted> take(const QString &name);

    UMockdevTestbed *m_bed = nullptr;
    // Sysfs paths returned by addDevice, kept for the uevents and the removal in
    // removalCarriesTheListedRecord.
    QString m_usb1, m_adapter, m_interface, m_ttyUSB0;
    QList<Posted> m_posted;
    NotificationCenter::Token m_token = 0;
};

// umockdev_testbed_add_devicev takes null-terminated lists of alternating name and value strings.
// An empty parent passes null, which makes a top-level device. The sysfs path it returns is copied
// and then freed with g_free.
QString TestUdevObservers::addDevice(const char *subsystem, const char *name, const QString &parent,
    std::initializer_list<const char *> attributes, std::initializer_list<const char *> properties)
{
    std::vector<gchar *> attrs, props;
    // The C API takes non-const arrays; the strings are only passed through.
    for (const char *a : attributes)
        attrs.push_back(const_cast<gchar *>(a));
    attrs.push_back(nullptr);
    for (const char *p : properties)
        props.push_back(const_cast<gchar *>(p));
    props.push_back(nullptr);
    // Held in a local so the UTF-8 bytes stay alive until the call returns.
    const QByteArray parentPath = parent.toUtf8();
    gchar *path = umockdev_testbed_add_devicev(
        m_bed, subsystem, name, parent.isEmpty() ? nullptr : parentPath.constData(), attrs.data(), props.data());
    const QString result = QString::fromUtf8(path);
    g_free(path);
    return result;
}

QList<Posted> TestUdevObservers::take(const QString &name)
{
    QList<Posted> result;
    // The index only moves on when nothing was taken, because takeAt shifts the later entries
    // down.
    for (qsizetype i = 0; i < m_posted.size();) {
        if (m_posted.at(i).name == name)
            result.append(m_posted.takeAt(i));
        else
            ++i;
    }
    return result;
}

void TestUdevObservers::initTestCase()
{
    // The umockdev preload must be active so that udev and sysfs calls reach the test bed instead
    // of the real system.
    QVERIFY2(qEnvironmentVariable("LD_PRELOAD").contains(QLatin1String("umockdev")), "run under umockdev-wrapper");
    m_bed = umockdev_testbed_new();
    QVERIFY(m_bed);

    // The root hub. Its record must be named "USB 2.0 Bus", not its product attribute (see
    // recordsCarryTheDeviceKeys).
    m_usb1 = addDevice("usb", "usb1", {},
        {"idVendor", "1d6b", "idProduct", "0002", "bcdDevice", "0601", "product", "EHCI Host Controller"},
        {"DEVTYPE", "usb_device", "DEVNAME", "/dev/bus/usb/001/001", "PRODUCT", "1d6b/2/601"});
    m_adapter = addDevice("usb", "1-2", m_usb1,
        {"idVendor", "067b", "idProduct", "2303", "bcdDevice", "0300", "product", "USB-Serial Controller"},
        {"DEVTYPE", "usb_device", "DEVNAME", "/dev/bus/usb/001/002", "PRODUCT", "67b/2303/300"});
    // The interface is not listed as a USB device; only usb1 and 1-2 are expected.
    m_interface = addDevice("usb", "1-2:1.0", m_adapter, {"bInterfaceClass", "ff"}, {"DEVTYPE", "usb_interface"});
    // Sits below the interface, yet its serial record takes locationID "1-2" and the name from the
    // adapter above it.
    m_ttyUSB0 = addDevice("tty", "ttyUSB0", m_interface, {}, {"DEVNAME", "/dev/ttyUSB0"});

    const QString platform = addDevice("platform", "serial8250", {}, {}, {});
    addDevice("tty", "ttyS0", platform, {"type", "4"}, {"DEVNAME", "/dev/ttyS0"});
    // ttyS1, with type "0", and tty0, with no parent, must both be left out of the serial list.
    addDevice("tty", "ttyS1", platform, {"type", "0"}, {"DEVNAME", "/dev/ttyS1"});
    addDevice("tty", "tty0", {}, {}, {"DEVNAME", "/dev/tty0"});

    // With no name and a null object it records every notification from any sender, including the
    // batches the observers post once they are armed.
    m_token = NotificationCenter::defaultCenter().addObserver({}, nullptr, [this](const Notification &n) {
        QVariantList records;
        // The records are the list in userInfo's last value; the observers' batches are checked as
        // if they carry one.
        for (const QVariant &value : n.userInfo)
            records = value.toList();
        m_posted.append({n.name, n.object, records});
    });
}

void TestUdevObservers::cleanupTestCase()
{
    NotificationCenter::defaultCenter().removeObserver(m_token);
    if (m_bed)
        g_object_unref(m_bed);
}

void TestUdevObservers::firstBatchListsWhatIsAttached()
{
    QMRusbObserver *usb = QMRusbObserver::sharedObserver();
    QMRserialObserver *serial = QMRserialObserver::sharedObserver();
    // Repeated sharedObserver calls return the same object; this first call arms it, so the later
    // functions depend on running after this one.
    QCOMPARE(QMRusbObserver::sharedObserver(), usb);

    // Arming posts the devices present as one "added" batch and an empty "removed" batch, each once.
    const QList<Posted> usbAdded = take(QMRusbObserverDeviceAddedNotificaion);
    QCOMPARE(usbAdded.size(), 1);
    QCOMPARE(usbAdded.first().object, usb);
    // The batch lists the same devices in the same order as usbDevices.
    QCOMPARE(values(maps(usbAdded.first().records), "locationID"), values(usb->usbDevices(), "locationID"));
    const QList<Posted> usbRemoved = take(QMRusbObserverDeviceRemovedNotificaion);
    QCOMPARE(usbRemoved.size(), 1);
    QVERIFY(usbRemoved.first().records.isEmpty());

    QStringList locations = values(usb->usbDevices(), "locationID");
    locations.sort();
    QCOMPARE(locations, QStringList({"1-2", "usb1"}));

    const QList<Posted> serialAdded = take(QMRserialObserverDeviceAddedNotificaion);
    QCOMPARE(serialAdded.size(), 1);
    QCOMPARE(serialAdded.first().object, serial);
    QCOMPARE(take(QMRserialObserverDeviceRemovedNotificaion).size(), 1);
    // Only real ports: no placeholder ttyS1, no virtual console.
    QStringList ttys = values(serial->serialDevices(), "ttyDevice");
    ttys.sort();
    QCOMPARE(ttys, QStringList({"ttyS0", "ttyUSB0"}));
    // Nothing else was posted while arming.
    QVERIFY(m_posted.isEmpty());
}

void TestUdevObservers::recordsCarryTheDeviceKeys()
{
    const QList<QVariantMap> usb = QMRusbObserver::sharedObserver()->usbDevices();
    const QVariantMap adapter = findRecord(usb, "locationID", "1-2");
    QCOMPARE(adapter.value("name").toString(), QStringLiteral("USB-Serial Controller"));
    // Read from the hex attribute text: "067b" becomes 0x067b, stored as qlonglong.
    QCOMPARE(adapter.value("vendor").toLongLong(), 0x067b);
    QCOMPARE(adapter.value("product").toLongLong(), 0x2303);
    QCOMPARE(adapter.value("release").toLongLong(), 0x0300);
    QCOMPARE(adapter.value("vendor").metaType(), QMetaType::fromType<qlonglong>());
    // bsdName comes from the udev DEVNAME property.
    QCOMPARE(adapter.value("bsdName").toString(), QStringLiteral("/dev/bus/usb/001/002"));
    // udev's properties are merged in; its "PRODUCT" does not replace the numeric "product".
    QCOMPARE(adapter.value("DEVTYPE").toString(), QStringLiteral("usb_device"));
    QCOMPARE(findRecord(usb, "locationID", "usb1").value("name").toString(), QStringLiteral("USB 2.0 Bus"));

    const QList<QVariantMap> serial = QMRserialObserver::sharedObserver()->serialDevices();
    const QVariantMap port = findRecord(serial, "ttyDevice", "ttyUSB0");
    QCOMPARE(port.value("callOutPath").toString(), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(port.value("dialInPath").toString(), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(port.value("bsdName").toString(), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(port.value("locationID").toString(), QStringLiteral("1-2"));
    QCOMPARE(port.value("name").toString(), QStringLiteral("USB-Serial Controller"));
    const QVariantMap builtIn = findRecord(serial, "ttyDevice", "ttyS0");
    // ttyS0 has no USB device above it, so it carries no locationID.
    QVERIFY(!builtIn.contains("locationID"));
    QCOMPARE(builtIn.value("callOutPath").toString(), QStringLiteral("/dev/ttyS0"));
}

void TestUdevObservers::hotPlugAddsOnceAndNamesNonAsciiAsUnknown()
{
    QMRusbObserver *usb = QMRusbObserver::sharedObserver();
    const qsizetype before = usb->usbDevices().size();
    // The non-ASCII product text must give the generic name instead. The device is added while the
    // observers run.
    const QString logger = addDevice("usb", "1-3", m_usb1,
        {"idVendor", "0e8d", "idProduct", "3329", "bcdDevice", "0100", "product", "Ñavi GPS"},
        {"DEVTYPE", "usb_device", "DEVNAME", "/dev/bus/usb/001/003"});
    // Waits for the uevent to reach the observer; a hot-plug posts only an "added" batch with no
    // "removed" batch.
    QTRY_COMPARE(m_posted.size(), 1);
    QList<Posted> added = take(QMRusbObserverDeviceAddedNotificaion);
    QCOMPARE(added.size(), 1);
    QCOMPARE(added.first().records.size(), 1);
    const QVariantMap record = added.first().records.first().toMap();
    QCOMPARE(record.value("locationID").toString(), QStringLiteral("1-3"));
    QCOMPARE(record.value("name").toString(), QStringLiteral("Unknown USB device"));
    QCOMPARE(usb->usbDevices().size(), before + 1);
    // A device added later goes to the end of the list.
    QCOMPARE(usb->usbDevices().last().value("locationID").toString(), QStringLiteral("1-3"));

    // The same device reported again is named in the batch but not listed twice.
    const QByteArray path = logger.toUtf8();
    umockdev_testbed_uevent(m_bed, path.constData(), "add");
    QTRY_COMPARE(m_posted.size(), 1);
    added = take(QMRusbObserverDeviceAddedNotificaion);
    QCOMPARE(added.size(), 1);
    // The repeated add is posted again with an equal record, but the list does not grow.
    QCOMPARE(added.first().records.first().toMap(), record);
    QCOMPARE(usb->usbDevices().size(), before + 1);

    // A change event is no batch.
    umockdev_testbed_uevent(m_bed, path.constData(), "change");
    // A change event must post nothing; the wait gives it time to arrive.
    QTest::qWait(100);
    QVERIFY(m_posted.isEmpty());
}

void TestUdevObservers::removalCarriesTheListedRecord()
{
    QMRusbObserver *usb = QMRusbObserver::sharedObserver();
    QMRserialObserver *serial = QMRserialObserver::sharedObserver();
    // Taken before unplugging, because the removed batches must carry the records that were
    // listed, with sysfs already gone.
    const QVariantMap listedPort = findRecord(serial->serialDevices(), "ttyDevice", "ttyUSB0");
    const QVariantMap listedAdapter = findRecord(usb->usbDevices(), "locationID", "1-2");

    // Unplugging the adapter: the kernel reports the children first; sysfs is gone by the time the
    // observers read the events.
    for (const QString &path : {m_ttyUSB0, m_interface, m_adapter})
        umockdev_testbed_uevent(m_bed, path.toUtf8().constData(), "remove");
    // The device is removed only after its remove uevents are sent, so sysfs is gone by the time
    // the observers handle them.
    umockdev_testbed_remove_device(m_bed, m_adapter.toUtf8().constData());
    // Two notifications: one serial batch for ttyUSB0 and one USB batch for the adapter; the
    // interface gives none.
    QTRY_COMPARE(m_posted.size(), 2);

    const QList<Posted> serialRemoved = take(QMRserialObserverDeviceRemovedNotificaion);
    QCOMPARE(serialRemoved.size(), 1);
    QCOMPARE(serialRemoved.first().object, serial);
    QCOMPARE(maps(serialRemoved.first().records), QList<QVariantMap>({listedPort}));
    QCOMPARE(values(serial->serialDevices(), "ttyDevice"), QStringList({"ttyS0"}));

    const QList<Posted> usbRemoved = take(QMRusbObserverDeviceRemovedNotificaion);
    QCOMPARE(usbRemoved.size(), 1);
    QCOMPARE(maps(usbRemoved.first().records), QList<QVariantMap>({listedAdapter}));
    QVERIFY(!values(usb->usbDevices(), "locationID").contains("1-2"));
    // 1-3, left over from the hot-plug test, must stay listed.
    QVERIFY(values(usb->usbDevices(), "locationID").contains("1-3"));
}

QTEST_GUILESS_MAIN(TestUdevObservers)
#include "tst_udevobservers.moc"
