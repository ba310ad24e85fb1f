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
    return found != m_entries.end() && nowMs - found->second.since < m_windowMs && found->second.count >= m_allowed;
}

void FailedSignIns::record(const std::string& email, int64_t nowMs)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_entries.find(email);
    if (found == m_entries.end()) {
        if (m_entries.size() >= m_capacity) {
            const auto oldest = m_byAge.begin();
            m_entries.erase(oldest->second);
            m_byAge.erase(oldest);
        }
        found = m_entries.emplace(email, Entry {nowMs, 0}).first;
        m_byAge.emplace(nowMs, email);
    } else if (nowMs - found->second.since >= m_windowMs) {
        m_byAge.erase({found->second.since, email});
        found->second = Entry {nowMs, 0};
        m_byAge.emplace(nowMs, email);
    }
    ++found->second.count;
}

void FailedSignIns::clear(const std::string& email)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_entries.find(email);
    if (found == m_entries.end())
        return;
    m_byAge.erase({found->second.since, email});
    m_entries.erase(found);
}

} // namespace kestrovalen::server
