// How requests are read and answers written: one strict reading of every
// head, refusals the client hears, ranges that cost no memory, uploads that
// may take their time.
#include "RawApi.h"
#include "ServedEngine.h"

#include "kit/network/Household.h"
#include "server/RunningServer.h"

#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// Whether the server has said anything on the connection within the time.
// Used only where the answer must not come: a slow machine can only make
// such a check pass, never fail.
bool answeredWithin(int fd, int ms)
{
    pollfd entry {fd, POLLIN, 0};
    return ::poll(&entry, 1, ms) > 0;
}

// The status of the whole request sent on a new connection, read once the
// last byte is out.
int statusOfWhole(int port, const std::string& request)
{
    const int fd = RawApi::connectFrom("127.0.0.1", port);
    if (fd < 0)
        return -1;
    const int status = sendAll(fd, request) ? statusOf(RawApi::readToEnd(fd)) : -1;
    ::close(fd);
    return status;
}

std::string requestOf(const std::string& method, const std::string& path, const std::string& type, const std::string& body,
                      const std::string& extraHeaders = {})
{
    return method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type + "\r\n" + extraHeaders
        + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Waits until the server's accounting shows what `holds` asks; false when it
// never does within the bound of any raw exchange.
bool accountingShows(const server::RunningServer& running,
                     const std::function<bool(const server::HttpEngine::Accounting&)>& holds)
{
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(RawApi::answerBoundSeconds);
    while (!holds(running.server().accounting())) {
        if (std::chrono::steady_clock::now() > bound)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A connection from `source` that has sent a head declaring `declared`
// bytes of body and then `sent` of them.
int partialBody(int port, const char* source, const std::string& method, const std::string& path,
                const std::string& headers, size_t declared, size_t sent)
{
    const int fd = RawApi::connectFrom(source, port);
    const std::string head = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers
        + "Connection: close\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
    EXPECT_TRUE(sendAll(fd, head + std::string(sent, 'a')));
    return fd;
}

// Ends the bodies and closes the connections: how many of them had been
// answered 503. A body cut short gets no answer.
int pushedOut(const std::vector<int>& connections)
{
    int refused = 0;
    for (const int fd : connections) {
        ::shutdown(fd, SHUT_WR);
        refused += statusOf(RawApi::readToEnd(fd)) == 503 ? 1 : 0;
        ::close(fd);
    }
    return refused;
}

} // namespace

// Heads that a lenient reader would take one way and a proxy another are
// refused at once, not after a time-out; an absolute-form target is routed.
TEST(HttpServing, MalformedHeadsAreRefusedAtOnce)
{
    // Ten minutes for a head: an answer that waited for a time-out would
    // not come within the test's bound.
    ServerProcess server({QStringLiteral("--head-timeout"), QStringLiteral("600")});
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::string port = std::to_string(server.port());
    const Case cases[] = {
        {"folded line", "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\n  2\r\n\r\n", 400},
        {"space before colon", "GET /api/v1/server HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400},
        {"CR in a value", "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\rb\r\n\r\n", 400},
        {"NUL in a value", "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a" + std::string(1, '\0') + "b\r\n\r\n", 400},
        {"no Host", "GET /api/v1/server HTTP/1.1\r\nX-A: 1\r\n\r\n", 400},
        {"two Hosts", "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.org\r\n\r\n", 400},
        {"bare LF", "GET /api/v1/server HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
        {"two spaces", "GET  /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"fragment", "GET /api/v1/server#x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"POST without length", "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 411},
        {"absolute form", "GET http://127.0.0.1:" + port + "/api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
        {"plain", "GET /api/v1/server?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
        // A body that starts with a space is no folded line.
        {"body after the head", "PUT /api/v1/items/" + randomItemId() + "/blob HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kestrovalen-Blob-SHA256: "
             + std::string(64, '0') + "\r\nContent-Length: 2\r\n\r\n x", 401},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RawApi::rawStatus(server.port(), c.request), c.status) << c.name;
}

// A refused upload is answered, not reset: the client sends its whole body
// without asking first, and must still read why it was refused.
TEST(HttpServing, RefusedUploadsHearTheirStatus)
{
    ServerProcess server({QStringLiteral("--max-file"), QStringLiteral("10000000")});
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    const std::string nineMiB = randomBytes(9 * 1024 * 1024);
    const std::string tooLarge = randomBytes(10000001);
    for (int round = 0; round < 5; ++round) {
        RawApi fresh(server);
        const std::string path = "/api/v1/items/" + randomItemId() + "/blob";
        EXPECT_EQ(fresh.put(path, nineMiB, {{"X-Kestrovalen-Blob-SHA256", RawApi::sha256(nineMiB)}}, "application/octet-stream")
                      .status,
                  401)
            << round;
        EXPECT_EQ(fresh.put(path, tooLarge, with(account.auth(), "X-Kestrovalen-Blob-SHA256", RawApi::sha256(tooLarge)),
                            "application/octet-stream")
                      .status,
                  413)
            << round;
    }
    EXPECT_EQ(api.get("/api/v1/account", account.auth()).json()["usedBytes"], 0);
    EXPECT_EQ(blobFiles(server), 0) << "nothing of a refused upload stays on disk";
}

// An upload from a slow uplink arrives however long it takes, as long as it
// keeps coming, even on a server that wants heads within a second; a large
// one arrives whole.
TEST(HttpServing, SlowAndLargeUploadsComplete)
{
    {
        ServerProcess server({QStringLiteral("--head-timeout"), QStringLiteral("1")});
        RawApi api(server);
        TestAccount account;
        account.create(api, server.baseUrl());

        // 96 KiB at 30 KiB a second: far below any rate a total deadline
        // could ask for, each piece well within the time-out between reads.
        // The head is ready before connecting, so its second is not spent
        // on hashing.
        const std::string slow = randomBytes(96 * 1024);
        const std::string slowId = randomItemId();
        const std::string head = "PUT /api/v1/items/" + slowId + "/blob HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                                 + account.token + "\r\nX-Kestrovalen-Blob-SHA256: " + RawApi::sha256(slow)
                                 + "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: "
                                 + std::to_string(slow.size()) + "\r\n\r\n";
        const int fd = RawApi::connectFrom("127.0.0.1", server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, head));
        for (size_t done = 0; done < slow.size(); done += 3 * 1024) {
            ASSERT_TRUE(sendAll(fd, slow.substr(done, 3 * 1024)));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(statusOf(RawApi::readToEnd(fd)), 200);
        ::close(fd);
        EXPECT_TRUE(api.get("/api/v1/items/" + slowId + "/blob", account.auth()).body == slow);
    }

    // On the usual head deadline: the client copies all 50 MB into its
    // request before the head leaves, which on a busy machine can take
    // longer than a second.
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    const std::string large = randomBytes(50 * 1000 * 1000);
    const std::string largeId = randomItemId();
    ASSERT_EQ(api.putBlob(account.token, largeId, large).status, 200);
    const Reply back = api.get("/api/v1/items/" + largeId + "/blob", account.auth());
    EXPECT_EQ(back.body.size(), large.size());
    EXPECT_TRUE(back.body == large);
}

// Ranges of a blob are served from the file; too many or overlapping ones
// get the whole file once, not a copy per range; nothing else is ranged,
// and a ranged share fetch still spends its one view.
TEST(HttpServing, RangesAreServedFromTheFileOnly)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    const std::string blob = randomBytes(100000);
    const std::string id = randomItemId();
    ASSERT_EQ(api.putBlob(account.token, id, blob).status, 200);
    const std::string path = "/api/v1/items/" + id + "/blob";
    auto ranged = [&](const std::string& range) { return api.get(path, with(account.auth(), "Range", range)); };

    const Reply one = ranged("bytes=10-19");
    EXPECT_EQ(one.status, 206);
    EXPECT_EQ(one.body, blob.substr(10, 10));
    EXPECT_EQ(one.header("Content-Range"), "bytes 10-19/100000");
    const Reply tail = ranged("bytes=-5");
    EXPECT_EQ(tail.body, blob.substr(99995));

    const Reply two = ranged("bytes=0-1,50-52");
    EXPECT_EQ(two.status, 206);
    EXPECT_NE(two.header("Content-Type").find("multipart/byteranges"), std::string::npos);
    EXPECT_NE(two.body.find(blob.substr(50, 3)), std::string::npos);
    EXPECT_LT(two.body.size(), 1000u);

    std::string many = "bytes=0-";
    for (int i = 0; i < 2600; ++i)
        many += ",0-";
    for (const std::string& whole : {many, std::string("bytes=0-10,5-20"), std::string("bytes=x")}) {
        const Reply reply = ranged(whole);
        EXPECT_EQ(reply.status, 200) << whole.substr(0, 20);
        EXPECT_EQ(reply.body.size(), blob.size()) << "the file once, not once per range";
    }
    EXPECT_EQ(ranged("bytes=200000-").status, 416);

    const Reply script = api.get("/s/share.js", {{"Range", many}});
    EXPECT_EQ(script.status, 200);
    EXPECT_TRUE(script.body == api.get("/s/share.js").body);

    const Reply created = api.post("/api/v1/shares", blob,
                                   with(with(account.auth(), "X-Kestrovalen-Expires-Hours", "1"), "X-Kestrovalen-Max-Views", "1"),
                                   "application/octet-stream");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string bundle = "/s/" + created.json().value("id", "") + "/bundle";
    const Reply fetched = api.get(bundle, {{"Range", "bytes=0-9"}});
    EXPECT_EQ(fetched.status, 200);
    EXPECT_TRUE(fetched.body == blob);
    EXPECT_GE(api.get(bundle).status, 400) << "the one view is spent";
}

// Challenges are paced on the request as the router sees it: a query or an
// absolute-form target waits its turn like the plain line, and forms that
// could be read two ways are refused. With pacing switched off the plain
// second request would be answered at once.
TEST(HttpServing, EveryFormOfAPacedRequestWaitsItsTurn)
{
    ServerProcess server({QStringLiteral("--challenge-limit"), QStringLiteral("1")});
    const std::string body = json {{"accountId", randomItemId()}}.dump();
    const std::string port = std::to_string(server.port());
    auto challenge = [&](const std::string& line) {
        return line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    EXPECT_EQ(RawApi::rawStatus(server.port(), challenge("POST /api/v1/auth/challenge")), 200) << "the minute's one";

    struct Variant {
        const char* name;
        std::string line;
        bool refused;
    };
    const Variant variants[] = {
        {"plain", "POST /api/v1/auth/challenge", false},
        {"query", "POST /api/v1/auth/challenge?x=1", false},
        {"absolute form", "POST http://127.0.0.1:" + port + "/api/v1/auth/challenge", false},
        {"encoded path", "POST /api/v1/auth/%63hallenge", false},
        {"two spaces", "POST  /api/v1/auth/challenge", true},
        {"fragment", "POST /api/v1/auth/challenge#x", true},
    };
    std::vector<int> waiting;
    for (const Variant& variant : variants) {
        const int fd = RawApi::connectFrom("127.0.0.1", server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, challenge(variant.line)));
        if (variant.refused) {
            EXPECT_EQ(statusOf(RawApi::readToEnd(fd)), 400) << variant.name;
            ::close(fd);
        } else {
            waiting.push_back(fd);
        }
    }
    // Another address is not held up by them...
    const int other = RawApi::connectFrom("127.0.0.2", server.port());
    ASSERT_TRUE(sendAll(other, challenge("POST /api/v1/auth/challenge")));
    EXPECT_EQ(statusOf(RawApi::readToEnd(other)), 200);
    ::close(other);
    // ...while none of them has been answered ahead of its turn.
    for (size_t i = 0; i < waiting.size(); ++i) {
        EXPECT_FALSE(answeredWithin(waiting[i], i == 0 ? 1000 : 0)) << variants[i].name;
        ::close(waiting[i]);
    }
}

// Before anyone is known a body costs nothing: 8 MiB forms and JSON objects
// of a million members, eight at once, to a path no route takes and to every
// route that takes a body without credentials, are each refused on their
// head. What a signed-in device sends holds memory only as it arrives, one
// account has only a few bodies in memory at once, and a body too wide to be
// a request of the API is refused before it is parsed.
TEST(HttpServing, BodiesStayWithinTheMemoryBudget)
{
    constexpr uint64_t budget = 20 * 1024 * 1024;
    server::RunningServer running([](server::ServerOptions& options) { options.bodyMemoryBytes = budget; });
    const int port = running.url().port();
    const std::string item = "/api/v1/items/" + randomItemId();
    std::string form;
    while (form.size() < 8 * 1024 * 1024 - 8)
        form += "a=1&";
    std::string wide = "{";
    while (wide.size() < 8 * 1024 * 1024 - 16)
        wide += "\"a\":0,";
    wide += "\"a\":0}";
    struct Case {
        const char* method;
        std::string path;
        bool json;
        int status;
    };
    const Case cases[] = {
        {"POST", "/nowhere", false, 404},
        {"POST", "/nowhere", true, 404},
        {"POST", "/connect", false, 413},
        {"POST", "/api/v1/accounts", true, 413},
        {"POST", "/api/v1/auth/challenge", true, 413},
        {"POST", "/api/v1/auth/session", true, 413},
        {"POST", "/api/v1/account/delete", true, 401},
        {"PUT", "/api/v1/account/key", true, 401},
        {"POST", "/api/v1/connect/token", true, 413},
        {"POST", "/api/v1/employer/join", true, 413},
        {"POST", "/api/v1/pairing", true, 401},
        {"PUT", "/api/v1/webpair/" + randomItemId(), true, 401},
        {"PUT", item, true, 401},
    };
    for (const Case& c : cases) {
        const std::string request = c.json ? requestOf(c.method, c.path, "application/json", wide)
                                           : requestOf(c.method, c.path, "application/x-www-form-urlencoded", form);
        std::vector<std::future<int>> statuses;
        for (int i = 0; i < 8; ++i)
            statuses.push_back(std::async(std::launch::async, [&] { return statusOfWhole(port, request); }));
        for (auto& status : statuses)
            EXPECT_EQ(status.get(), c.status) << c.method << ' ' << c.path;
    }
    EXPECT_EQ(running.server().bodyBytesPeak(), 0u) << "no stranger's body was held";
    EXPECT_EQ(statusOfWhole(port, requestOf("POST", "/connect", "application/x-www-form-urlencoded", form.substr(0, 17 * 4))), 400)
        << "a form of more fields than the page has";

    RawApi api(port);
    TestAccount account;
    account.create(api, running.url().toString());
    // A body holds nothing before its bytes come, whatever its head declares;
    // one account has only as many bodies in memory at once as a household
    // of its computers sends.
    constexpr size_t bodiesOfOneAccount = householdComputers * requestsAtOnce;
    const std::string small = "{}";
    auto start = [&](const std::string& body) {
        const int fd = RawApi::connectFrom("127.0.0.1", port);
        char interim[26] = {};
        EXPECT_TRUE(sendAll(fd, "PUT " + item + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + account.token
                                    + "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nConnection: close\r\n"
                                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
        EXPECT_EQ(::read(fd, interim, 25), 25);
        return std::make_pair(fd, std::string(interim));
    };
    std::vector<std::pair<int, std::string>> held;
    for (size_t i = 0; i < bodiesOfOneAccount; ++i)
        held.push_back(start(i == 0 ? wide : small));
    for (const auto& body : held)
        EXPECT_EQ(body.second, "HTTP/1.1 100 Continue\r\n\r\n");
    const auto refused = start(small);
    EXPECT_EQ(statusOf(refused.second), 429);
    const std::string refusal = refused.second + RawApi::readToEnd(refused.first);
    EXPECT_NE(refusal.find("Retry-After: "), std::string::npos) << refusal;
    EXPECT_EQ(running.server().bodyBytesHeld(), 0u);
    for (const auto& body : held) {
        const bool first = &body == &held.front();
        ASSERT_TRUE(sendAll(body.first, first ? wide : small));
        EXPECT_EQ(statusOf(RawApi::readToEnd(body.first)), 400) << (first ? "too wide to be parsed" : "not a description");
    }
    // Its bodies done, the account may send the next.
    const auto next = start(small);
    EXPECT_EQ(next.second, "HTTP/1.1 100 Continue\r\n\r\n");
    for (const auto& body : held)
        ::close(body.first);
    ::close(refused.first);
    ::close(next.first);
    EXPECT_EQ(running.server().bodyBytesHeld(), 0u);
    EXPECT_LE(running.server().bodyBytesPeak(), budget);
}

// Bodies are counted as their bytes arrive, and when the budget is short the
// slowest body of whoever holds more than an even share is pushed out for a
// newcomer within its share; progress is the test's own, so only what the
// server counts is asserted. Strangers who declare bodies and send none hold
// nothing; strangers from many addresses who fill the budget with half-sent
// forms give way to the owner's sign-in; an account whose slow descriptions
// fill the budget gives way to another account's.
TEST(HttpServing, BodiesHoldWhatArrivedWithinTheirShares)
{
    constexpr uint64_t budget = 1024 * 1024;
    server::RunningServer running([](server::ServerOptions& options) {
        options.bodyMemoryBytes = budget;
        options.minBodyRate = 0;
        options.bodyTimeoutSeconds = 3600;
    });
    const int port = running.url().port();
    RawApi api(port);
    TestAccount owner;
    owner.create(api, running.url().toString());
    const auto challengeStatus = [&] {
        return api.post("/api/v1/auth/challenge", json {{"accountId", owner.id()}}.dump()).status;
    };
    std::vector<int> strangers;
    // Heads alone, from eight addresses: nothing held.
    for (int i = 0; i < 16; ++i) {
        const std::string source = "127.0.2." + std::to_string(1 + i % 8);
        strangers.push_back(partialBody(port, source.c_str(), "POST", "/connect",
                                        "Content-Type: application/x-www-form-urlencoded\r\n", 8192, 0));
    }
    ASSERT_TRUE(accountingShows(running, [](const auto& a) { return a.bodiesArriving == 16; }));
    EXPECT_EQ(running.server().accounting().bodyBytes, 0u);
    // Half-sent forms from 32 addresses, four each, fill the budget: each
    // holds the room of its form, 8 KiB.
    for (int i = 0; i < 128; ++i) {
        const std::string source = "127.0.3." + std::to_string(1 + i % 32);
        strangers.push_back(partialBody(port, source.c_str(), "POST", "/connect",
                                        "Content-Type: application/x-www-form-urlencoded\r\n", 8192, 4096));
    }
    ASSERT_TRUE(accountingShows(running, [](const auto& a) { return a.bodyBytes == 128 * 8192; }));
    {
        const auto full = running.server().accounting();
        EXPECT_EQ(full.bodyByAddress.size(), 32u);
        for (const auto& [address, bytes] : full.bodyByAddress)
            EXPECT_EQ(bytes, 4u * 8192) << address;
    }
    // The owner's sign-in pushes out one stranger's form and takes its room.
    EXPECT_EQ(challengeStatus(), 200);
    ASSERT_TRUE(accountingShows(running, [](const auto& a) { return a.bodiesArriving == 16 + 127; }));
    EXPECT_EQ(running.server().accounting().bodyBytes, 127u * 8192);
    EXPECT_LE(running.server().bodyBytesPeak(), budget);
    EXPECT_EQ(pushedOut(strangers), 1);
    strangers.clear();
    ASSERT_TRUE(accountingShows(running, [](const auto& a) { return a.bodiesArriving == 0 && a.bodyBytes == 0; }));

    // A second account on an address of its own: two slow descriptions of
    // 384 KiB that have brought 300 KiB each hold their whole room.
    TestAccount other;
    other.create(api, running.url().toString());
    const std::string otherAuth = "Authorization: Bearer " + other.token + "\r\nContent-Type: application/json\r\n";
    for (int i = 0; i < 2; ++i)
        strangers.push_back(partialBody(port, "127.0.4.1", "PUT", "/api/v1/items/" + randomItemId(), otherAuth, 384 * 1024,
                                        300 * 1024));
    ASSERT_TRUE(accountingShows(running, [](const auto& a) { return a.bodyBytes == 2 * 384 * 1024; }));
    EXPECT_EQ(running.server().accounting().bodyByHolder.at("account " + other.id()), 2u * 384 * 1024);
    // The owner's description of 200 KiB does not fit beside them: the other
    // account, over an even share, loses one of its two.
    const std::string meta = json {{"meta", std::string(200 * 1024, 'm')}, {"baseRevision", 0}}.dump();
    EXPECT_EQ(api.put("/api/v1/items/" + randomItemId(), meta, owner.auth()).status, 200);
    ASSERT_TRUE(accountingShows(running, [](const auto& a) { return a.bodiesArriving == 1; }));
    EXPECT_EQ(running.server().accounting().bodyByHolder.at("account " + other.id()), 384u * 1024);
    EXPECT_LE(running.server().bodyBytesPeak(), budget);
    EXPECT_EQ(pushedOut(strangers), 1);
    ASSERT_TRUE(accountingShows(running, [](const auto& a) { return a.bodyBytes == 0; }));
}

// Bodies that arrived whole and wait for a worker still count, and stay
// where the budget looks for room: an account whose descriptions wait
// behind a request of its own address that a worker holds (here one that
// waits for its file) gives way to the owner's description, the last of
// them first, which is answered 503 at once and gives its bytes back.
TEST(HttpServing, BodiesWaitingForAWorkerGiveWayToTheOwner)
{
    constexpr uint64_t budget = 1024 * 1024;
    QTemporaryDir releases;
    const std::string gate = releases.filePath(QStringLiteral("gate")).toStdString();
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    server::RunningServer running([&](server::ServerOptions& options) {
        options.bodyMemoryBytes = budget;
        options.minBodyRate = 0;
        options.releasesDir = releases.path();
        // One request runs per address at a time.
        options.workers = 2;
    });
    const int port = running.url().port();
    RawApi api(port);
    TestAccount owner;
    owner.create(api, running.url().toString());
    TestAccount other;
    other.create(api, running.url().toString());

    // The other account's address has a request running until the gate opens.
    const int held = RawApi::connectFrom("127.0.4.1", port);
    ASSERT_TRUE(sendAll(held, "GET /releases/gate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(accountingShows(running, [](const auto& a) { return a.running == 1; }));
    const auto description = [](size_t length) {
        return json {{"meta", std::string(length, 'm')}, {"baseRevision", 0}}.dump();
    };
    const std::string otherAuth = "Authorization: Bearer " + other.token + "\r\nContent-Type: application/json\r\n";
    std::vector<int> waiting;
    for (int i = 0; i < 2; ++i) {
        const std::string body = description(384 * 1024);
        waiting.push_back(partialBody(port, "127.0.4.1", "PUT", "/api/v1/items/" + randomItemId(), otherAuth, body.size(), 0));
        ASSERT_TRUE(sendAll(waiting.back(), body));
        ASSERT_TRUE(accountingShows(running, [i](const auto& a) { return a.queued == size_t(i) + 1; }));
    }
    const uint64_t both = running.server().accounting().bodyByHolder.at("account " + other.id());
    EXPECT_GE(both, 2u * 384 * 1024);

    // The owner's description does not fit beside them: the last of them goes.
    EXPECT_EQ(api.put("/api/v1/items/" + randomItemId(), description(200 * 1024), owner.auth()).status, 200);
    EXPECT_EQ(statusOf(RawApi::readToEnd(waiting.back())), 503);
    {
        const auto after = running.server().accounting();
        EXPECT_EQ(after.queued, 1u);
        EXPECT_EQ(after.bodyByHolder.at("account " + other.id()), both / 2);
    }
    EXPECT_LE(running.server().bodyBytesPeak(), budget);

    // The gate opens: the request that held it ends, and the first
    // description runs.
    const int open = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(open, 0);
    ::close(open);
    EXPECT_EQ(statusOf(RawApi::readToEnd(held)), 404);
    EXPECT_EQ(statusOf(RawApi::readToEnd(waiting.front())), 200);
    for (const int fd : waiting)
        ::close(fd);
    ::close(held);
    ASSERT_TRUE(accountingShows(running, [](const auto& a) { return a.bodyBytes == 0 && a.queued == 0; }));
}

// Every byte a connection holds is counted in one budget of the server's
// memory, and the places follow from it. A head of more fields than any
// client sends is refused before it is parsed; one within the limit holds its
// fields once, and little else, while its body is awaited. Heads left just
// short of their limit, from many addresses, hold no more than the budget:
// past it the oldest are pushed out and a newcomer is still answered.
TEST(HttpServing, ConnectionsHoldNoMoreThanTheMemoryBudget)
{
    constexpr uint64_t memory = 4 * 1024 * 1024;
    server::RunningServer running([](server::ServerOptions& options) {
        options.memoryBytes = memory;
        options.bodyMemoryBytes = 1024 * 1024;
        options.headTimeoutSeconds = 3600;
        options.minBodyRate = 0;
        options.bodyTimeoutSeconds = 3600;
    });
    const int port = running.url().port();
    // An eighth is left for connections on their way out.
    EXPECT_EQ(running.server().accounting().maxPlaces, (memory - memory / 8) / (4 * 1024));

    const auto fields = [](int count) {
        std::string lines;
        for (int i = 0; i < count; ++i)
            lines += "a: b\r\n";
        return lines;
    };
    EXPECT_EQ(RawApi::rawStatus(port, "GET /api/v1/server HTTP/1.1\r\nHost: x\r\n" + fields(100) + "\r\n"), 431);
    EXPECT_EQ(RawApi::rawStatus(port, "GET /api/v1/server HTTP/1.1\r\nHost: x\r\n" + fields(99) + "\r\n"), 200);
    ASSERT_TRUE(accountingShows(running, [](const auto& a) { return a.places == 0; }));
    {
        const int fd = partialBody(port, "127.0.0.1", "POST", "/connect",
                                   "Content-Type: application/x-www-form-urlencoded\r\n" + fields(96), 16, 0);
        ASSERT_TRUE(accountingShows(running, [](const auto& a) { return a.bodiesArriving == 1; }));
        const auto waiting = running.server().accounting();
        EXPECT_EQ(waiting.places, 1u);
        // Its fields once (about 10 KiB), its buffer and the connection.
        EXPECT_LE(waiting.connectionBytes, 40u * 1024);
        ::close(fd);
        ASSERT_TRUE(accountingShows(running, [](const auto& a) { return a.places == 0 && a.connectionBytes == 0; }));
    }

    std::vector<int> heads;
    const std::string nearlyWhole = "GET /api/v1/server HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(60 * 1024, 'p');
    for (int i = 0; i < 96; ++i) {
        const std::string source = "127.0.5." + std::to_string(1 + i % 24);
        const int fd = RawApi::connectFrom(source.c_str(), port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, nearlyWhole));
        heads.push_back(fd);
    }
    EXPECT_EQ(RawApi::rawStatus(port, "GET /api/v1/server HTTP/1.1\r\nHost: x\r\n\r\n"), 200);
    const int cut = pushedOut(heads);
    EXPECT_GT(cut, 0);
    EXPECT_LT(cut, 96);
    // Only those closed at once, past the reserve for connections on their
    // way out, may take it over, until their close has run.
    const auto held = running.server().accounting();
    EXPECT_LE(held.memoryPeak, memory + held.closingPeak);
    ASSERT_TRUE(accountingShows(running, [](const auto& a) { return a.places == 0 && a.connectionBytes == 0; }));
}

// When the memory is short, the room comes from an address holding more than
// its even part of it, even while it holds no more than its part of the
// places: a crowd of two addresses that fills the memory with heads, and
// comes back for more, pushes out its own heads, never the older head of a
// client elsewhere.
TEST(HttpServing, ACrowdShortOfMemoryMakesRoomFromItself)
{
    const char* head = "GET / HTTP/1.1\r\nX: y\r\n";
    // What a head of a few bytes holds: the connection and its buffer.
    uint64_t perHead = 0;
    {
        server::RunningServer probe;
        const int fd = RawApi::connectFrom("127.0.0.1", probe.url().port());
        ASSERT_TRUE(sendAll(fd, head));
        // Past the connection's 4 KiB and the first 4 KiB of buffer once its
        // bytes are in and it waits for more.
        ASSERT_TRUE(accountingShows(probe, [](const auto& a) { return a.places == 1 && a.connectionBytes > 8192; }));
        perHead = probe.server().accounting().connectionBytes;
        ::close(fd);
    }
    // Seventeen such heads, and room for less than one more connection
    // besides the eighth left for connections on their way out.
    constexpr size_t heads = 17;
    const uint64_t memory = (heads * perHead + 2048) * 8 / 7;
    server::RunningServer running([memory](server::ServerOptions& options) {
        options.memoryBytes = int64_t(memory);
        options.bodyMemoryBytes = 64 * 1024;
        options.headTimeoutSeconds = 3600;
    });
    const int port = running.url().port();
    const auto open = [&](const char* source) {
        const int fd = RawApi::connectFrom(source, port);
        EXPECT_TRUE(sendAll(fd, head));
        return fd;
    };
    const int elsewhere = open("127.0.0.1");
    ASSERT_TRUE(accountingShows(running, [perHead](const auto& a) { return a.places == 1 && a.connectionBytes == perHead; }));
    std::vector<int> crowd;
    for (size_t i = 1; i < heads; ++i) {
        crowd.push_back(open(i % 2 ? "127.0.7.1" : "127.0.7.2"));
        ASSERT_TRUE(accountingShows(running, [i](const auto& a) { return a.places == i + 1; }));
    }
    ASSERT_TRUE(accountingShows(running, [perHead](const auto& a) { return a.connectionBytes == heads * perHead; }));
    ASSERT_GT(running.server().accounting().maxPlaces, 3 * (heads / 2 + 1)) << "the places are not what binds";

    // One of the crowd's heads goes; the older one elsewhere stays and is
    // answered once it is whole.
    std::vector<pollfd> waiting;
    for (const int fd : crowd)
        waiting.push_back(pollfd {fd, POLLIN, 0});
    crowd.push_back(open("127.0.7.1"));
    ASSERT_GT(::poll(waiting.data(), waiting.size(), RawApi::answerBoundSeconds * 1000), 0);
    for (const pollfd& entry : waiting) {
        if (entry.revents != 0)
            EXPECT_EQ(statusOf(RawApi::readToEnd(entry.fd)), 503);
    }
    ASSERT_TRUE(sendAll(elsewhere, "Host: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(statusOf(RawApi::readToEnd(elsewhere)), 404);
    EXPECT_LE(running.server().accounting().memoryPeak, memory);
    ::close(elsewhere);
    for (const int fd : crowd)
        ::close(fd);
}

// A connection pushed out or turned away is no longer served, but what it
// holds counts until its descriptor is closed: a client that hears the 503
// or 429 and neither reads on nor closes keeps it counted among the leaving,
// while its place goes to the newcomer at once. One pushed out at its head
// hears why whatever of its request has come, none of it included: its
// client opened it to send one.
TEST(HttpServing, ConnectionsOnTheirWayOutCountUntilClosed)
{
    test::FourPlaces served;
    const int port = served.port();
    ASSERT_GT(port, 0);

    const std::string head = "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    struct Case {
        const char* name;
        // What the newcomer meets.
        std::function<std::vector<int>()> fill;
        const char* newcomer;
        int status; // what the connection put out hears
    };
    const auto heads = [&](const std::string& sent) {
        std::vector<int> held;
        for (const char* source : {"127.0.6.1", "127.0.6.2", "127.0.6.3", "127.0.6.4"}) {
            held.push_back(RawApi::connectFrom(source, port));
            EXPECT_TRUE(sent.empty() || sendAll(held.back(), sent));
        }
        return held;
    };
    const Case cases[] = {
        {"pushed out of a full server at its head", [&] { return heads(head); }, "127.0.6.5", 503},
        {"pushed out of a full server before its first byte", [&] { return heads({}); }, "127.0.6.5", 503},
        {"turned away from a full address",
         [&] {
             return std::vector<int> {partialBody(port, "127.0.6.6", "POST", "/form", json, 4096, 16),
                                      partialBody(port, "127.0.6.6", "POST", "/form", json, 4096, 16)};
         },
         "127.0.6.6", 429},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> held = c.fill();
        ASSERT_TRUE(served.shows([&](const auto& a) { return a.places == held.size() && a.bodiesArriving == (c.status == 429 ? 2u : 0u); }));
        held.push_back(RawApi::connectFrom(c.newcomer, port));
        ASSERT_TRUE(sendAll(held.back(), head));
        // The one put out hears why, and stays open, unread.
        std::vector<pollfd> watched;
        for (const int fd : held)
            watched.push_back({fd, POLLIN, 0});
        ASSERT_EQ(::poll(watched.data(), watched.size(), RawApi::answerBoundSeconds * 1000), 1);
        const auto out = std::find_if(watched.begin(), watched.end(), [](const pollfd& entry) { return entry.revents != 0; });
        char answer[14] = {};
        ASSERT_EQ(::recv(out->fd, answer, 13, MSG_PEEK), 13);
        EXPECT_EQ(statusOf(answer), c.status);
        EXPECT_TRUE(served.shows([&](const auto& a) { return a.leaving == 1 && a.leavingBytes > 0 && a.places == held.size() - 1; }));
        ::close(out->fd);
        EXPECT_TRUE(served.shows([](const auto& a) { return a.leaving == 0 && a.leavingBytes == 0; }));
        for (const pollfd& entry : watched) {
            if (entry.fd != out->fd)
                ::close(entry.fd);
        }
        ASSERT_TRUE(served.shows([](const auto& a) { return a.places == 0; }));
    }
}
