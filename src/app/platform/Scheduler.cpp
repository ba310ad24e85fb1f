/*
 * Keeps one single-shot QTimer per pending call, in a map from handle to timer that after() fills
 * and that firing or cancel() empties.
 */
#include "app/platform/Scheduler.h"

#include <QPointer>
#include <QTimer>

#include <unordered_map>

namespace kestrovalen {

struct TimerScheduler::Timers {
    Handle next = 1;
    // A timer dies with its context; its QPointer then reads null, which the destructor and
    // cancel() rely on.
    std::unordered_map<Handle, QPointer<QTimer>> live;
};

TimerScheduler::TimerScheduler()
    : m_timers(new Timers)
{
}

TimerScheduler::~TimerScheduler()
{
    for (auto& [handle, timer] : m_timers->live)
        delete timer.data();
    delete m_timers;
}

Scheduler::Handle TimerScheduler::after(std::chrono::milliseconds delay, QObject* context, std::function<void()> fn)
{
    const Handle handle = m_timers->next++;
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [this, handle, timer, fn = std::move(fn)] {
        // Off the map before fn runs, so fn may cancel its own handle to no effect; deleteLater,
        // as the timer's connection still holds the running closure.
        m_timers->live.erase(handle);
        timer->deleteLater();
        fn();
    });
    m_timers->live.emplace(handle, timer);
    timer->start(delay);
    return handle;
}

void TimerScheduler::cancel(Handle handle)
{
    const auto it = m_timers->live.find(handle);
    if (it == m_timers->live.end())
        return;
    if (QTimer* timer = it->second.data()) {
        timer->stop();
        timer->deleteLater();
    }
    m_timers->live.erase(it);
}

} // namespace kestrovalen
