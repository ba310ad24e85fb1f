#include "RawApi.h"
#include "ServedEngine.h"

#include "support/NetworkNamespace.h"

#include "server/HttpEngine.h"
#include "server/PasswordQueue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kestrovalen;
using kestrovalen::server::PasswordQueue;
using kestrovalen::test::NetworkNamespace;
using kestrovalen::test::RawApi;
using kestrovalen::test::ServerProcess;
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
// what comes beyond is refused at once, never queued. Addresses take turns
// (one that asked again waits behind those that did not), and the owner's
// browser, known to the account, goes before them all, though it comes last
// and from the crowd's own address. A check withdrawn is never called, and
// its address may send the next.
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
        {"b1", "b", false, Refusal::None},
        {"withdrawn", "c", false, Refusal::None},
        {"d1", "d", false, Refusal::Full},
        {"a2", "a", false, Refusal::AddressWaiting},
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
    EXPECT_EQ(calls.awaitCount(4), (std::vector<std::string> {"owner", "b1", "a1", "c1"}));
    EXPECT_EQ(queue.waiting(), 0u);
}

// Strangers' checks go by how much their address asked lately, its refused
// tries included: an address that keeps trying goes after one that came
// later and tried once, and a full lane gives the place of the one that
// asked most to a newcomer that asked less, such as the owner's new browser
// behind a crowd that keeps trying. Newcomers that asked as much as every
// waiting one are refused, as before, and the owner's known browser still
// goes first.
TEST(PasswordQueue, AnAddressThatAskedLessGoesFirstAndTakesThePlaceOfOneThatAskedMore)
{
    using Refusal = PasswordQueue::Refusal;
    struct Try {
        const char* name;
        const char* address;
        bool known;
        Refusal refusal;
    };
    const struct {
        const char* what;
        size_t perLane;
        std::vector<Try> tries;
        std::vector<std::string> calls;
    } rows[] = {
        {"in turn",
         8,
         {{"a1", "a", false, Refusal::None},
          {"a2", "a", false, Refusal::AddressWaiting},
          {"a3", "a", false, Refusal::AddressWaiting},
          {"b1", "b", false, Refusal::None},
          {"b2", "b", false, Refusal::AddressWaiting},
          {"c1", "c", false, Refusal::None}},
         {"c1", "b1", "a1"}},
        {"into a full lane",
         3,
         {{"crowd1", "crowd", false, Refusal::None},
          {"crowd2", "crowd", false, Refusal::AddressWaiting},
          {"crowd3", "crowd", false, Refusal::AddressWaiting},
          {"b1", "b", false, Refusal::None},
          {"b2", "b", false, Refusal::AddressWaiting},
          {"c1", "c", false, Refusal::None},
          {"new browser", "owner", false, Refusal::None},
          {"d1", "d", false, Refusal::None},
          {"e1", "e", false, Refusal::Full},
          {"crowd4", "crowd", false, Refusal::Full},
          {"known browser", "crowd", true, Refusal::None}},
         {"crowd1 dropped", "b1 dropped", "known browser", "c1", "new browser", "d1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PasswordQueue queue(1, row.perLane);
        Gate gate;
        Calls calls;
        ASSERT_TRUE(queue.submit("gate", false, [&](bool) { gate.enter(); }));
        gate.awaitEntered();
        for (const Try& t : row.tries)
            EXPECT_EQ(queue.submit(t.address, t.known, calls.check(t.name)).refusal, t.refusal) << t.name;
        gate.open();
        EXPECT_EQ(calls.awaitCount(row.calls.size()), row.calls);
    }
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
    EXPECT_EQ(statusFrom("127.0.8.6", port, "/check"), 503) << "the queue is full";
    ASSERT_TRUE(shows(5, 5));
    EXPECT_EQ(statusFrom("127.0.8.1", port, "/check"), 429) << "its first one waits";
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

namespace {

constexpr char ownerEmail[] = "erika%40example.org";
constexpr char ownerPassword[] = "richtig-geheim";

// A sign-in as the browser page's form sends it, for a server on [::1].
std::string signInRequest(const std::string& email, const std::string& password, const std::string& cookie = {})
{
    const std::string body = "challenge=" + std::string(43, 'A') + "&state=s&device=d&email=" + email + "&password=" + password;
    return "POST /connect HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        + (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") + "Content-Length: " + std::to_string(body.size())
        + "\r\n\r\n" + body;
}

// The value of a field of an answer's head, empty when it has none.
std::string field(const std::string& answer, const std::string& name)
{
    const size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > answer.find("\r\n\r\n"))
        return {};
    const size_t from = at + name.size() + 4;
    return answer.substr(from, answer.find("\r\n", from) - from);
}

// Networks that keep sending wrong sign-ins, each for an address of its own
// making, one at a time from each network: the next as soon as one is
// answered, or after the wait a refusal asks for.
class Crowd {
public:
    Crowd(std::vector<std::string> sources, int port)
        : m_port(port)
    {
        for (std::string& source : sources)
            m_members.push_back(Member {std::move(source)});
        m_unanswered = m_members.size();
        m_thread = std::thread([this] { run(); });
    }
    ~Crowd()
    {
        m_stop = true;
        m_thread.join();
        for (Member& member : m_members) {
            if (member.fd >= 0)
                ::close(member.fd);
        }
    }

    // Until each network has had an answer.
    void awaitEachAnswered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_unanswered == 0; });
    }
    [[nodiscard]] int answered(int status) const
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        const auto found = m_statuses.find(status);
        return found == m_statuses.end() ? 0 : found->second;
    }

private:
    struct Member {
        std::string source;
        int fd = -1;
        std::string answer;
        bool answered = false;
        std::chrono::steady_clock::time_point next {};
        int sent = 0;
    };

    void send(Member& member)
    {
        member.fd = NetworkNamespace::connectFrom(member.source, "::1", m_port);
        const std::string email = "x" + std::to_string(member.sent++) + "-" + std::to_string(&member - m_members.data())
            + "%40example.org";
        if (member.fd < 0 || !sendAll(member.fd, signInRequest(email, "falsch"))) {
            if (member.fd >= 0)
                ::close(member.fd);
            member.fd = -1;
            member.next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            return;
        }
        ::fcntl(member.fd, F_SETFL, ::fcntl(member.fd, F_GETFL) | O_NONBLOCK);
        member.answer.clear();
    }

    // Reads what came; at the answer's end, counts it and closes.
    void read(Member& member)
    {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::recv(member.fd, buffer, sizeof buffer, 0)) > 0)
            member.answer.append(buffer, size_t(got));
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        ::close(member.fd);
        member.fd = -1;
        const int status = statusOf(member.answer);
        const std::string wait = field(member.answer, "Retry-After");
        member.next = std::chrono::steady_clock::now() + std::chrono::seconds(wait.empty() ? 0 : std::stoi(wait));
        const std::lock_guard<std::mutex> guard(m_mutex);
        ++m_statuses[status];
        if (!std::exchange(member.answered, true) && --m_unanswered == 0)
            m_changed.notify_all();
    }

    void run()
    {
        while (!m_stop) {
            const auto now = std::chrono::steady_clock::now();
            std::vector<pollfd> waiting;
            std::vector<Member*> whose;
            for (Member& member : m_members) {
                if (member.fd < 0 && now >= member.next)
                    send(member);
                if (member.fd >= 0) {
                    waiting.push_back(pollfd {member.fd, POLLIN, 0});
                    whose.push_back(&member);
                }
            }
            // A round of the loop, not a wait for anything.
            (void)::poll(waiting.data(), waiting.size(), 20);
            for (size_t i = 0; i < waiting.size(); ++i) {
                if (waiting[i].revents != 0)
                    read(*whose[i]);
            }
        }
    }

    const int m_port;
    std::vector<Member> m_members;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int, int> m_statuses;
    size_t m_unanswered = 0;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

} // namespace

// Behind two hundred /64 networks that keep sending wrong sign-ins, from
// real addresses of their own, the owner's new browser gets in at its first
// try each time. The browser that signed in before gets in after someone
// behind its address spent the address's allowance: it has one of its own.
// Refusals for the queue's load spend no one's allowance, so the crowd
// itself hears no 429 while it waits as told.
TEST(PasswordQueue, TheOwnersBrowserGetsInBehindTwoHundredNetworksWithAnAllowanceOfItsOwn)
{
    std::vector<std::string> crowd;
    for (int network = 1; network <= 200; ++network)
        crowd.push_back("fd00:95:0:" + std::to_string(network) + "::1");
    // The owner's new browser, on the road; at home, the browser that signed
    // in before and someone else.
    const std::string newBrowser = "fd00:95:1:1::1";
    const std::string knownBrowser = "fd00:95:1:2::1";
    const std::string household = "fd00:95:1:2::2";
    std::vector<std::string> addresses = crowd;
    addresses.insert(addresses.end(), {newBrowser, knownBrowser, household});
    const NetworkNamespace network(addresses);
    if (!network.failure().empty())
        GTEST_SKIP() << "needs IPv6 addresses of its own in a network namespace, which it could not make: " << network.failure();

    ServerProcess server({QStringLiteral("--listen"), QStringLiteral("[::1]:0")});
    server.admin({QStringLiteral("add-user"), QStringLiteral("--email"), QStringLiteral("erika@example.org"),
                  QStringLiteral("--name"), QStringLiteral("Erika Muster"), QStringLiteral("--verified")},
                 QByteArray(ownerPassword) + '\n');
    const auto signIn = [&](const std::string& source, const std::string& email, const std::string& password,
                            const std::string& cookie = {}) {
        const int fd = NetworkNamespace::connectFrom(source, "::1", server.port());
        const std::string answer = fd >= 0 && sendAll(fd, signInRequest(email, password, cookie)) ? RawApi::readToEnd(fd) : "";
        ::close(fd);
        return answer;
    };
    const std::string first = signIn(knownBrowser, ownerEmail, ownerPassword);
    ASSERT_EQ(statusOf(first), 303) << first;
    const std::string setCookie = field(first, "Set-Cookie");
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));

    // Someone at home spends the address's allowance on wrong passwords: one
    // try waits for its check while the next ones, refused at once as the
    // address's second, each spend one as well, so that it is spent however
    // long a check takes. Once it is, the refusal asks for a longer wait than
    // the queue's.
    const int waiting = NetworkNamespace::connectFrom(household, "::1", server.port());
    ASSERT_TRUE(waiting >= 0 && sendAll(waiting, signInRequest("jemand%40example.org", "falsch")));
    bool spent = false;
    for (int time = 0; !spent && time < 100; ++time) {
        const std::string answer = signIn(household, "jemand" + std::to_string(time) + "%40example.org", "falsch");
        const int status = statusOf(answer);
        ASSERT_TRUE(status == 401 || status == 429) << status;
        spent = status == 429 && field(answer, "Retry-After") != "1";
    }
    EXPECT_TRUE(spent) << "the address's allowance is spent";
    const int waited = statusOf(RawApi::readToEnd(waiting));
    ::close(waiting);
    EXPECT_TRUE(waited == 401 || waited == 429) << waited;
    EXPECT_EQ(statusOf(signIn(knownBrowser, ownerEmail, ownerPassword, cookie)), 303);

    Crowd wrong(crowd, server.port());
    wrong.awaitEachAnswered();
    for (int time = 0; time < 3; ++time)
        EXPECT_EQ(statusOf(signIn(newBrowser, ownerEmail, ownerPassword)), 303) << "sign-in " << time;
    EXPECT_EQ(statusOf(signIn(knownBrowser, ownerEmail, ownerPassword, cookie)), 303);
    EXPECT_GT(wrong.answered(503), 0) << "the crowd filled the queue";
    EXPECT_GT(wrong.answered(401), 0) << "its checks ran too";
    EXPECT_EQ(wrong.answered(429), 0) << "turned away for the load, it spent nothing";
}
