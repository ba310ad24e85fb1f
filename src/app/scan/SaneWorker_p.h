#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrovalen {

// The one thread that makes every SANE call of the process: SANE is not
// thread-safe, and sane_init/sane_exit are process-wide, so every platform
// instance shares it. Only sane_cancel may come from elsewhere.
class SaneWorker {
public:
    // The live worker, or a new one (sane_init on its thread).
    static std::shared_ptr<SaneWorker> shared();

    ~SaneWorker();
    SaneWorker(const SaneWorker&) = delete;
    SaneWorker& operator=(const SaneWorker&) = delete;

    // Runs `task` on the worker, after every task posted before it.
    void post(std::function<void()> task);
    // Hands `fn` to the GUI thread.
    static void toGui(std::function<void()> fn);

    // Scans running on the worker; discovery waits while any runs.
    std::atomic<int> activeScans {0};

    // On the worker, once a frame's last byte has come: waits (a second at
    // most) until the reader threads the backend started have ended, before
    // the call that ends the frame cancels them.
    static void awaitBackendReaders();

private:
    SaneWorker();
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace kestrovalen
