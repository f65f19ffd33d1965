#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class GPSConversionHelperDelegate;
struct GPSHelperClass;

// A file-conversion helper: serves one run, with the same contract as a download helper:
// processFormat() returns false when nothing was started; true means progress, then exactly one of
// didOutput or didFail, on the main thread; cancel() stops the work without a final report.
//
// The delegate is not owned: a delegate that goes away first clears itself with setDelegate(nullptr).
class GPSConversionHelper : public QObject
{
    Q_OBJECT
public:
    explicit GPSConversionHelper(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

    virtual bool processFormat(const QString &format, const QStringList &files,
        const std::optional<QStringList> &dataTypes, const QString &outFormat, const QString &outPath,
        QString *errorMessage = nullptr)
        = 0;
    virtual void cancel() = 0;

    virtual const GPSHelperClass &helperClass() const = 0;

    GPSConversionHelperDelegate *delegate() const { return m_delegate; }
    void setDelegate(GPSConversionHelperDelegate *delegate) { m_delegate = delegate; }

private:
    GPSConversionHelperDelegate *m_delegate = nullptr;
};
