/*
 * Keeps a token bucket for each key, in a list ordered by last use with a map from key to list
 * node. take() reduces an address to its key, and takeKey() finds or makes the bucket, refills it
 * for the time passed and takes one token. The list and the map change together under the one
 * mutex, which refill() expects its caller to hold. giveBack() looks up the key as it stands, so
 * after take() it needs the result of clientKey(), not the address.
 */
#include "server/RateLimiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrovalen::server {

RateLimiter::RateLimiter(int burst, int64_t periodMs, size_t capacity)
    : m_burst(std::max(1, burst))
    , m_perMs(double(std::max(1, burst)) / double(std::max<int64_t>(1, periodMs)))
    , m_capacity(std::max<size_t>(1, capacity))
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
    // A time earlier than the last one adds nothing and does not move updatedMs back, or the same
    // span would be credited twice.
    if (nowMs > bucket.updatedMs)
        bucket.tokens = std::min(m_burst, bucket.tokens + double(nowMs - bucket.updatedMs) * m_perMs);
    bucket.updatedMs = std::max(bucket.updatedMs, nowMs);
}

int64_t RateLimiter::take(const std::string& address, int64_t nowMs)
{
    return takeKey(clientKey(address), nowMs);
}

void RateLimiter::giveBack(const std::string& key)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_buckets.find(key);
    if (found != m_buckets.end())
        found->second->tokens = std::min(m_burst, found->second->tokens + 1.0);
}

int64_t RateLimiter::takeKey(std::string key, int64_t nowMs)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_buckets.find(key);
    if (found != m_buckets.end()) {
        // Splicing moves the node without invalidating iterators, so the one in the map stays
        // good.
        m_recency.splice(m_recency.begin(), m_recency, found->second);
    } else {
        if (m_buckets.size() >= m_capacity) {
            // The map entry goes first: its key is read from the node that pop_back() destroys.
            m_buckets.erase(m_recency.back().key);
            m_recency.pop_back();
        }
        m_recency.push_front(Bucket {key, m_burst, nowMs});
        found = m_buckets.emplace(std::move(key), m_recency.begin()).first;
    }
    Bucket& bucket = *found->second;
    refill(bucket, nowMs);
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return 0;
    }
    // Time until one whole token, rounded up to seconds: with a burst of 10 over 60000 ms a token
    // takes 6000 ms, so 0.25 tokens left means 4500 ms and the answer 5.
    return std::max<int64_t>(1, int64_t(std::ceil((1.0 - bucket.tokens) / m_perMs / 1000.0)));
}

void RateLimiter::prune(int64_t nowMs)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    // Walks the whole list, as the order tells who asked last, not whose bucket is full. Dropping
    // a full one loses nothing: a new bucket starts full too.
    for (auto it = m_recency.begin(); it != m_recency.end();) {
        refill(*it, nowMs);
        if (it->tokens >= m_burst) {
            m_buckets.erase(it->key);
            it = m_recency.erase(it);
        } else {
            ++it;
        }
    }
}

size_t RateLimiter::size() const
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    return m_buckets.size();
}

} // namespace kestrovalen::server
