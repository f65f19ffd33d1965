#include "platform/Workspace.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QTest>
#include <QUrl>

// A file manager on the session bus that records what it is asked to show.
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public slots:
    void ShowItems(const QStringList &uris, const QString &) { shown += uris; }
};

// Receives the URLs the desktop would open.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened.append(url); }
};

class TestWorkspace : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("needs a session bus (run under dbus-run-session)");
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_urls, "open");
    }

    // With no file manager on the bus the folder is opened; with one, it is asked to show the file.
    void revealsThroughTheFileManager()
    {
        Workspace::selectFile(QStringLiteral("/tmp/some folder/track.kml"));
        QTRY_COMPARE(m_urls.opened, QList<QUrl> {QUrl::fromLocalFile(QStringLiteral("/tmp/some folder"))});

        QDBusConnection bus = QDBusConnection::sessionBus();
        FakeFileManager manager;
        QVERIFY(bus.registerObject(
            QStringLiteral("/org/freedesktop/FileManager1"), &manager, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
        Workspace::selectFile(QStringLiteral("/tmp/some folder/track.kml"));
        QTRY_COMPARE(manager.shown, QStringList {QStringLiteral("file:///tmp/some folder/track.kml")});
        QCOMPARE(m_urls.opened.size(), 1);

        Workspace::selectFile(QString());
        QTest::qWait(50);
        QCOMPARE(manager.shown.size(), 1);
        bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    }

    // The caller hears when nothing showed the file: neither a file manager nor the desktop opening
    // its folder (here no URL handler, and no GUI to open one with); not when the folder opened.
    void notShownIsTold()
    {
        int notShown = 0;
        const auto count = [&notShown] { ++notShown; };
        const qsizetype opened = m_urls.opened.size();
        Workspace::selectFile(QStringLiteral("/tmp/some folder/track.kml"), QString(), count);
        QTRY_COMPARE(m_urls.opened.size(), opened + 1);
        QCOMPARE(notShown, 0);

        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        Workspace::selectFile(QStringLiteral("/tmp/some folder/track.kml"), QString(), count);
        QTRY_COMPARE(notShown, 1);
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_urls, "open");
    }

private:
    UrlRecorder m_urls;
};

QTEST_GUILESS_MAIN(TestWorkspace)
#include "tst_workspace.moc"
