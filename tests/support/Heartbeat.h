#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace kestrovalen::test {

// CPU time of the calling thread.
inline qint64 threadCpuNs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Ticks every millisecond on the thread that makes it (the GUI thread); a
// gap between two ticks is a stall. Within a gap, the thread's own CPU time
// is the work done on it, and the gap less the time it waited for a core is
// what it held the thread: work and blocking waits alike, but not what a
// busy machine adds.
class Heartbeat {
public:
    Heartbeat()
        // Bound to this thread for as long as it stays open.
        : m_schedule(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC))
    {
        m_timer.setInterval(1);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_beat.start();
        m_cpu = threadCpuNs();
        m_waited = waitedForCoreNs();
        m_timer.start();
    }
    ~Heartbeat()
    {
        if (m_schedule >= 0)
            ::close(m_schedule);
    }
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    qint64 longestMs() const { return m_longestNs / 1'000'000; }
    double longestBusyMs() const { return m_longestBusyNs / 1e6; }
    // False where the kernel does not tell the time spent waiting for a core.
    bool measuresHeld() const { return m_schedule >= 0; }
    double longestHeldMs() const { return m_longestHeldNs / 1e6; }

private:
    void tick()
    {
        const qint64 gap = m_beat.nsecsElapsed() - m_last;
        m_last += gap;
        const qint64 cpu = threadCpuNs();
        const qint64 waited = waitedForCoreNs();
        m_longestNs = std::max(m_longestNs, gap);
        m_longestBusyNs = std::max(m_longestBusyNs, cpu - m_cpu);
        m_longestHeldNs = std::max(m_longestHeldNs, gap - (waited - m_waited));
        m_cpu = cpu;
        m_waited = waited;
    }

    // The second field: nanoseconds spent runnable but waiting for a core.
    qint64 waitedForCoreNs() const
    {
        char text[96] = {};
        if (m_schedule < 0 || ::pread(m_schedule, text, sizeof text - 1, 0) <= 0)
            return 0;
        long long onCore = 0;
        long long waiting = 0;
        return std::sscanf(text, "%lld %lld", &onCore, &waiting) == 2 ? waiting : 0;
    }

    const int m_schedule;
    QTimer m_timer;
    QElapsedTimer m_beat;
    qint64 m_last = 0;
    qint64 m_longestNs = 0;
    qint64 m_cpu = 0;
    qint64 m_longestBusyNs = 0;
    qint64 m_waited = 0;
    qint64 m_longestHeldNs = 0;
};

} // namespace kestrovalen::test
