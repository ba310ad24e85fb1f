#include "app/scan/SaneWorker_p.h"

#include "app/scan/ScannerLog.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <sane/sane.h>

namespace kestrovalen {

std::shared_ptr<SaneWorker> SaneWorker::shared()
{
    static std::mutex mutex;
    static std::weak_ptr<SaneWorker> current;
    const std::lock_guard lock(mutex);
    std::shared_ptr<SaneWorker> worker = current.lock();
    if (!worker) {
        worker = std::shared_ptr<SaneWorker>(new SaneWorker);
        current = worker;
    }
    return worker;
}

SaneWorker::SaneWorker()
    : m_thread([this] { run(); })
{
}

SaneWorker::~SaneWorker()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void SaneWorker::post(std::function<void()> task)
{
    {
        const std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void SaneWorker::toGui(std::function<void()> fn)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void SaneWorker::run()
{
    SANE_Int version = 0;
    const SANE_Status status = sane_init(&version, nullptr);
    if (status != SANE_STATUS_GOOD)
        qCCritical(scannerLog, "sane_init failed: %s", sane_strstatus(status));
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            // Pending closes still run before SANE goes away.
            if (m_tasks.empty())
                break;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
    if (status == SANE_STATUS_GOOD)
        sane_exit();
}

} // namespace kestrovalen
