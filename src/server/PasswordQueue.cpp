#include "server/PasswordQueue.h"

#include <sched.h>

#include <algorithm>

namespace kestrovalen::server {

namespace {

// What one thread checks in a few seconds, at a tenth of a second each:
// longer waits are told to come back rather than kept.
constexpr size_t waitingPerThread = 32;

} // namespace

PasswordQueue::PasswordQueue(int threads, size_t perLane)
    : m_perLane(perLane > 0 ? perLane : waitingPerThread * size_t(std::max(1, threads)))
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

PasswordQueue::Ticket PasswordQueue::submit(const std::string& key, bool knownBrowser, std::function<void(bool)> check)
{
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_stopped) {
            Lane& lane = knownBrowser ? m_known : m_strangers;
            if (lane.waiting.count(key))
                return {0, Refusal::AddressWaiting};
            if (lane.waiting.size() >= m_perLane)
                return {0, Refusal::Full};
            const uint64_t id = ++m_lastTicket;
            lane.waiting.emplace(key, Waiting {id, std::move(check)});
            lane.turns.push_back(key);
            m_wake.notify_one();
            return {id, Refusal::None};
        }
    }
    check(false);
    return {};
}

bool PasswordQueue::withdraw(uint64_t ticket)
{
    std::function<void(bool)> dropped;
    const std::lock_guard<std::mutex> guard(m_mutex);
    for (Lane* lane : {&m_known, &m_strangers}) {
        for (auto it = lane->waiting.begin(); it != lane->waiting.end(); ++it) {
            if (it->second.id != ticket)
                continue;
            lane->turns.erase(std::find(lane->turns.begin(), lane->turns.end(), it->first));
            // Destroyed after the lock: it may hold the last reference to
            // whatever it would have answered.
            dropped = std::move(it->second.check);
            lane->waiting.erase(it);
            return true;
        }
    }
    return false;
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

size_t PasswordQueue::waiting() const
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    return m_known.waiting.size() + m_strangers.waiting.size();
}

std::function<void(bool)> PasswordQueue::next(Lane& lane)
{
    if (lane.turns.empty())
        return {};
    const std::string key = std::move(lane.turns.front());
    lane.turns.pop_front();
    const auto found = lane.waiting.find(key);
    auto check = std::move(found->second.check);
    lane.waiting.erase(found);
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
