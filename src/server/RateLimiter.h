#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestrovalen::server {

// Requests per client address, as a bucket that holds `burst` requests and
// refills evenly over `period`. An IPv6 client counts by its /64 network,
// which is what one customer line usually gets. At most `capacity`
// addresses are kept: a newcomer to a full table takes the place of the
// address that asked least recently, whose bucket has had the longest to
// fill again, so that a crowd of addresses never locks a new one out.
class RateLimiter {
public:
    RateLimiter(int burst, int64_t periodMs, size_t capacity = 100000);

    // Takes one request of the address. 0 when it may go ahead, else the
    // seconds until it may (at least 1).
    [[nodiscard]] int64_t take(const std::string& address, int64_t nowMs);
    // The same for a bucket named otherwise than by an address alone.
    [[nodiscard]] int64_t takeKey(std::string key, int64_t nowMs);
    // Gives back a request taken of the bucket that was not served after
    // all, as if it had not been made.
    void giveBack(const std::string& key);
    // Forgets addresses whose bucket is full again.
    void prune(int64_t nowMs);
    [[nodiscard]] size_t size() const;

    [[nodiscard]] static std::string clientKey(const std::string& address);

private:
    struct Bucket {
        std::string key;
        double tokens = 0;
        int64_t updatedMs = 0;
    };
    // Most recent first.
    using Recency = std::list<Bucket>;

    void refill(Bucket& bucket, int64_t nowMs) const;

    const double m_burst;
    const double m_perMs;
    const size_t m_capacity;
    mutable std::mutex m_mutex;
    Recency m_recency;
    std::unordered_map<std::string, Recency::iterator> m_buckets;
};

} // namespace kestrovalen::server
