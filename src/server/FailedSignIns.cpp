/*
 * Counts failures per address in a map and mirrors each entry in one of two time-ordered sets, so
 * the entry to drop is found at a set's front without a scan. The public methods take the mutex;
 * the private helpers rely on it being held. A set finds an entry by its exact time and address,
 * so an entry leaves its set before its fields change.
 */
#include "server/FailedSignIns.h"

#include <algorithm>

namespace kestrovalen::server {

FailedSignIns::FailedSignIns(int allowed, int64_t windowMs, size_t capacity)
    : m_allowed(allowed)
    , m_windowMs(windowMs)
    , m_capacity(std::max<size_t>(1, capacity))
{
}

bool FailedSignIns::blocked(const std::string& email, int64_t nowMs)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_entries.find(email);
    return found != m_entries.end() && nowMs - found->second.since < m_windowMs && locked(found->second);
}

void FailedSignIns::record(const std::string& email, int64_t nowMs)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_entries.find(email);
    // A window that has passed starts over with a fresh count; until then the stale entry may
    // stay, since blocked() checks the time itself.
    if (found != m_entries.end() && nowMs - found->second.since >= m_windowMs) {
        forget(found);
        found = m_entries.end();
    }
    if (found == m_entries.end()) {
        if (m_entries.size() >= m_capacity && !makeRoom(nowMs))
            return;
        // The new entry is in neither set yet; the end of this method files it.
        found = m_entries.emplace(email, Entry {nowMs, nowMs, 0}).first;
    } else if (locked(found->second)) {
        m_locked.erase({found->second.since, email});
    } else {
        m_unlocked.erase({found->second.lastSeen, email});
    }
    Entry& entry = found->second;
    ++entry.count;
    // Callers may reach the mutex out of time order, so the latest failure never moves backwards.
    entry.lastSeen = std::max(entry.lastSeen, nowMs);
    // With 5 allowed, the fifth failure moves the entry to the locked set. Later ones leave
    // `since` alone, so they do not prolong the lock.
    if (locked(entry))
        m_locked.emplace(entry.since, email);
    else
        m_unlocked.emplace(entry.lastSeen, email);
}

void FailedSignIns::clear(const std::string& email)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_entries.find(email);
    if (found != m_entries.end())
        forget(found);
}

bool FailedSignIns::makeRoom(int64_t nowMs)
{
    // The front lock has the oldest window; if it has not run out, none has.
    if (!m_locked.empty() && nowMs - m_locked.begin()->first >= m_windowMs) {
        forget(m_entries.find(m_locked.begin()->second));
        return true;
    }
    if (!m_unlocked.empty()) {
        forget(m_entries.find(m_unlocked.begin()->second));
        return true;
    }
    return false;
}

void FailedSignIns::forget(Entries::iterator found)
{
    // The set is cleared first, as its key is read from the map entry erased last.
    const Entry& entry = found->second;
    if (locked(entry))
        m_locked.erase({entry.since, found->first});
    else
        m_unlocked.erase({entry.lastSeen, found->first});
    m_entries.erase(found);
}

} // namespace kestrovalen::server
