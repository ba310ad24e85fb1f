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
// guessing slow. At most `capacity` addresses are kept. When a new one needs
// room, locks whose window has passed go first, then the unlocked address
// that failed least recently; a live lock is never pushed out, so a flood of
// made-up addresses cannot lift it. With every place held by a live lock the
// new address is not counted until one runs out.
class FailedSignIns {
public:
    FailedSignIns(int allowed, int64_t windowMs, size_t capacity);

    [[nodiscard]] bool blocked(const std::string& email, int64_t nowMs);
    void record(const std::string& email, int64_t nowMs);
    void clear(const std::string& email);

private:
    struct Entry {
        int64_t since = 0;    // the window's start
        int64_t lastSeen = 0; // the latest failure
        int count = 0;
    };
    using Entries = std::map<std::string, Entry>;

    [[nodiscard]] bool locked(const Entry& entry) const { return entry.count >= m_allowed; }
    [[nodiscard]] bool makeRoom(int64_t nowMs);
    void forget(Entries::iterator found);

    const int m_allowed;
    const int64_t m_windowMs;
    const size_t m_capacity;
    std::mutex m_mutex;
    Entries m_entries;
    // Unlocked entries by their latest failure, locked ones by the start of
    // their window (which says when the lock ends).
    std::set<std::pair<int64_t, std::string>> m_unlocked;
    std::set<std::pair<int64_t, std::string>> m_locked;
};

} // namespace kestrovalen::server
