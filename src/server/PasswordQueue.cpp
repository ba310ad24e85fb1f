#include "server/PasswordQueue.h"

#include <sched.h>

#include <algorithm>

namespace kestrovalen::server {

PasswordQueue::PasswordQueue(int threads)
{
    for (int i = 0; i < std::max(1, threads); ++i)
        m_threads.emplace_back([this] { work(); });
}

PasswordQueue::~PasswordQueue()
{
    stop();
    for (auto& thread : m_threads)
        thread.join();
}

int PasswordQueue::defaultThreads()
{
    // The cores this process may run on, not all the machine has.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int count = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores)
                                                                        : int(std::thread::hardware_concurrency());
    return count >= 4 ? 2 : 1;
}

void PasswordQueue::submit(const std::string& key, bool knownBrowser, std::function<void(bool)> check)
{
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_stopped) {
            Lane& lane = knownBrowser ? m_known : m_strangers;
            auto& waiting = lane.waiting[key];
            if (waiting.empty())
                lane.turns.push_back(key);
            waiting.push_back(std::move(check));
            m_wake.notify_one();
            return;
        }
    }
    check(false);
}

void PasswordQueue::stop()
{
    std::vector<std::function<void(bool)>> dropped;
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_stopped = true;
        for (Lane* lane : {&m_known, &m_strangers}) {
            while (auto check = next(*lane))
                dropped.push_back(std::move(check));
        }
    }
    m_wake.notify_all();
    for (auto& check : dropped)
        check(false);
}

std::function<void(bool)> PasswordQueue::next(Lane& lane)
{
    if (lane.turns.empty())
        return {};
    const std::string key = std::move(lane.turns.front());
    lane.turns.pop_front();
    const auto found = lane.waiting.find(key);
    auto check = std::move(found->second.front());
    found->second.pop_front();
    // Its next check waits behind every other address's.
    if (found->second.empty())
        lane.waiting.erase(found);
    else
        lane.turns.push_back(key);
    return check;
}

void PasswordQueue::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopped || !m_known.turns.empty() || !m_strangers.turns.empty(); });
        if (m_stopped)
            return;
        auto check = next(m_known);
        if (!check)
            check = next(m_strangers);
        lock.unlock();
        check(true);
        check = nullptr;
        lock.lock();
    }
}

} // namespace kestrovalen::server
