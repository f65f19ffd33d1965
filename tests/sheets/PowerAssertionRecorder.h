#pragma once

#include "app/sheets/TRVSheetProgressViewController.h"

#include <QStringList>

// Stands in for the power manager: records each assertion taken (type and name) and each release.
struct PowerAssertionRecorder
{
    QStringList taken;
    int released = 0;

    PowerAssertionRecorder()
    {
        TRVSheetProgressViewController::setPowerAssertionTaker([this](const QString &type, const QString &name) {
            taken.append(type + QLatin1Char(':') + name);
            return std::shared_ptr<void>(new int(0), [this](void *p) {
                ++released;
                delete static_cast<int *>(p);
            });
        });
    }
    ~PowerAssertionRecorder() { TRVSheetProgressViewController::setPowerAssertionTaker({}); }
    int held() const { return static_cast<int>(taken.size()) - released; }
};
