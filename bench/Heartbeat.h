#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <ctime>

namespace kestrovalen::bench {

// CPU time of the calling thread.
inline qint64 threadCpuNs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Ticks every millisecond on the GUI thread; a gap between two ticks is a
// stall. The GUI thread's own CPU time within a gap tells work done on it
// from time it waited for a core.
class Heartbeat {
public:
    Heartbeat()
    {
        m_timer.setInterval(1);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_beat.restart());
            const qint64 cpu = threadCpuNs();
            m_longestBusyNs = std::max(m_longestBusyNs, cpu - m_cpu);
            m_cpu = cpu;
        });
        m_beat.start();
        m_cpu = threadCpuNs();
        m_timer.start();
    }
    qint64 longestMs() const { return m_longest; }
    double longestBusyMs() const { return m_longestBusyNs / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_beat;
    qint64 m_longest = 0;
    qint64 m_cpu = 0;
    qint64 m_longestBusyNs = 0;
};

} // namespace kestrovalen::bench
