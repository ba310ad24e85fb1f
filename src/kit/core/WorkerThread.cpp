#include "kit/core/WorkerThread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace kestrovalen {

// Tickets count the jobs: posted is the last one queued, finished the last
// one run. Neither side polls: an import runs several of these threads at
// once, and on two cores a thread spinning for its next job takes the core
// from the one that would hand it over. A side that waits sleeps on its
// condition and says so, and the other side wakes it only then (the counters
// and flags are sequentially consistent, so at least one side sees the
// other's store).
struct WorkerThread::State {
    std::mutex mutex;
    std::condition_variable handed;
    std::condition_variable done;
    std::deque<Job> jobs; // under mutex
    std::exception_ptr failure; // under mutex
    std::atomic<Ticket> posted = 0;
    std::atomic<Ticket> finished = 0;
    std::atomic<bool> stopping = false;
    std::atomic<bool> workerSleeps = false;
    std::atomic<bool> callerSleeps = false;
    // The ticket the sleeping caller waits for: woken earlier, it would only
    // sleep again, which costs a switch on each side.
    std::atomic<Ticket> awaited = 0;
    std::thread thread;

    void run()
    {
        for (;;) {
            const auto ready = [&] { return posted > finished || stopping; };
            if (!ready()) {
                std::unique_lock lock(mutex);
                workerSleeps = true;
                handed.wait(lock, ready);
                workerSleeps = false;
            }
            if (posted == finished)
                return;
            Job job;
            {
                std::lock_guard lock(mutex);
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            try {
                job();
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure)
                    failure = std::current_exception();
            }
            job = nullptr;
            ++finished;
            if (callerSleeps && finished >= awaited) {
                std::lock_guard lock(mutex);
                done.notify_all();
            }
        }
    }

    void waitFor(Ticket ticket)
    {
        const auto reached = [&] { return finished >= ticket; };
        if (reached())
            return;
        std::unique_lock lock(mutex);
        // A job posted quietly may wait for this wake-up.
        if (workerSleeps)
            handed.notify_one();
        awaited = ticket;
        callerSleeps = true;
        done.wait(lock, reached);
        callerSleeps = false;
    }
};

WorkerThread::WorkerThread()
    : m_state(std::make_unique<State>())
{
}

WorkerThread::~WorkerThread()
{
    if (!m_state->thread.joinable())
        return;
    m_state->stopping = true;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->handed.notify_one();
    }
    m_state->thread.join();
}

WorkerThread::Ticket WorkerThread::post(Job job)
{
    const Ticket ticket = postQuietly(std::move(job));
    State& state = *m_state;
    if (state.workerSleeps) {
        std::lock_guard lock(state.mutex);
        state.handed.notify_one();
    }
    return ticket;
}

WorkerThread::Ticket WorkerThread::postQuietly(Job job)
{
    State& state = *m_state;
    {
        std::lock_guard lock(state.mutex);
        state.jobs.push_back(std::move(job));
    }
    const Ticket ticket = ++state.posted;
    if (!state.thread.joinable())
        state.thread = std::thread([&state] { state.run(); });
    return ticket;
}

void WorkerThread::waitFor(Ticket ticket)
{
    m_state->waitFor(ticket);
}

void WorkerThread::waitAll()
{
    m_state->waitFor(m_state->posted);
}

bool WorkerThread::ran(Ticket ticket) const
{
    return m_state->finished >= ticket;
}

std::exception_ptr WorkerThread::takeFailure()
{
    std::lock_guard lock(m_state->mutex);
    return std::exchange(m_state->failure, nullptr);
}

} // namespace kestrovalen
