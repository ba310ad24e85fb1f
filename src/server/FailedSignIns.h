#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace kestrovalen::server {

// Wrong passwords per e-mail address: after `allowed` of them within the
// window the address is refused until the window has passed, which makes
// guessing slow. At most `capacity` addresses are kept; a new one pushes out
// the one whose window began first, so a flood of made-up addresses cannot
// lift the locks of the others.
class FailedSignIns {
public:
    FailedSignIns(int allowed, int64_t windowMs, size_t capacity);

    [[nodiscard]] bool blocked(const std::string& email, int64_t nowMs);
    void record(const std::string& email, int64_t nowMs);
    void clear(const std::string& email);

private:
    struct Entry {
        int64_t since = 0;
        int count = 0;
    };

    const int m_allowed;
    const int64_t m_windowMs;
    const size_t m_capacity;
    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
    std::set<std::pair<int64_t, std::string>> m_byAge;
};

} // namespace kestrovalen::server
