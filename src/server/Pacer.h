#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestrovalen::server {

// Turns per client address: `perMinute` requests may go at once, then one
// every 60/perMinute seconds, in the order they came. A waiting request holds
// nothing here but the call that lets it go.
class Pacer {
public:
    explicit Pacer(boost::asio::io_context& io);

    void configure(int perMinute);
    // Runs `go` now or in its turn, on the io_context; `go` says whether its
    // request was still there to take the turn.
    void enter(const std::string& key, std::function<bool()> go);
    // Drops every wait; no turn is kept after this.
    void stop();

private:
    struct Bucket {
        double tokens = 0;
        int64_t updatedMs = 0;
        std::deque<std::function<bool()>> waiting;
        std::unique_ptr<boost::asio::steady_timer> timer;
        bool scheduled = false;
    };

    void refill(Bucket& bucket, int64_t now) const;
    void schedule(const std::string& key, Bucket& bucket);
    void turn(const std::string& key);
    // Forgets addresses with no wait and a full bucket.
    void sweep(int64_t now);

    boost::asio::io_context& m_io;
    std::mutex m_mutex;
    std::unordered_map<std::string, Bucket> m_buckets;
    double m_burst = 1;
    double m_perMs = 1;
    int64_t m_nextSweepMs = 0;
    bool m_stopped = false;
};

} // namespace kestrovalen::server
