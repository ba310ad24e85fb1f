#include "server/PasswordQueue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using kestrovalen::server::PasswordQueue;

namespace {

// Holds the queue's one thread until opened, so that every check after it
// is queued before any of them runs.
class Gate {
public:
    void enter()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void awaitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_entered; });
    }
    void open()
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

// What the checks were called with, in order.
class Calls {
public:
    std::function<void(bool)> check(const std::string& name)
    {
        return [this, name](bool run) {
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_calls.push_back(name + (run ? "" : " dropped"));
            m_changed.notify_all();
        };
    }
    std::vector<std::string> awaitCount(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_calls.size() >= count; });
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
};

} // namespace

// A stranger's many checks wait behind one of each other address's, and the
// owner's browser, known to the account, goes before them all, though it
// comes last and from the crowd's own address.
TEST(PasswordQueue, AddressesTakeTurnsAndAKnownBrowserGoesFirst)
{
    PasswordQueue queue(1);
    Gate gate;
    Calls calls;
    queue.submit("gate", false, [&](bool) { gate.enter(); });
    gate.awaitEntered();
    for (const std::string name : {"a1", "a2", "a3", "a4", "b1", "b2", "c1"})
        queue.submit(name.substr(0, 1), false, calls.check(name));
    queue.submit("a", true, calls.check("owner"));
    gate.open();
    EXPECT_EQ(calls.awaitCount(8), (std::vector<std::string> {"owner", "a1", "b1", "c1", "a2", "b2", "a3", "a4"}));
}

// A stopped queue answers every waiting check at once, and every later one,
// as not run; the check under way finishes.
TEST(PasswordQueue, StoppingDropsWhatWaits)
{
    Calls calls;
    Gate gate;
    PasswordQueue queue(1);
    queue.submit("a", false, [&](bool run) {
        gate.enter();
        calls.check("running")(run);
    });
    gate.awaitEntered();
    queue.submit("a", false, calls.check("waiting"));
    queue.submit("b", true, calls.check("known"));
    queue.stop();
    queue.submit("c", false, calls.check("late"));
    gate.open();
    EXPECT_EQ(calls.awaitCount(4), (std::vector<std::string> {"known dropped", "waiting dropped", "late dropped", "running"}));
}
