#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace kestrovalen::bench {

// Work on a thread of its own until this goes: `work` looks at `stop`
// between its steps. Declared as its owner's last member, it starts once
// everything the work uses is made and ends before any of it goes.
class Background {
public:
    explicit Background(std::function<void(const std::atomic<bool>& stop)> work)
        : m_thread([this, work = std::move(work)] { work(m_stop); })
    {
    }
    ~Background()
    {
        m_stop = true;
        m_thread.join();
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

} // namespace kestrovalen::bench
