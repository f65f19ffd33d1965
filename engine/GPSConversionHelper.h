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

    // Whether the helper writes outFormat as the user's file itself, holding all that a GPSBabel run
    // over its GPX would write; a helper that only writes GPX for GPSBabel to convert says no.
    virtual bool writesFinalOutput(const QString &outFormat) const
    {
        Q_UNUSED(outFormat);
        return false;
    }
    // The format of the user's file, set before processFormat(): when the helper does not write it
    // itself, a GPSBabel run turns the helper's GPX into it, and data that format cannot carry may be
    // left out of the GPX. Empty (the default) keeps everything.
    virtual void setFinalOutputFormat(const QString &outFormat) { Q_UNUSED(outFormat); }

    virtual const GPSHelperClass &helperClass() const = 0;

    GPSConversionHelperDelegate *delegate() const { return m_delegate; }
    void setDelegate(GPSConversionHelperDelegate *delegate) { m_delegate = delegate; }

private:
    GPSConversionHelperDelegate *m_delegate = nullptr;
};
