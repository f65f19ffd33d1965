#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <optional>

class GPSHelperDelegate;
struct GPSHelperClass;

// A device-download helper: serves one run. processProtocol() returns false when nothing was
// started (with the reason through errorMessage, which may be left null: no message); true means
// zero or more progress reports follow, then exactly one of didDownload or didFail, all on the main
// thread. cancel() stops the work; no success or failure report follows it.
//
// The delegate is not owned: a delegate that goes away first clears itself with setDelegate(nullptr).
class GPSHelper : public QObject
{
    Q_OBJECT
public:
    explicit GPSHelper(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

    virtual bool processProtocol(const QString &protocol, const std::optional<QString> &addlArguments,
        const QVariantMap &settings, QString *errorMessage = nullptr)
        = 0;
    virtual void cancel() = 0;

    // Why a run cannot start because a tool it needs is missing from the bundle (or cannot be run);
    // absent when nothing is missing. Asked before the user names the output file.
    virtual std::optional<QString> missingTool() const { return std::nullopt; }
    // Whether the run's settings asked for the logger to be cleared and the helper leaves that to
    // clearLogger(), which the run's owner calls only once the final output file has passed its check
    // and is in place: a logger is never cleared while its log exists nowhere else.
    virtual bool clearsLoggerLater() const { return false; }
    // Starts clearing the logger of the download that succeeded. False, with the reason, when nothing
    // was started; otherwise exactly one of gpsHelperDidClearLogger or gpsHelperDidFailToClearLogger
    // follows (cancel() stops it, and then neither).
    virtual bool clearLogger(QString *errorMessage = nullptr)
    {
        if (errorMessage)
            *errorMessage = QString();
        return false;
    }

    // The class side: the class this helper was made from.
    virtual const GPSHelperClass &helperClass() const = 0;

    GPSHelperDelegate *delegate() const { return m_delegate; }
    void setDelegate(GPSHelperDelegate *delegate) { m_delegate = delegate; }

private:
    GPSHelperDelegate *m_delegate = nullptr;
};
