/*
 * Paces requests with one token bucket per key. A call either spends a token and runs at once, or
 * joins its key's queue, and that bucket's timer later calls turn, which refills the bucket, runs
 * what it can and schedules itself again while calls remain. One mutex guards the map, the buckets
 * and the stop flag. Token counts are brought up to date only when a bucket is touched.
 */
#include "server/Pacer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kestrovalen::server {

namespace {

constexpr int64_t sweepMs = 60 * 1000;

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

Pacer::Pacer(boost::asio::io_context& io)
    : m_io(io)
{
}

// Zero or less counts as 1, so m_perMs stays above zero and schedule can divide by it. With 60,
// the burst is 60 and a token returns every 1000 ms.
void Pacer::configure(int perMinute)
{
    m_burst = std::max(1, perMinute);
    m_perMs = double(std::max(1, perMinute)) / 60000.0;
}

void Pacer::enter(const std::string& key, std::function<bool()> go)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // After a halt no turn is kept: a wait would hold the halt up.
    if (m_stopped)
        return;
    const int64_t now = steadyMs();
    // Sweeping comes before the lookup, since it may erase buckets and the reference taken below
    // must stay valid.
    if (now >= m_nextSweepMs)
        sweep(now);
    auto [it, fresh] = m_buckets.try_emplace(key);
    Bucket& bucket = it->second;
    if (fresh) {
        bucket.tokens = m_burst;
        bucket.updatedMs = now;
        bucket.timer = std::make_unique<boost::asio::steady_timer>(m_io);
    }
    refill(bucket, now);
    // A newcomer queues behind calls already waiting even when a token is there, which keeps the
    // order.
    if (bucket.waiting.empty() && bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        // The token is spent and the lock released first, so go may take its time or enter again.
        lock.unlock();
        (void)go();
        return;
    }
    bucket.waiting.push_back(std::move(go));
    if (!bucket.scheduled)
        schedule(key, bucket);
}

void Pacer::stop()
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    m_stopped = true;
    for (auto& [key, bucket] : m_buckets) {
        bucket.waiting.clear();
        bucket.timer->cancel();
    }
}

void Pacer::refill(Bucket& bucket, int64_t now) const
{
    if (now > bucket.updatedMs)
        bucket.tokens = std::min(m_burst, bucket.tokens + double(now - bucket.updatedMs) * m_perMs);
    bucket.updatedMs = std::max(bucket.updatedMs, now);
}

void Pacer::schedule(const std::string& key, Bucket& bucket)
{
    bucket.scheduled = true;
    // Time until one whole token: at 60 a minute and 0.4 tokens, 0.6 / 0.001 gives about 600 ms.
    // Rounding up and the 1 ms floor keep the timer from firing early over and over.
    const auto waitMs = int64_t(std::ceil(std::max(0.0, 1.0 - bucket.tokens) / m_perMs));
    bucket.timer->expires_after(std::chrono::milliseconds(std::max<int64_t>(1, waitMs)));
    bucket.timer->async_wait([this, key](const boost::system::error_code& error) {
        if (!error)
            turn(key);
    });
}

// Runs on the timer with the mutex held throughout, so a queued go must not call enter or stop. A
// wait that ended just before stop cancelled it still gets here and leaves on m_stopped.
void Pacer::turn(const std::string& key)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    const auto it = m_buckets.find(key);
    if (it == m_buckets.end() || m_stopped)
        return;
    Bucket& bucket = it->second;
    bucket.scheduled = false;
    refill(bucket, steadyMs());
    while (!bucket.waiting.empty() && bucket.tokens >= 1.0) {
        auto go = std::move(bucket.waiting.front());
        bucket.waiting.pop_front();
        // Only a request that is still there spends the turn.
        if (go())
            bucket.tokens -= 1.0;
    }
    if (!bucket.waiting.empty())
        schedule(key, bucket);
}

void Pacer::sweep(int64_t now)
{
    m_nextSweepMs = now + sweepMs;
    for (auto it = m_buckets.begin(); it != m_buckets.end();) {
        refill(it->second, now);
        // Dropping a full bucket loses nothing, because a new one starts with the same m_burst
        // tokens.
        const bool idle = it->second.waiting.empty() && !it->second.scheduled && it->second.tokens >= m_burst;
        it = idle ? m_buckets.erase(it) : std::next(it);
    }
}

} // namespace kestrovalen::server
