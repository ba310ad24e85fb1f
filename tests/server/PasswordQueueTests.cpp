#include "RawApi.h"
#include "ServedEngine.h"

#include "server/HttpEngine.h"
#include "server/PasswordQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kestrovalen;
using kestrovalen::server::PasswordQueue;
using kestrovalen::test::RawApi;
using kestrovalen::test::sendAll;
using kestrovalen::test::statusOf;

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

// Each address has one check waiting at a time, and each lane only so many:
// what comes beyond is refused at once, never queued. Addresses take turns,
// and the owner's browser, known to the account, goes before them all,
// though it comes last and from the crowd's own address. A check withdrawn
// is never called, and its address may send the next.
TEST(PasswordQueue, EachAddressWaitsOnceInABoundedQueue)
{
    using Refusal = PasswordQueue::Refusal;
    PasswordQueue queue(1, 3);
    Gate gate;
    Calls calls;
    ASSERT_TRUE(queue.submit("gate", false, [&](bool) { gate.enter(); }));
    gate.awaitEntered();
    struct Case {
        const char* name;
        const char* address;
        bool known;
        Refusal refusal;
    };
    const Case cases[] = {
        {"a1", "a", false, Refusal::None},
        {"a2", "a", false, Refusal::AddressWaiting},
        {"b1", "b", false, Refusal::None},
        {"withdrawn", "c", false, Refusal::None},
        {"d1", "d", false, Refusal::Full},
        {"owner", "a", true, Refusal::None},
        {"owner again", "a", true, Refusal::AddressWaiting},
    };
    uint64_t withdrawn = 0;
    for (const Case& c : cases) {
        const auto ticket = queue.submit(c.address, c.known, calls.check(c.name));
        EXPECT_EQ(ticket.refusal, c.refusal) << c.name;
        if (std::string(c.name) == "withdrawn")
            withdrawn = ticket.id;
    }
    EXPECT_EQ(queue.waiting(), 4u);
    EXPECT_TRUE(queue.withdraw(withdrawn));
    EXPECT_FALSE(queue.withdraw(withdrawn));
    EXPECT_TRUE(queue.submit("c", false, calls.check("c1")));
    gate.open();
    EXPECT_EQ(calls.awaitCount(4), (std::vector<std::string> {"owner", "a1", "b1", "c1"}));
    EXPECT_EQ(queue.waiting(), 0u);
}

// A stopped queue answers every waiting check at once, and every later one,
// as not run; the check under way finishes.
TEST(PasswordQueue, StoppingDropsWhatWaits)
{
    Calls calls;
    Gate gate;
    PasswordQueue queue(1);
    (void)queue.submit("a", false, [&](bool run) {
        gate.enter();
        calls.check("running")(run);
    });
    gate.awaitEntered();
    (void)queue.submit("a", false, calls.check("waiting"));
    (void)queue.submit("b", true, calls.check("known"));
    queue.stop();
    (void)queue.submit("c", false, calls.check("late"));
    gate.open();
    EXPECT_EQ(calls.awaitCount(4), (std::vector<std::string> {"known dropped", "waiting dropped", "late dropped", "running"}));
}

namespace {

// The status of a request on a new connection from `source`.
int statusFrom(const char* source, int port, const std::string& path)
{
    const int fd = RawApi::connectFrom(source, port);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const int status = fd >= 0 && sendAll(fd, request) ? statusOf(RawApi::readToEnd(fd)) : -1;
    ::close(fd);
    return status;
}

} // namespace

// Sign-ins waiting for their check hold their places like any other wait: on
// a full server a newcomer pushes out the oldest of them, which the queue
// then forgets. An address's second sign-in while its first waits, and one
// past the queue's bound, are refused at once and hold nothing.
TEST(PasswordQueue, WaitingChecksHoldNoPlaceTheOwnerNeeds)
{
    constexpr int places = 6;
    PasswordQueue queue(1, 5);
    Gate gate;
    ASSERT_TRUE(queue.submit("gate", false, [&](bool) { gate.enter(); }));
    gate.awaitEntered();

    // A route that answers through the queue, as the sign-in page does, and
    // one that answers at once.
    server::Router router;
    router.route("GET", "/check", server::Credential::None, [&queue](const server::Request& request, server::Response& response) {
        response.later = [&queue, address = request.remoteAddr](const std::shared_ptr<server::Deferred>& answer) {
            const auto reply = [answer](int status) {
                server::Response page;
                page.status = status;
                answer->send(std::move(page));
            };
            const auto ticket = queue.submit(address, false, [answer, reply](bool run) {
                if (answer->take())
                    reply(run ? 200 : 503);
            });
            if (ticket)
                answer->whenPushedOut([&queue, id = ticket.id] { queue.withdraw(id); });
            else if (answer->take())
                reply(ticket.refusal == PasswordQueue::Refusal::Full ? 503 : 429);
        };
    });
    router.route("GET", "/info", server::Credential::None, [](const server::Request&, server::Response& response) {
        response.status = 200;
    });
    server::HttpEngine::Limits limits;
    limits.maxConnections = places;
    limits.headTimeoutMs = 3600 * 1000;
    test::ServedEngine served(limits, router);
    server::HttpEngine& engine = served.engine();
    const int port = served.port();
    ASSERT_GT(port, 0);
    // However the test ends: the queue's thread is let go before the engine ends.
    struct Ending {
        Gate& gate;
        ~Ending() { gate.open(); }
    } ending {gate};
    const auto shows = [&](size_t placesHeld, size_t waiting) {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(RawApi::answerBoundSeconds);
        for (;;) {
            const auto now = engine.accounting();
            if (now.places == placesHeld && now.waiting == waiting && queue.waiting() == waiting)
                return true;
            if (std::chrono::steady_clock::now() > bound)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };

    std::vector<int> waiting;
    for (int address = 1; address <= 5; ++address) {
        const std::string source = "127.0.8." + std::to_string(address);
        waiting.push_back(RawApi::connectFrom(source.c_str(), port));
        ASSERT_TRUE(sendAll(waiting.back(), "GET /check HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        ASSERT_TRUE(shows(size_t(address), size_t(address)));
    }
    EXPECT_EQ(statusFrom("127.0.8.1", port, "/check"), 429) << "its first one waits";
    ASSERT_TRUE(shows(5, 5));
    EXPECT_EQ(statusFrom("127.0.8.6", port, "/check"), 503) << "the queue is full";
    ASSERT_TRUE(shows(5, 5));

    // A head fills the last place; the newcomer pushes out the oldest wait.
    const int head = RawApi::connectFrom("127.0.8.7", port);
    ASSERT_TRUE(sendAll(head, "GET /info HTTP/1.1\r\n"));
    ASSERT_TRUE(shows(places, 5));
    EXPECT_EQ(statusFrom("127.0.8.8", port, "/info"), 200);
    EXPECT_EQ(statusOf(RawApi::readToEnd(waiting.front())), 503);
    EXPECT_TRUE(shows(places - 1, 4)) << "the queue forgot it";

    gate.open();
    for (size_t i = 1; i < waiting.size(); ++i)
        EXPECT_EQ(statusOf(RawApi::readToEnd(waiting[i])), 200);
    for (const int fd : waiting)
        ::close(fd);
    ::close(head);
}
