#include "kit/storage/FileSyncer.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace kestrovalen {

namespace {

struct Queued {
    QString path;
    bool dropCached = false;
};

// The file's data and what reading it back needs (its size, its blocks); 0
// or the system's error.
int syncData(const Queued& file)
{
    const int fd = ::open(QFile::encodeName(file.path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    int error = 0;
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    // Written to the disk and clean, so the cache lets them go.
    if (error == 0 && file.dropCached)
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    return error;
}

} // namespace

// Files are handed to the threads a few at a time: a thread woken per file
// costs a switch on each side, and syncs of neighbouring files that run
// together find the blocks they share (inode table, folder) written once.
constexpr qsizetype burst = 16;

struct FileSyncer::State {
    const int most;
    std::mutex mutex;
    std::condition_variable queued;
    std::condition_variable settled;
    std::deque<Queued> paths; // under mutex
    qsizetype released = 0; // paths at the front handed to the threads, under mutex
    std::vector<Failure> failures; // under mutex
    std::vector<QString> synced; // under mutex
    int busy = 0; // syncs under way, under mutex
    int idle = 0; // threads waiting for a path, under mutex
    bool stopping = false; // under mutex
    std::vector<std::thread> threads;

    explicit State(int threads)
        : most(std::max(1, threads))
    {
    }

    // Hands every queued path to the threads, under mutex; the caller wakes
    // that many after unlocking it, as a thread woken while the lock is
    // still held would only sleep again on it.
    [[nodiscard]] qsizetype release()
    {
        const qsizetype fresh = qsizetype(paths.size()) - released;
        released = qsizetype(paths.size());
        // More threads while the paths outgrow the free ones, up to the limit.
        const qsizetype more = std::min<qsizetype>(released - idle, most - qsizetype(threads.size()));
        for (qsizetype i = 0; i < more; ++i)
            threads.emplace_back([this] { run(); });
        return fresh;
    }

    void wake(qsizetype fresh)
    {
        for (qsizetype i = 0; i < fresh; ++i)
            queued.notify_one();
    }

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            queued.wait(lock, [&] { return stopping || released > 0; });
            --idle;
            if (stopping)
                return;
            Queued file = std::move(paths.front());
            paths.pop_front();
            --released;
            ++busy;
            lock.unlock();
            const int error = syncData(file);
            QString path = std::move(file.path);
            lock.lock();
            --busy;
            if (error != 0)
                failures.emplace_back(std::move(path), error);
            else
                synced.push_back(std::move(path));
            if (paths.empty() && busy == 0)
                settled.notify_all();
        }
    }
};

FileSyncer::FileSyncer(int threads)
    : m_state(std::make_unique<State>(threads))
{
}

FileSyncer::~FileSyncer()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->queued.notify_all();
    for (std::thread& thread : m_state->threads)
        thread.join();
}

void FileSyncer::add(QString path, Cached cached)
{
    State& state = *m_state;
    qsizetype fresh = 0;
    {
        std::lock_guard lock(state.mutex);
        state.paths.push_back({ std::move(path), cached == Cached::drop });
        if (qsizetype(state.paths.size()) - state.released >= burst)
            fresh = state.release();
    }
    state.wake(fresh);
}

std::vector<FileSyncer::Failure> FileSyncer::wait()
{
    std::unique_lock lock(m_state->mutex);
    const qsizetype fresh = m_state->release();
    lock.unlock();
    m_state->wake(fresh);
    lock.lock();
    m_state->settled.wait(lock, [&] { return m_state->paths.empty() && m_state->busy == 0; });
    return std::exchange(m_state->failures, {});
}

FileSyncer::Done FileSyncer::takeDone()
{
    std::lock_guard lock(m_state->mutex);
    return { std::exchange(m_state->synced, {}), std::exchange(m_state->failures, {}) };
}

} // namespace kestrovalen
