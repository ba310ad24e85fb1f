#pragma once

#include <QObject>
#include <QtGlobal>

#include <chrono>
#include <functional>

namespace kestrovalen {

// Delayed calls on the GUI thread. Every loop, retry and time-out of the
// application goes through this, so tests advance virtual time instead of
// sleeping.
class Scheduler {
public:
    using Handle = quint64;

    virtual ~Scheduler() = default;

    // Runs `fn` once on the GUI thread after `delay`, unless cancelled first or
    // `context` is destroyed first. Never returns 0.
    virtual Handle after(std::chrono::milliseconds delay, QObject* context, std::function<void()> fn) = 0;
    // Cancelling a handle that already ran or was cancelled does nothing.
    virtual void cancel(Handle handle) = 0;
};

// The real one, on single-shot QTimers.
class TimerScheduler final : public Scheduler {
public:
    TimerScheduler();
    ~TimerScheduler() override;
    Handle after(std::chrono::milliseconds delay, QObject* context, std::function<void()> fn) override;
    void cancel(Handle handle) override;

private:
    struct Timers;
    Timers* m_timers;
};

} // namespace kestrovalen
