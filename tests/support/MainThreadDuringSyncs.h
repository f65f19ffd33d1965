#pragma once

// A test's watch on the syncs of FileStaging (its sync observer): whether each began on the main
// thread, and whether the main thread turned its event loop once the sync was due. The syncing
// thread does not go on into the sync until the main thread has run a call it hands over, so a
// main thread that waits for the sync never runs it (that thread gives up after two minutes and
// says so). No clock is read: it holds on a machine of any speed.

#include "platform/FileStaging.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <QThread>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

class MainThreadDuringSyncs
{
public:
    MainThreadDuringSyncs()
    {
        FileStaging::setSyncObserver([this](int) {
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
                const std::lock_guard<std::mutex> lock(m_mutex);
                ++m_onMainThread;
                return;
            }
            {
                // One that went unanswered tells enough: the syncs after it go on at once.
                const std::lock_guard<std::mutex> lock(m_mutex);
                if (m_unanswered > 0) {
                    ++m_unanswered;
                    return;
                }
            }
            auto turned = std::make_shared<std::promise<void>>();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [turned] { turned->set_value(); }, Qt::QueuedConnection);
            const bool answered = turned->get_future().wait_for(std::chrono::minutes(2)) == std::future_status::ready;
            const std::lock_guard<std::mutex> lock(m_mutex);
            ++(answered ? m_answered : m_unanswered);
        });
    }
    ~MainThreadDuringSyncs() { FileStaging::setSyncObserver({}); }
    // "answered/unanswered/on the main thread" counts of the syncs so far.
    QString counts()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return QStringLiteral("%1/%2/%3").arg(m_answered).arg(m_unanswered).arg(m_onMainThread);
    }
    int answered()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_answered;
    }

private:
    std::mutex m_mutex;
    int m_answered = 0;
    int m_unanswered = 0;
    int m_onMainThread = 0;
};
