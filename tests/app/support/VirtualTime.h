#pragma once

#include "app/platform/Clock.h"
#include "app/platform/Scheduler.h"

#include <QPointer>
#include <QTimeZone>

#include <map>

namespace kestrovalen::test {

// A clock that moves only when told.
class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 3, 15), QTime(10, 0), QTimeZone("Europe/Berlin")))
        : m_now(std::move(start))
    {
    }
    QDateTime now() const override { return m_now; }
    void set(QDateTime now) { m_now = std::move(now); }
    void advance(std::chrono::milliseconds by) { m_now = m_now.addMSecs(by.count()); }

private:
    QDateTime m_now;
};

// Delayed calls that run only when the test advances time; a clock, when
// given, moves along.
class VirtualScheduler final : public Scheduler {
public:
    explicit VirtualScheduler(ManualClock* clock = nullptr)
        : m_clock(clock)
    {
    }

    Handle after(std::chrono::milliseconds delay, QObject* context, std::function<void()> fn) override;
    void cancel(Handle handle) override;

    // Runs, in order of due time, every call due within `by`; calls scheduled
    // meanwhile run too when they fall due inside the window.
    void advance(std::chrono::milliseconds by);
    // Runs the next due call, whatever its delay; false when none is pending.
    bool runNext();
    std::size_t pending() const { return m_calls.size(); }
    std::chrono::milliseconds elapsed() const { return m_elapsed; }

private:
    struct Call {
        QPointer<QObject> context;
        bool hadContext;
        std::function<void()> fn;
    };
    void runAt(std::multimap<std::pair<std::chrono::milliseconds, Handle>, Call>::iterator it);

    ManualClock* m_clock;
    std::chrono::milliseconds m_elapsed {0};
    Handle m_next = 1;
    std::multimap<std::pair<std::chrono::milliseconds, Handle>, Call> m_calls;
};

} // namespace kestrovalen::test
