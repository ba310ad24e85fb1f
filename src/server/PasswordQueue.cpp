#include "server/PasswordQueue.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>

namespace kestrovalen::server {

namespace {

// What one thread checks in a few seconds, at a tenth of a second each:
// longer waits are told to come back rather than kept.
constexpr size_t waitingPerThread = 32;

// An address's tries count half after five minutes, and it is forgotten
// among more addresses than this that tried since.
constexpr double halfLifeMs = 5 * 60 * 1000;
constexpr size_t addressesKept = 16384;

// Waiting checks in their order: the less asked first, the earlier among
// equals.
constexpr auto sooner = [](const auto& a, const auto& b) {
    return std::tie(a.second.asked, a.second.id) < std::tie(b.second.asked, b.second.id);
};

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
    // A check that will not run: this one once stopped, or the one whose
    // place it takes.
    std::function<void(bool)> dropped;
    Ticket ticket;
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        if (m_stopped) {
            dropped = std::move(check);
        } else {
            Lane& lane = knownBrowser ? m_known : m_strangers;
            const int64_t asked = knownBrowser ? 0 : countTry(key);
            if (const auto waiting = lane.waiting.find(key); waiting != lane.waiting.end()) {
                // Asking again while its check waits counts for that one.
                if (!knownBrowser)
                    waiting->second.asked += 1;
                return {0, Refusal::AddressWaiting};
            }
            if (lane.waiting.size() >= m_perLane) {
                const auto most = std::max_element(lane.waiting.begin(), lane.waiting.end(), sooner);
                if (most->second.asked <= asked)
                    return {0, Refusal::Full};
                dropped = std::move(most->second.check);
                lane.waiting.erase(most);
            }
            ticket = {++m_lastTicket, Refusal::None};
            lane.waiting.emplace(key, Waiting {ticket.id, asked, std::move(check)});
            m_wake.notify_one();
        }
    }
    // Called outside the lock: it answers its request.
    if (dropped)
        dropped(false);
    return ticket;
}

int64_t PasswordQueue::countTry(const std::string& key)
{
    const int64_t now = steadyMs();
    auto found = m_asked.find(key);
    if (found == m_asked.end()) {
        if (m_asked.size() >= addressesKept) {
            m_asked.erase(m_recency.back().key);
            m_recency.pop_back();
        }
        m_recency.push_front(Asked {key, 0, now});
        found = m_asked.emplace(key, m_recency.begin()).first;
    } else {
        m_recency.splice(m_recency.begin(), m_recency, found->second);
    }
    Asked& entry = *found->second;
    const double before = entry.tries * std::exp2(-double(std::max<int64_t>(0, now - entry.atMs)) / halfLifeMs);
    entry.tries = before + 1;
    entry.atMs = now;
    return std::llround(before);
}

void PasswordQueue::forgive(const std::string& key)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_asked.find(key);
    if (found != m_asked.end())
        found->second->tries = std::max(0.0, found->second->tries - 1);
}

bool PasswordQueue::withdraw(uint64_t ticket)
{
    std::function<void(bool)> dropped;
    const std::lock_guard<std::mutex> guard(m_mutex);
    for (Lane* lane : {&m_known, &m_strangers}) {
        for (auto it = lane->waiting.begin(); it != lane->waiting.end(); ++it) {
            if (it->second.id != ticket)
                continue;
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
    if (lane.waiting.empty())
        return {};
    const auto least = std::min_element(lane.waiting.begin(), lane.waiting.end(), sooner);
    auto check = std::move(least->second.check);
    lane.waiting.erase(least);
    return check;
}

void PasswordQueue::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopped || !m_known.waiting.empty() || !m_strangers.waiting.empty(); });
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
