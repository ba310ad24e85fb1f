#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
//
// What waits is bounded, so that waiting sign-ins never hold more than a few
// of the server's places: an address has at most one check waiting in each
// lane (strangers, known browsers), and each lane holds at most `perLane`.
class PasswordQueue {
public:
    explicit PasswordQueue(int threads, size_t perLane = 0);
    ~PasswordQueue();
    PasswordQueue(const PasswordQueue&) = delete;
    PasswordQueue& operator=(const PasswordQueue&) = delete;

    enum class Refusal { None, AddressWaiting, Full };
    struct Ticket {
        uint64_t id = 0;
        Refusal refusal = Refusal::None;
        explicit operator bool() const { return refusal == Refusal::None; }
    };

    // Queues `check`, to be called with true on a thread of the queue in its
    // turn, or with false once the queue has stopped (also at once when it
    // had). Refused, and never called, when the address has a check waiting
    // in its lane already or the lane is full.
    [[nodiscard]] Ticket submit(const std::string& key, bool knownBrowser, std::function<void(bool run)> check);
    // Takes a check that still waits out of the queue, uncalled; false when
    // it has begun, ended or never was queued.
    bool withdraw(uint64_t ticket);
    // Calls every waiting check with false and refuses new ones; checks
    // under way finish.
    void stop();

    // The checks waiting now.
    [[nodiscard]] size_t waiting() const;

    // The threads a server of this machine gives the queue: one, or two
    // where there are cores enough for the rest.
    [[nodiscard]] static int defaultThreads();

private:
    struct Waiting {
        uint64_t id = 0;
        std::function<void(bool)> check;
    };
    // Waiting checks by address, one each, and the addresses in the order
    // of their turn.
    struct Lane {
        std::map<std::string, Waiting> waiting;
        std::deque<std::string> turns;
    };

    void work();
    [[nodiscard]] static std::function<void(bool)> next(Lane& lane);

    const size_t m_perLane;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    Lane m_known;
    Lane m_strangers;
    uint64_t m_lastTicket = 0;
    bool m_stopped = false;
    std::vector<std::thread> m_threads;
};

} // namespace kestrovalen::server
