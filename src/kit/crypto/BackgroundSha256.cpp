#include "kit/crypto/BackgroundSha256.h"

#include "kit/core/WorkerThread.h"
#include "kit/crypto/Sha256.h"

#include <algorithm>
#include <exception>
#include <optional>

namespace kestrovalen {

namespace {

// Below this a piece costs less to hash than to hand to the other thread:
// a hand-over wakes that thread and later the caller, which on a virtual
// machine costs tens of microseconds, and on two busy cores the other thread
// would take its core from the caller's next work anyway.
constexpr qsizetype handOverFrom = 1 << 20;

} // namespace

// The digest belongs to the thread while a piece is in hand; the thread goes
// first, once its piece is hashed.
struct BackgroundSha256::Worker {
    std::optional<Sha256> digest;
    std::exception_ptr failure;
    WorkerThread::Ticket inHand = 0;
    WorkerThread thread;

    void settle()
    {
        thread.waitFor(inHand);
        if (auto failed = thread.takeFailure(); failed && !failure)
            failure = failed;
    }
};

BackgroundSha256::BackgroundSha256()
    : m_worker(std::make_unique<Worker>())
{
    m_worker->digest.emplace();
}

BackgroundSha256::~BackgroundSha256() = default;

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
    worker.inHand = worker.thread.post([&worker, piece] { worker.digest->update(piece); });
}

void BackgroundSha256::updateWith(QByteArrayView piece, Sha256& other, QByteArrayView otherPiece)
{
    Worker& worker = *m_worker;
    worker.settle();
    if (worker.failure) {
        other.update(otherPiece);
        return;
    }
    if (std::max(piece.size(), otherPiece.size()) < handOverFrom) {
        Sha256::updateBoth(*worker.digest, piece, other, otherPiece);
        return;
    }
    worker.inHand = worker.thread.post(
        [&worker, piece, &other, otherPiece] { Sha256::updateBoth(*worker.digest, piece, other, otherPiece); });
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
