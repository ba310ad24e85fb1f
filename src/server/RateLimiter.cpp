#include "server/RateLimiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrovalen::server {

namespace {

// Past this many tracked addresses, full buckets are dropped at once; what
// is left is refused rather than grown without bound.
constexpr size_t maximumAddresses = 100000;

} // namespace

RateLimiter::RateLimiter(int burst, int64_t periodMs)
    : m_burst(std::max(1, burst))
    , m_perMs(double(std::max(1, burst)) / double(std::max<int64_t>(1, periodMs)))
{
}

std::string RateLimiter::clientKey(const std::string& address)
{
    in6_addr v6 {};
    if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return address;
    // An IPv4 address in IPv6 form is that IPv4 address.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, mapped, sizeof mapped) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
        return text;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

void RateLimiter::refill(Bucket& bucket, int64_t nowMs) const
{
    if (nowMs > bucket.updatedMs)
        bucket.tokens = std::min(m_burst, bucket.tokens + double(nowMs - bucket.updatedMs) * m_perMs);
    bucket.updatedMs = std::max(bucket.updatedMs, nowMs);
}

int64_t RateLimiter::take(const std::string& address, int64_t nowMs)
{
    const std::string key = clientKey(address);
    const std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_buckets.find(key);
    if (found == m_buckets.end()) {
        if (m_buckets.size() >= maximumAddresses) {
            for (auto it = m_buckets.begin(); it != m_buckets.end();) {
                refill(it->second, nowMs);
                it = it->second.tokens >= m_burst ? m_buckets.erase(it) : std::next(it);
            }
            if (m_buckets.size() >= maximumAddresses)
                return int64_t(std::ceil(1.0 / m_perMs / 1000.0));
        }
        found = m_buckets.emplace(key, Bucket {m_burst, nowMs}).first;
    }
    Bucket& bucket = found->second;
    refill(bucket, nowMs);
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return 0;
    }
    return std::max<int64_t>(1, int64_t(std::ceil((1.0 - bucket.tokens) / m_perMs / 1000.0)));
}

void RateLimiter::prune(int64_t nowMs)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    for (auto it = m_buckets.begin(); it != m_buckets.end();) {
        refill(it->second, nowMs);
        it = it->second.tokens >= m_burst ? m_buckets.erase(it) : std::next(it);
    }
}

} // namespace kestrovalen::server
