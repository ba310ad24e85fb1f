#include "kit/crypto/BackgroundSha256.h"

#include "kit/crypto/Sha256.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrovalen {

namespace {

// Below this a piece costs less to hash than to hand to the other thread.
constexpr qsizetype handOverFrom = 64 << 10;

// Pieces come every few hundred microseconds during an import, and waking a
// sleeping thread costs tens of microseconds (more on a virtual machine), so
// both sides poll for about that long before they sleep.
constexpr auto pollFor = std::chrono::microseconds(500);

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls until done() holds or the time is up; whether it held.
template <typename Done>
bool poll(Done&& done)
{
    const auto until = std::chrono::steady_clock::now() + pollFor;
    for (int round = 1;; ++round) {
        if (done())
            return true;
        relax();
        if (round % 64 == 0 && std::chrono::steady_clock::now() >= until)
            return false;
    }
}

} // namespace

// The piece and the digest belong to the worker while busy is set; it clears
// busy when done. A side that found no progress while polling sleeps on its
// condition and says so, and the other side wakes it only then (the flags
// are sequentially consistent, so at least one side sees the other's store).
struct BackgroundSha256::Worker {
    std::atomic<bool> busy = false;
    std::atomic<bool> stopping = false;
    std::atomic<bool> workerSleeps = false;
    std::atomic<bool> callerSleeps = false;
    std::mutex mutex;
    std::condition_variable handed;
    std::condition_variable done;
    QByteArrayView piece;
    std::exception_ptr failure;
    std::optional<Sha256> digest;
    std::thread thread; // started with the first piece handed over

    void run()
    {
        for (;;) {
            if (!poll([&] { return busy || stopping; })) {
                std::unique_lock lock(mutex);
                workerSleeps = true;
                handed.wait(lock, [&] { return busy || stopping; });
                workerSleeps = false;
            }
            if (!busy)
                return;
            try {
                digest->update(piece);
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
            busy = false;
            if (callerSleeps) {
                std::lock_guard lock(mutex);
                done.notify_one();
            }
        }
    }

    void settle()
    {
        if (poll([&] { return !busy; }))
            return;
        std::unique_lock lock(mutex);
        callerSleeps = true;
        done.wait(lock, [&] { return !busy; });
        callerSleeps = false;
    }

    void hand(QByteArrayView data)
    {
        piece = data;
        busy = true;
        if (workerSleeps) {
            std::lock_guard lock(mutex);
            handed.notify_one();
        }
    }
};

BackgroundSha256::BackgroundSha256()
    : m_worker(std::make_unique<Worker>())
{
    m_worker->digest.emplace();
}

BackgroundSha256::~BackgroundSha256()
{
    if (!m_worker->thread.joinable())
        return;
    m_worker->settle();
    m_worker->stopping = true;
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->handed.notify_one();
    }
    m_worker->thread.join();
}

void BackgroundSha256::restart()
{
    m_worker->settle();
    m_worker->failure = nullptr;
    m_worker->digest.emplace();
}

void BackgroundSha256::update(QByteArrayView piece)
{
    Worker& worker = *m_worker;
    worker.settle();
    if (worker.failure || piece.isEmpty())
        return;
    if (piece.size() < handOverFrom) {
        try {
            worker.digest->update(piece);
        } catch (...) {
            worker.failure = std::current_exception();
        }
        return;
    }
    if (!worker.thread.joinable())
        worker.thread = std::thread([&worker] { worker.run(); });
    worker.hand(piece);
}

void BackgroundSha256::wait()
{
    m_worker->settle();
}

QByteArray BackgroundSha256::finish()
{
    m_worker->settle();
    if (m_worker->failure)
        std::rethrow_exception(m_worker->failure);
    return m_worker->digest->finish();
}

} // namespace kestrovalen
