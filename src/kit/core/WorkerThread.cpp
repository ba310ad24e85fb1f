#include "kit/core/WorkerThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace kestrovalen {

namespace {

// Waking a sleeping thread costs tens of microseconds (more on a virtual
// machine), about what a job takes; so a side polls that long first.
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

// Tickets count the jobs: posted is the last one queued, finished the last
// one run. A side that found nothing while polling sleeps on its condition
// and says so, and the other side wakes it only then (the counters and flags
// are sequentially consistent, so at least one side sees the other's store).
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
    std::thread thread;

    void run()
    {
        for (;;) {
            const auto ready = [&] { return posted > finished || stopping; };
            if (!poll(ready)) {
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
            if (callerSleeps) {
                std::lock_guard lock(mutex);
                done.notify_all();
            }
        }
    }

    void waitFor(Ticket ticket)
    {
        const auto reached = [&] { return finished >= ticket; };
        if (poll(reached))
            return;
        std::unique_lock lock(mutex);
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
    State& state = *m_state;
    {
        std::lock_guard lock(state.mutex);
        state.jobs.push_back(std::move(job));
    }
    const Ticket ticket = ++state.posted;
    if (!state.thread.joinable())
        state.thread = std::thread([&state] { state.run(); });
    if (state.workerSleeps) {
        std::lock_guard lock(state.mutex);
        state.handed.notify_one();
    }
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

std::exception_ptr WorkerThread::takeFailure()
{
    std::lock_guard lock(m_state->mutex);
    return std::exchange(m_state->failure, nullptr);
}

} // namespace kestrovalen
