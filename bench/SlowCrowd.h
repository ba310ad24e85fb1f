#pragma once

// Many connections that hold a server's places on a thread of their own, as
// the server benchmarks' strangers and slow clients do: each is opened by the
// caller's `open`, answers what the server does in `ready`, and may send
// something of its own every `every` (`tick`). One that is closed, by the
// server or because a step failed, is opened again at the next second, or
// once `reopenAfter` has passed since it was last opened.
#include "Background.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

namespace kestrovalen::bench {

class SlowCrowd {
public:
    struct Kind {
        // A new connection for place `index`, its first bytes sent; -1 when
        // it cannot be had.
        std::function<int(int index)> open;
        // What poll watches for.
        short events = POLLIN | POLLRDHUP;
        // After poll reported `revents` on the socket; false closes it.
        std::function<bool(int fd, short revents)> ready;
        // Sent on every open socket every `every`; false closes it.
        std::chrono::milliseconds every {0};
        std::function<bool(int fd)> tick;
        std::chrono::milliseconds reopenAfter {0};
    };

    SlowCrowd(Kind kind, int count)
        : m_kind(std::move(kind))
        , m_work([this, count](const std::atomic<bool>& stop) { run(count, stop); })
    {
    }

    // How often a closed connection was opened again.
    [[nodiscard]] int reopened() const { return m_reopened; }

private:
    using Clock = std::chrono::steady_clock;

    void run(int count, const std::atomic<bool>& stop)
    {
        std::vector<pollfd> sockets(size_t(count), pollfd {-1, m_kind.events, 0});
        std::vector<Clock::time_point> opened(size_t(count), Clock::now());
        for (int i = 0; i < count && !stop; ++i) {
            sockets[size_t(i)].fd = m_kind.open(i);
            opened[size_t(i)] = Clock::now();
        }
        auto nextSecond = Clock::now() + std::chrono::seconds(1);
        auto nextTick = Clock::now() + m_kind.every;
        while (!stop) {
            ::poll(sockets.data(), sockets.size(), 100);
            for (pollfd& entry : sockets) {
                if (entry.fd >= 0 && entry.revents != 0 && !m_kind.ready(entry.fd, entry.revents))
                    drop(entry);
                entry.revents = 0;
            }
            const auto now = Clock::now();
            if (m_kind.tick && now >= nextTick) {
                nextTick += m_kind.every;
                for (pollfd& entry : sockets) {
                    if (entry.fd >= 0 && !m_kind.tick(entry.fd))
                        drop(entry);
                }
            }
            if (now < nextSecond)
                continue;
            nextSecond = now + std::chrono::seconds(1);
            for (size_t i = 0; i < sockets.size() && !stop; ++i) {
                if (sockets[i].fd < 0 && now - opened[i] >= m_kind.reopenAfter) {
                    sockets[i].fd = m_kind.open(int(i));
                    opened[i] = Clock::now();
                    ++m_reopened;
                }
            }
        }
        for (const pollfd& entry : sockets) {
            if (entry.fd >= 0)
                ::close(entry.fd);
        }
    }

    static void drop(pollfd& entry)
    {
        ::close(entry.fd);
        entry.fd = -1;
    }

    const Kind m_kind;
    std::atomic<int> m_reopened {0};
    Background m_work;
};

} // namespace kestrovalen::bench
