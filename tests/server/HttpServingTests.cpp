// How requests are read and answers written: one strict reading of every
// head, refusals the client hears, ranges that cost no memory, uploads that
// may take their time.
#include "RawApi.h"

#include "server/RunningServer.h"

#include <poll.h>

#include <chrono>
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
// head. What a signed-in device sends stays within the bodies' budget: past
// it a body is refused with 503 before it is read, and a body too wide to be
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
    // Two bodies held while they arrive fill the budget; a third is refused
    // before any of it is read.
    const std::string head = "PUT " + item + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + account.token
        + "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: " + std::to_string(wide.size())
        + "\r\n\r\n";
    auto start = [&] {
        const int fd = RawApi::connectFrom("127.0.0.1", port);
        char interim[26] = {};
        EXPECT_TRUE(sendAll(fd, head));
        EXPECT_EQ(::read(fd, interim, 25), 25);
        return std::make_pair(fd, std::string(interim));
    };
    const auto first = start();
    const auto second = start();
    const auto third = start();
    EXPECT_EQ(first.second, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(second.second, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(statusOf(third.second), 503);
    const std::string refusal = third.second + RawApi::readToEnd(third.first);
    EXPECT_NE(refusal.find("Retry-After: "), std::string::npos) << refusal;
    EXPECT_EQ(running.server().bodyBytesHeld(), 2 * wide.size());
    for (const auto& held : {first, second}) {
        ASSERT_TRUE(sendAll(held.first, wide));
        EXPECT_EQ(statusOf(RawApi::readToEnd(held.first)), 400) << "too wide to be parsed";
    }
    for (const auto& held : {first, second, third})
        ::close(held.first);
    EXPECT_EQ(running.server().bodyBytesHeld(), 0u);
    EXPECT_LE(running.server().bodyBytesPeak(), budget);
}
