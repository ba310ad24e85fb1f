#pragma once

#include <QtGlobal>

#include <exception>
#include <functional>
#include <memory>

namespace kestrovalen {

// One thread of its own that runs jobs one after another in the order they
// were posted, while the caller goes on with its other work: an archive
// import hashes, seals and writes each file besides reading and opening it,
// and one core doing all of that leaves the others idle. A side that waits
// sleeps rather than polls.
// Every job runs, also after one failed; the first failure is kept for
// takeFailure(). Posted to from one thread at a time.
class WorkerThread {
public:
    using Job = std::function<void()>;
    using Ticket = quint64;

    WorkerThread();
    // Runs what is still queued, then ends the thread.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Queues a job (the thread starts with the first); its ticket.
    Ticket post(Job job);
    // Queues a job without waking the thread if it sleeps: for a job that
    // another follows soon, so that one wake-up serves both. The next post()
    // or wait wakes it.
    Ticket postQuietly(Job job);
    // Returns once the job of that ticket and every one before it has run.
    void waitFor(Ticket ticket);
    // Returns once every job posted so far has run.
    void waitAll();
    // Whether the job of that ticket and every one before it has run,
    // without waiting.
    [[nodiscard]] bool ran(Ticket ticket) const;
    // The first failure of a job since the last call, or none; the jobs
    // after it have run as well.
    [[nodiscard]] std::exception_ptr takeFailure();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace kestrovalen
