#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrovalen::server {

// Password checks cost a thread a tenth of a second each: they run here, on
// one or two threads of their own, never on the workers or the network
// threads that answer everything else. Waiting checks take turns by client
// address, one each in rotation, so a crowd of strangers delays another
// address by one round of theirs, not by all their checks; a browser that
// signed in to the account before goes ahead of every stranger.
class PasswordQueue {
public:
    explicit PasswordQueue(int threads);
    ~PasswordQueue();
    PasswordQueue(const PasswordQueue&) = delete;
    PasswordQueue& operator=(const PasswordQueue&) = delete;

    // Runs `check(true)` on a thread of the queue in its turn; once the
    // queue has stopped, `check(false)` at once instead.
    void submit(const std::string& key, bool knownBrowser, std::function<void(bool run)> check);
    // Calls every waiting check with false and refuses new ones; checks
    // under way finish.
    void stop();

    // The threads a server of this machine gives the queue: one, or two
    // where there are cores enough for the rest.
    [[nodiscard]] static int defaultThreads();

private:
    // Waiting checks by address, and the addresses in the order of their
    // next turn.
    struct Lane {
        std::map<std::string, std::deque<std::function<void(bool)>>> waiting;
        std::deque<std::string> turns;
    };

    void work();
    [[nodiscard]] static std::function<void(bool)> next(Lane& lane);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    Lane m_known;
    Lane m_strangers;
    bool m_stopped = false;
    std::vector<std::thread> m_threads;
};

} // namespace kestrovalen::server
