#include "app/scan/SaneWorker_p.h"

#include "app/scan/ScannerLog.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <sane/sane.h>

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace kestrovalen {

namespace {

// Backends run their readers as threads with asynchronous cancellation and
// cancel them as a page ends, while the reader may be leaving through
// pthread_exit. The C library loads its unwinder there on first use, and a
// reader cancelled inside that load dies holding the loader's locks: every
// later thread start or plugin load in the process then waits forever. One
// thread of our own leaving the same way first has the unwinder loaded
// before any reader exists.
void loadThreadUnwinder()
{
    pthread_t thread {};
    if (pthread_create(&thread, nullptr, [](void*) -> void* { pthread_exit(nullptr); }, nullptr) == 0)
        pthread_join(thread, nullptr);
}

// Threads inherit their creator's name, so the backend's readers carry the
// worker's.
constexpr char workerName[] = "sane-worker";

bool backendReaderRunning()
{
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return false;
    const std::string self = std::to_string(gettid());
    bool running = false;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.' || self == entry->d_name)
            continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
        if (FILE* comm = std::fopen(path, "re")) {
            char name[32] = {};
            const bool read = std::fgets(name, sizeof name, comm) != nullptr;
            std::fclose(comm);
            if (read && std::strncmp(name, workerName, sizeof workerName - 1) == 0
                && (name[sizeof workerName - 1] == '\n' || name[sizeof workerName - 1] == '\0')) {
                running = true;
                break;
            }
        }
    }
    closedir(tasks);
    return running;
}

} // namespace

std::shared_ptr<SaneWorker> SaneWorker::shared()
{
    static std::mutex mutex;
    static std::weak_ptr<SaneWorker> current;
    const std::lock_guard lock(mutex);
    std::shared_ptr<SaneWorker> worker = current.lock();
    if (!worker) {
        worker = std::shared_ptr<SaneWorker>(new SaneWorker);
        current = worker;
    }
    return worker;
}

SaneWorker::SaneWorker()
    : m_thread([this] { run(); })
{
}

SaneWorker::~SaneWorker()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void SaneWorker::post(std::function<void()> task)
{
    {
        const std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void SaneWorker::toGui(std::function<void()> fn)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// Backends that read in threads set them to asynchronous cancellation and
// cancel them when the frontend's read ends the frame. A reader cancelled
// while it frees its buffer dies holding the allocator's lock, and the next
// thread to use that memory arena waits forever. A reader that has sent its
// last byte ends by itself in a moment; a backend whose reader lives on
// costs at most the second.
void SaneWorker::awaitBackendReaders()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (backendReaderRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void SaneWorker::run()
{
    pthread_setname_np(pthread_self(), workerName);
    loadThreadUnwinder();
    SANE_Int version = 0;
    const SANE_Status status = sane_init(&version, nullptr);
    if (status != SANE_STATUS_GOOD)
        qCCritical(scannerLog, "sane_init failed: %s", sane_strstatus(status));
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            // Pending closes still run before SANE goes away.
            if (m_tasks.empty())
                break;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
    if (status == SANE_STATUS_GOOD)
        sane_exit();
}

} // namespace kestrovalen
