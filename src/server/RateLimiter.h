#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestrovalen::server {

// Requests per client address, as a bucket that holds `burst` requests and
// refills evenly over `period`. An IPv6 client counts by its /64 network,
// which is what one customer line usually gets.
class RateLimiter {
public:
    RateLimiter(int burst, int64_t periodMs);

    // Takes one request of the address. 0 when it may go ahead, else the
    // seconds until it may (at least 1).
    [[nodiscard]] int64_t take(const std::string& address, int64_t nowMs);
    // Forgets addresses whose bucket is full again.
    void prune(int64_t nowMs);

    [[nodiscard]] static std::string clientKey(const std::string& address);

private:
    struct Bucket {
        double tokens = 0;
        int64_t updatedMs = 0;
    };

    void refill(Bucket& bucket, int64_t nowMs) const;

    const double m_burst;
    const double m_perMs;
    std::mutex m_mutex;
    std::unordered_map<std::string, Bucket> m_buckets;
};

} // namespace kestrovalen::server
