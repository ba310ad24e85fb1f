#pragma once

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kestrovalen {

// Lets work in while the amounts under way (pixels, bytes) stay within a
// room; an amount larger than the room waits until nothing else is under way.
class RoomGate {
public:
    explicit RoomGate(qint64 room)
        : m_room(room)
    {
    }

    // Waits for room, asking `stop` now and then; false when it said to stop.
    bool acquire(qint64 amount, const std::function<bool()>& stop)
    {
        std::unique_lock lock(m_mutex);
        while (m_inFlight > 0 && m_inFlight + amount > m_room) {
            m_freed.wait_for(lock, std::chrono::milliseconds(100));
            if (stop && stop())
                return false;
        }
        m_inFlight += amount;
        return true;
    }

    void release(qint64 amount)
    {
        {
            std::lock_guard lock(m_mutex);
            m_inFlight -= amount;
        }
        m_freed.notify_all();
    }

    [[nodiscard]] qint64 room() const { return m_room; }

private:
    const qint64 m_room;
    std::mutex m_mutex;
    std::condition_variable m_freed;
    qint64 m_inFlight = 0;
};

} // namespace kestrovalen
