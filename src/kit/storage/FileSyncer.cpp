#include "kit/storage/FileSyncer.h"

#include <QFile>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace kestrovalen {

namespace {

// The file's data and what reading it back needs (its size, its blocks); 0
// or the system's error.
int syncData(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    int error = 0;
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    ::close(fd);
    return error;
}

} // namespace

struct FileSyncer::State {
    const int most;
    std::mutex mutex;
    std::condition_variable queued;
    std::condition_variable settled;
    std::deque<QString> paths; // under mutex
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

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            queued.wait(lock, [&] { return stopping || !paths.empty(); });
            --idle;
            if (stopping)
                return;
            QString path = std::move(paths.front());
            paths.pop_front();
            ++busy;
            lock.unlock();
            const int error = syncData(path);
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

void FileSyncer::add(QString path)
{
    std::lock_guard lock(m_state->mutex);
    m_state->paths.push_back(std::move(path));
    // A thread more while the queue outgrows the free ones, up to the limit.
    if (qsizetype(m_state->paths.size()) > m_state->idle && int(m_state->threads.size()) < m_state->most)
        m_state->threads.emplace_back([state = m_state.get()] { state->run(); });
    m_state->queued.notify_one();
}

std::vector<FileSyncer::Failure> FileSyncer::wait()
{
    std::unique_lock lock(m_state->mutex);
    m_state->settled.wait(lock, [&] { return m_state->paths.empty() && m_state->busy == 0; });
    return std::exchange(m_state->failures, {});
}

FileSyncer::Done FileSyncer::takeDone()
{
    std::lock_guard lock(m_state->mutex);
    return { std::exchange(m_state->synced, {}), std::exchange(m_state->failures, {}) };
}

} // namespace kestrovalen
