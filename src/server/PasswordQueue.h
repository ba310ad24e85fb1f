#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kestrovalen::server {

// Password checks cost a thread a tenth of a second each: they run here, on
// one or two threads of their own, never on the workers or the network
// threads that answer everything else. A browser that signed in to the
// account before goes ahead of every stranger. Strangers' checks go by how
// much their address asked of this queue lately (its tries but those that
// found the right password, refused ones included, each counting half after
// five minutes, to the nearest whole try), the least first and in the order
// they came among equals: so a crowd of addresses that keep trying delays a
// newcomer, such as the owner's new browser, by none of their checks, and
// each other by one round at most.
//
// What waits is bounded, so that waiting sign-ins never hold more than a few
// of the server's places: an address has at most one check waiting in each
// lane (strangers, known browsers), and each lane holds at most `perLane`.
// A stranger who comes to a full lane takes the place of the waiting check
// whose address had asked the most, if that is more than it did.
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
    // had) or another took its place. Refused, and never called, when the
    // address has a check waiting in its lane already or the lane is full.
    [[nodiscard]] Ticket submit(const std::string& key, bool knownBrowser, std::function<void(bool run)> check);
    // Takes a check that still waits out of the queue, uncalled; false when
    // it has begun, ended or never was queued.
    bool withdraw(uint64_t ticket);
    // A stranger's try that found the right password counts for nothing:
    // its owner signing in is no crowd.
    void forgive(const std::string& key);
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
        // What its address asked lately but for this check: before it
        // came, and since while it waits. 0 in the known lane.
        int64_t asked = 0;
        std::function<void(bool)> check;
    };
    // Waiting checks by address, one each.
    struct Lane {
        std::map<std::string, Waiting> waiting;
    };
    // What an address asked lately, as of `atMs` on the steady clock.
    struct Asked {
        std::string key;
        double tries = 0;
        int64_t atMs = 0;
    };
    using Recency = std::list<Asked>;

    void work();
    // The next check in the lane: the least asked, the earliest among equals.
    [[nodiscard]] static std::function<void(bool)> next(Lane& lane);
    // What the address asked before this try, in whole tries; counts it.
    [[nodiscard]] int64_t countTry(const std::string& key);

    const size_t m_perLane;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    Lane m_known;
    Lane m_strangers;
    uint64_t m_lastTicket = 0;
    bool m_stopped = false;
    // The addresses that tried as strangers, most recent first; those that
    // tried least recently are forgotten beyond a bound.
    Recency m_recency;
    std::unordered_map<std::string, Recency::iterator> m_asked;
    std::vector<std::thread> m_threads;
};

} // namespace kestrovalen::server
