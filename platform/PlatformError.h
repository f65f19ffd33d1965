#pragma once

#include <QString>
#include <QVariantMap>

// An error with a domain and a code, as the platform's error presentation shows it.
struct PlatformError
{
    // The user-info key of the text that says why the action failed.
    static inline const QString kLocalizedFailureReasonKey = QStringLiteral("NSLocalizedFailureReason");

    QString domain;
    qint64 code = 0;
    QString localizedDescription;
    QVariantMap userInfo;
};
