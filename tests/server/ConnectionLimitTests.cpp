// Slow, idle and many connections: the server keeps answering everyone else.
#include "RawApi.h"

#include "server/SyncServer.h"

#include <QTemporaryDir>

#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

constexpr int boundMs = RawApi::answerBoundSeconds * 1000;

} // namespace

// Slow clients on many addresses hold more connections than the server has
// workers, and fill one address's places; a client elsewhere is answered all
// the same, and a newcomer on the full address makes room by pushing out
// that address's oldest slow connection.
TEST(Connections, SlowClientsDoNotKeepOthersWaiting)
{
    ServerProcess server({QStringLiteral("--connections-per-address"), QStringLiteral("4"), QStringLiteral("--head-timeout"),
                          QStringLiteral("600")});
    const std::string partialHead = "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::vector<int> slow;
    for (int address = 2; address < 30; ++address) {
        const std::string source = "127.0.0." + std::to_string(address);
        for (int i = 0; i < 4; ++i) {
            const int fd = RawApi::connectFrom(source.c_str(), server.port());
            ASSERT_GE(fd, 0) << source;
            ASSERT_TRUE(sendAll(fd, partialHead));
            slow.push_back(fd);
        }
    }

    const int newcomer = RawApi::connectFrom("127.0.0.2", server.port());
    ASSERT_GE(newcomer, 0);
    const std::string pushedOut = RawApi::readToEnd(slow[0]);
    EXPECT_EQ(statusOf(pushedOut), 503) << "the address's oldest slow request is told to come back";
    EXPECT_NE(pushedOut.find("Retry-After: "), std::string::npos);
    ASSERT_TRUE(sendAll(newcomer, "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(statusOf(RawApi::readToEnd(newcomer)), 200);
    ::close(newcomer);

    // The slow connections are all still open while these are answered.
    RawApi api(server);
    EXPECT_EQ(api.get("/api/v1/server").status, 200);
    TestAccount account;
    account.create(api, server.baseUrl());
    EXPECT_EQ(api.get("/api/v1/account", account.auth()).status, 200);
    for (const int fd : slow)
        ::close(fd);
}

// A head that has not arrived whole by its deadline is ended with 408,
// however steadily its bytes trickle in, and so is a body that falls silent
// for longer than the time-out between reads, or that brings too few bytes
// in a window of its arrival; a connection that never sends anything is
// closed without a word.
TEST(Connections, SlowRequestsEndAtTheirDeadline)
{
    ServerProcess server({QStringLiteral("--head-timeout"), QStringLiteral("1"), QStringLiteral("--body-timeout"),
                          QStringLiteral("1"), QStringLiteral("--body-rate-window"), QStringLiteral("1")});
    struct Case {
        const char* name;
        std::string start;
        std::string trickle;
        int status;
    };
    const Case cases[] = {
        {"head", "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Slow: 1\r\n", 408},
        {"small body",
         "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: 4096\r\n\r\n{",
         "", 408},
        {"dribbled body",
         "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: 4096\r\n\r\n{",
         " ", 408},
        {"nothing", "", "", 0},
    };
    for (const Case& c : cases) {
        const int fd = RawApi::connectFrom("127.0.0.1", server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(c.start.empty() || sendAll(fd, c.start));
        // Keeps sending a little, well within any per-read time-out, until
        // the server answers or closes; the bound only stops a server that
        // never does.
        bool ended = false;
        for (int round = 0; round < 600 && !ended; ++round) {
            pollfd entry {fd, POLLIN, 0};
            ended = ::poll(&entry, 1, 200) > 0;
            if (!ended && !c.trickle.empty())
                (void)!::write(fd, c.trickle.data(), c.trickle.size());
        }
        EXPECT_TRUE(ended) << c.name;
        EXPECT_EQ(statusOf(RawApi::readToEnd(fd)), c.status) << c.name;
        ::close(fd);
    }
}

namespace {

// A request that announces a body and sends only its first byte, once the
// server has taken the head and is waiting for the body (its "100
// Continue" says so); the connection, or -1.
int startBody(const char* source, int port, const std::string& extraHeaders = {})
{
    const int fd = RawApi::connectFrom(source, port);
    if (fd < 0)
        return -1;
    char interim[64] = {};
    const std::string continued = "HTTP/1.1 100";
    if (!sendAll(fd, "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         + extraHeaders + "Expect: 100-continue\r\nContent-Length: 4000\r\n\r\n")
        || ::read(fd, interim, continued.size() + 4) < ssize_t(continued.size())
        || std::string(interim).rfind(continued, 0) != 0 || !sendAll(fd, "{")) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string infoRequest(const std::string& extraHeaders = {})
{
    return "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "Connection: close\r\n\r\n";
}

// The status of the request on the connection (-1 for none), which it then
// closes.
int statusOn(int fd, const std::string& request)
{
    const int status = fd >= 0 && sendAll(fd, request) ? statusOf(RawApi::readToEnd(fd)) : -1;
    if (fd >= 0)
        ::close(fd);
    return status;
}

// The status of the request on a new connection from `source`.
int statusFrom(const char* source, int port, const std::string& request)
{
    return statusOn(RawApi::connectFrom(source, port), request);
}

} // namespace

// Bodies that trickle in from many addresses, more of them than the server
// has threads, each at its address's cap: a client elsewhere is answered at
// once, and so is one more request of the full address, refused.
TEST(Connections, SlowBodiesDoNotKeepOthersWaiting)
{
    ServerProcess server({QStringLiteral("--workers"), QStringLiteral("2"), QStringLiteral("--connections-per-address"),
                          QStringLiteral("32")});
    std::vector<int> slow;
    for (int address = 2; address < 22; ++address) {
        const std::string source = "127.0.0." + std::to_string(address);
        for (int i = 0; i < 32; ++i) {
            const int fd = startBody(source.c_str(), server.port());
            ASSERT_GE(fd, 0) << source;
            slow.push_back(fd);
        }
    }
    EXPECT_EQ(statusFrom("127.0.0.200", server.port(), infoRequest()), 200);
    EXPECT_EQ(statusFrom("127.0.0.2", server.port(), infoRequest()), 429) << "the address's places are all in use";
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    EXPECT_EQ(api.get("/api/v1/account", account.auth()).status, 200);
    for (const int fd : slow)
        ::close(fd);
}

// A server full of bodies dribbled in from two addresses still lets a third
// client in: room is made from the addresses that hold more than their
// share, so when the dribblers come back they push out their own, and the
// third client's body arrives and is answered.
TEST(Connections, DribbledBodiesFromFewAddressesDoNotKeepOthersOut)
{
    ServerProcess server({QStringLiteral("--max-connections"), QStringLiteral("8")});
    std::vector<int> held;
    auto dribble = [&](const char* source) {
        const int fd = startBody(source, server.port());
        ASSERT_GE(fd, 0) << source;
        held.push_back(fd);
    };
    for (int i = 0; i < 4; ++i) {
        dribble("127.0.0.2");
        dribble("127.0.0.3");
    }
    const int third = startBody("127.0.0.4", server.port());
    ASSERT_GE(third, 0) << "the server is full of dribbled bodies";
    for (int i = 0; i < 4; ++i) {
        dribble("127.0.0.2");
        dribble("127.0.0.3");
    }
    EXPECT_EQ(statusFrom("127.0.0.4", server.port(), infoRequest()), 200);
    ASSERT_TRUE(sendAll(third, std::string(4000 - 1, ' ')));
    // After the rest of the interim answer, the final one.
    EXPECT_NE(RawApi::readToEnd(third).find("HTTP/1.1 400 "), std::string::npos) << "its body was read to the end, not cut";
    ::close(third);
    for (const int fd : held)
        ::close(fd);
}

// A client that stops reading its answer is cut off after the write
// time-out, and meanwhile holds no worker: with one worker, others are
// served while it stalls.
TEST(Connections, SlowReadersAreCutAndHoldNoWorker)
{
    ServerProcess server({QStringLiteral("--workers"), QStringLiteral("1"), QStringLiteral("--write-timeout"), QStringLiteral("1")});
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    const std::string id = randomItemId();
    ASSERT_EQ(api.putBlob(account.token, id, randomBytes(16 * 1024 * 1024)).status, 200);

    std::vector<int> readers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // A small window keeps most of the answer on the server's side.
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(server.port()));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_TRUE(sendAll(fd, "GET /api/v1/items/" + id + "/blob HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                                    + account.token + "\r\n\r\n"));
        readers.push_back(fd);
    }
    EXPECT_EQ(api.get("/api/v1/account", account.auth()).status, 200);
    for (const int fd : readers) {
        // The server's hang-up, without reading a byte.
        pollfd entry {fd, POLLRDHUP, 0};
        EXPECT_EQ(::poll(&entry, 1, boundMs), 1);
        EXPECT_NE(entry.revents & (POLLRDHUP | POLLHUP | POLLERR), 0);
        ::close(fd);
    }
    EXPECT_EQ(api.get("/api/v1/account", account.auth()).status, 200);
}

// Behind a trusted proxy each forwarded client has places of its own and is
// logged under its own address; from anyone else the header means nothing.
TEST(Connections, ForwardedClientsCountOnlyBehindATrustedProxy)
{
    ServerProcess server({QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.5"), QStringLiteral("--connections-per-address"),
                          QStringLiteral("2")});
    auto forwardedFor = [](const char* client) { return std::string("X-Forwarded-For: 198.51.100.9, ") + client + "\r\n"; };
    std::vector<int> held;
    auto hold = [&](const char* source, const std::string& headers) {
        const int fd = startBody(source, server.port(), headers);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    };
    for (int i = 0; i < 2; ++i)
        hold("127.0.0.5", forwardedFor("203.0.113.1"));
    EXPECT_EQ(statusFrom("127.0.0.5", server.port(), infoRequest(forwardedFor("203.0.113.1"))), 429);
    EXPECT_EQ(statusFrom("127.0.0.5", server.port(), infoRequest(forwardedFor("203.0.113.2"))), 200);
    EXPECT_TRUE(server.log().contains(QStringLiteral("203.0.113.2 GET /api/v1/server 200"))) << server.log().toStdString();

    hold("127.0.0.6", forwardedFor("203.0.113.3"));
    hold("127.0.0.6", forwardedFor("203.0.113.4"));
    EXPECT_EQ(statusFrom("127.0.0.6", server.port(), infoRequest(forwardedFor("203.0.113.5"))), 429)
        << "an untrusted peer is one address, whatever it forwards";
    for (const int fd : held)
        ::close(fd);
}

namespace {

// A connection from ::1 to a server on [::1], or -1.
int connectIpv6(int port)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(uint16_t(port));
    address.sin6_addr = in6addr_loopback;
    timeval bound {RawApi::answerBoundSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// A trusted proxy is the one address the operator named, or the network
// written out: a neighbour on the proxy's network (its IPv6 /64 too) cannot
// name its own address.
TEST(Connections, OnlyTheNamedProxyOrNetworkMayForward)
{
    struct Case {
        const char* trusted;
        const char* source; // empty: ::1
        const char* logged;
    };
    const Case cases[] = {
        {"::2", "", "::1"},
        {"::/64", "", "203.0.113.77"},
        {"::1", "", "203.0.113.77"},
        {"127.0.0.5", "127.0.0.4", "127.0.0.4"},
        {"127.0.0.4/30", "127.0.0.5", "203.0.113.77"},
        {"127.0.0.4/30", "127.0.0.8", "127.0.0.8"},
    };
    const std::string request = infoRequest("X-Forwarded-For: 203.0.113.77\r\n");
    for (const Case& c : cases) {
        const bool ipv6 = std::string(c.source).empty();
        QStringList arguments {QStringLiteral("--trusted-proxy"), QString::fromLatin1(c.trusted)};
        if (ipv6)
            arguments += {QStringLiteral("--listen"), QStringLiteral("[::1]:0")};
        ServerProcess server(arguments);
        const int status = statusOn(ipv6 ? connectIpv6(server.port()) : RawApi::connectFrom(c.source, server.port()), request);
        EXPECT_EQ(status, 200) << c.trusted;
        EXPECT_TRUE(server.log().contains(QStringLiteral("%1 GET /api/v1/server 200").arg(QLatin1String(c.logged))))
            << c.trusted << " from " << (ipv6 ? "::1" : c.source) << ": " << server.log().toStdString();
    }
}

namespace {

// Reads one answer of a kept-alive connection, head and body; its status.
int readOneAnswer(int fd)
{
    std::string answer;
    char c = 0;
    while (answer.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1)
        answer += c;
    const size_t length = answer.find("Content-Length: ");
    size_t left = length == std::string::npos ? 0 : std::strtoull(answer.c_str() + length + 16, nullptr, 10);
    std::string body(4096, '\0');
    while (left > 0) {
        const ssize_t n = ::read(fd, body.data(), std::min(left, body.size()));
        if (n <= 0)
            break;
        left -= size_t(n);
    }
    return statusOf(answer);
}

} // namespace

// Strangers hold places in every phase a connection can be in besides a
// worker's: a partial next head after an answer, a wait in the sign-in
// pacer, an answer read slowly. On the full server the owner's upload, kept
// above the least rate, finishes, and a newcomer from another address is
// answered: room is made from the strangers' addresses.
TEST(Connections, StrangersInEveryPhaseDoNotHoldThePlaces)
{
    ServerProcess server({QStringLiteral("--max-connections"), QStringLiteral("16"), QStringLiteral("--challenge-limit"),
                          QStringLiteral("2"), QStringLiteral("--head-timeout"), QStringLiteral("600")});
    RawApi api(server);
    TestAccount owner;
    owner.create(api, server.baseUrl());
    TestAccount stranger;
    stranger.create(api, server.baseUrl());
    const std::string large = randomItemId();
    ASSERT_EQ(api.putBlob(stranger.token, large, randomBytes(16 * 1024 * 1024)).status, 200);

    // The owner's upload has begun.
    const std::string blob = randomBytes(4 * 1024 * 1024);
    const int upload = RawApi::connectFrom("127.0.0.2", server.port());
    ASSERT_GE(upload, 0);
    ASSERT_TRUE(sendAll(upload, "PUT /api/v1/items/" + randomItemId() + "/blob HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                                    + owner.token + "\r\nX-Kestrovalen-Blob-SHA256: " + RawApi::sha256(blob)
                                    + "\r\nContent-Type: application/octet-stream\r\nExpect: 100-continue\r\nConnection: close"
                                      "\r\nContent-Length: " + std::to_string(blob.size()) + "\r\n\r\n"));
    char interim[26] = {};
    ASSERT_EQ(::read(upload, interim, 25), 25);
    ASSERT_EQ(statusOf(interim), 100);
    ASSERT_TRUE(sendAll(upload, blob.substr(0, blob.size() / 2)));

    std::vector<int> held;
    auto hold = [&](const char* source, const std::string& request, bool readAnswer) {
        const int fd = RawApi::connectFrom(source, server.port());
        ASSERT_GE(fd, 0) << source;
        held.push_back(fd);
        // A small window keeps an answer on the server's side.
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(sendAll(fd, request));
        if (readAnswer)
            readOneAnswer(fd);
    };
    const std::string partialNext = "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/v1/server HTTP/1.1\r\n";
    const std::string challenge = "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 2\r\n\r\n{}";
    const std::string slowRead = "GET /api/v1/items/" + large + "/blob HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
        + stranger.token + "\r\n\r\n";
    for (int round = 0; round < 3; ++round) {
        for (const char* source : {"127.0.0.10", "127.0.0.11"})
            hold(source, partialNext, true);
        // The first two of each address get their turn, the rest wait.
        for (const char* source : {"127.0.0.12", "127.0.0.13"})
            hold(source, challenge, false);
        for (const char* source : {"127.0.0.14", "127.0.0.15"})
            hold(source, slowRead, false);
    }

    EXPECT_EQ(statusFrom("127.0.0.3", server.port(), infoRequest()), 200) << "a newcomer is answered";
    ASSERT_TRUE(sendAll(upload, blob.substr(blob.size() / 2)));
    EXPECT_EQ(statusOf(RawApi::readToEnd(upload)), 200) << "the owner's upload finished";
    ::close(upload);
    for (const int fd : held)
        ::close(fd);
}

namespace {

// Bytes a sender owes at `perSecond` once `elapsed` has passed, so that a
// sender held up by a busy machine catches up instead of falling behind.
size_t owed(std::chrono::steady_clock::duration elapsed, size_t perSecond)
{
    return size_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) * perSecond / 1000;
}

// A stranger's body on a full server: a head from its own address, then the
// body at its own pace, until the server answers or closes.
struct Stranger {
    std::string source;
    int fd = -1;
    std::chrono::steady_clock::time_point started;
    size_t sent = 0;
    int answered = 0;
};

} // namespace

// An owner uploads at twice the least rate while strangers fill a small
// server with bodies sent faster still, one connection per address, and one
// more address holds several: the strangers keep coming back as soon as they
// are answered or turned away, so the server is asked for room again and
// again. Room is made from the address over its share; the others, all
// above the least rate, keep their places, and the owner's upload finishes.
// Every rate is kept by this test's clock, with what fell behind sent at the
// next step.
TEST(Connections, SteadyUploadKeepsItsPlaceAmongFasterStrangers)
{
    using Clock = std::chrono::steady_clock;
    ServerProcess server({QStringLiteral("--max-connections"), QStringLiteral("8")});
    RawApi api(server);
    TestAccount owner;
    owner.create(api, server.baseUrl());

    constexpr size_t ownerRate = 2 * 1024;
    constexpr size_t strangerRate = 3000;
    const std::string blob = randomBytes(24 * 1024);
    const int upload = RawApi::connectFrom("127.0.0.2", server.port());
    ASSERT_GE(upload, 0);
    ASSERT_TRUE(sendAll(upload, "PUT /api/v1/items/" + randomItemId() + "/blob HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                                    + owner.token + "\r\nX-Kestrovalen-Blob-SHA256: " + RawApi::sha256(blob)
                                    + "\r\nContent-Type: application/octet-stream\r\nExpect: 100-continue\r\nConnection: close"
                                      "\r\nContent-Length: " + std::to_string(blob.size()) + "\r\n\r\n"));
    char interim[26] = {};
    ASSERT_EQ(::read(upload, interim, 25), 25);
    ASSERT_EQ(statusOf(interim), 100);
    const Clock::time_point uploadStart = Clock::now();
    size_t uploaded = 0;

    // Each body fits the route that takes it, and is not meant to be taken.
    const std::string strangerBody = '{' + std::string(8 * 1024 - 2, ' ') + '}';
    const std::string strangerHead = "POST /api/v1/accounts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " + std::to_string(strangerBody.size()) + "\r\n\r\n";
    std::vector<Stranger> strangers;
    for (int i = 0; i < 4; ++i)
        strangers.push_back({"127.0.0.9"});
    for (int i = 1; i <= 10; ++i)
        strangers.push_back({"127.0.1." + std::to_string(i)});
    auto open = [&](Stranger& stranger) {
        stranger.fd = RawApi::connectFrom(stranger.source.c_str(), server.port());
        ASSERT_GE(stranger.fd, 0) << stranger.source;
        ASSERT_TRUE(sendAll(stranger.fd, strangerHead));
        stranger.started = Clock::now();
        stranger.sent = 0;
    };
    // The address over its share is in first.
    for (int i = 0; i < 4; ++i)
        open(strangers[size_t(i)]);

    int ownerAnswer = 0;
    while (ownerAnswer == 0) {
        std::vector<pollfd> watched {{upload, POLLIN, 0}};
        for (const Stranger& stranger : strangers)
            watched.push_back({stranger.fd, POLLIN, 0});
        ::poll(watched.data(), watched.size(), 100);
        if (watched[0].revents != 0) {
            ownerAnswer = statusOf(RawApi::readToEnd(upload));
            break;
        }
        for (size_t i = 0; i < strangers.size(); ++i) {
            Stranger& stranger = strangers[i];
            if (stranger.fd >= 0 && watched[i + 1].revents != 0) {
                char head[16] = {};
                if (::recv(stranger.fd, head, sizeof head, MSG_DONTWAIT) > 0)
                    ++stranger.answered;
                ::close(stranger.fd);
                stranger.fd = -1;
            }
        }
        const size_t ownerDue = std::min(blob.size(), owed(Clock::now() - uploadStart, ownerRate));
        if (ownerDue > uploaded) {
            ASSERT_TRUE(sendAll(upload, blob.substr(uploaded, ownerDue - uploaded))) << "the owner was cut off";
            uploaded = ownerDue;
        }
        for (Stranger& stranger : strangers) {
            // Whoever was answered or turned away is back at once.
            if (stranger.fd < 0)
                open(stranger);
            const size_t due = std::min(strangerBody.size(), owed(Clock::now() - stranger.started, strangerRate));
            if (due > stranger.sent) {
                (void)!::send(stranger.fd, strangerBody.data() + stranger.sent, due - stranger.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                stranger.sent = due;
            }
        }
    }
    EXPECT_EQ(ownerAnswer, 200) << "the owner's upload finished, " << uploaded << " of " << blob.size() << " bytes sent";
    EXPECT_EQ(uploaded, blob.size());
    int answered = 0;
    for (Stranger& stranger : strangers) {
        answered += stranger.answered;
        if (stranger.fd >= 0)
            ::close(stranger.fd);
    }
    EXPECT_GT(answered, 0) << "the server was asked for room";
    ::close(upload);
}

namespace {

// What the server logs to standard error while it serves in this process.
class CapturedLog {
public:
    CapturedLog()
        : m_file(std::tmpfile())
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(fileno(m_file), STDERR_FILENO);
    }
    ~CapturedLog()
    {
        end();
        std::fclose(m_file);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Everything logged until now, which ends the capture.
    std::string take()
    {
        end();
        std::string text;
        std::rewind(m_file);
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            text.append(buffer, n);
        return text;
    }

private:
    void end()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    std::FILE* m_file;
    int m_saved = -1;
};

// How a connection ended: what the server sent before it closed, nothing
// when it closed without a word (a reset included), or `hung` when it did
// not end within the read bound.
struct Ending {
    std::string answer;
    bool hung = false;
};

Ending endingOf(int fd)
{
    Ending ending;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        ending.answer.append(buffer, size_t(n));
    ending.hung = n < 0 && errno != ECONNRESET;
    return ending;
}

// Runs the server on a thread of its own until the end of the scope.
struct Serving {
    server::SyncServer& server;
    std::thread thread;
    ~Serving()
    {
        server.stop();
        thread.join();
    }
};

} // namespace

// A crowd from one address connects all at once, more than the server lets
// wait at its door, and behind it in the listen queue a newcomer from
// another address. The door keeps taking the queue, closing the newest of
// the crowd rather than leaving everyone behind them waiting, and lets in
// one connection per address in turn, the fewest places held first: the
// newcomer is answered before most of the crowd. Every connection of the
// crowd is answered or closed, the door takes connections again afterwards,
// and once the clients are gone the server holds none.
TEST(Connections, ANewcomerIsLetInAheadOfACrowdAtTheDoor)
{
    constexpr int crowd = 3000;
    // Both ends of every connection are in this process, and the whole
    // crowd waits in the listen queue at once.
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    int queue = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> queue;
    if (limit.rlim_cur < 2 * crowd + 512 || queue <= crowd)
        GTEST_SKIP() << "needs " << 2 * crowd + 512 << " descriptors and a listen queue of more than " << crowd;

    QTemporaryDir folder;
    server::ServerOptions options;
    options.port = 0;
    options.dataDir = folder.path();
    // Places for the whole crowd: only the door stands in its way.
    options.connectionsPerAddress = 2 * crowd;
    CapturedLog log;
    server::SyncServer server(options);
    QString error;
    ASSERT_TRUE(server.bind(&error)) << error.toStdString();

    // Before the server takes any of them, each with its request sent.
    std::vector<int> crowded;
    for (int i = 0; i < crowd; ++i) {
        const int fd = RawApi::connectFrom("127.0.0.2", server.port());
        ASSERT_GE(fd, 0) << i;
        crowded.push_back(fd);
        ASSERT_TRUE(sendAll(fd, infoRequest()));
    }
    const int newcomer = RawApi::connectFrom("127.0.0.3", server.port());
    ASSERT_GE(newcomer, 0);
    ASSERT_TRUE(sendAll(newcomer, infoRequest()));
    const Serving serving {server, std::thread([&server] { server.run(); })};

    const Ending welcomed = endingOf(newcomer);
    ::close(newcomer);
    EXPECT_FALSE(welcomed.hung);
    EXPECT_EQ(statusOf(welcomed.answer), 200);
    int answered = 0;
    int closed = 0;
    for (const int fd : crowded) {
        const Ending ending = endingOf(fd);
        ::close(fd);
        EXPECT_FALSE(ending.hung) << "a connection of the crowd was left hanging";
        if (ending.answer.empty()) {
            ++closed;
        } else {
            EXPECT_EQ(statusOf(ending.answer), 200);
            ++answered;
        }
    }
    EXPECT_GT(closed, 0) << "past what it lets wait, the door went on taking the queue and closed the newest of the crowd";
    EXPECT_EQ(statusFrom("127.0.0.2", server.port(), infoRequest()), 200);
    EXPECT_EQ(statusFrom("127.0.0.3", server.port(), infoRequest()), 200);

    // The server's log is in the order it answered.
    const std::string text = log.take();
    int crowdAhead = -1;
    int crowdLogged = 0;
    for (size_t at = 0, end = 0; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + at, end - at);
        if (line.find(" 127.0.0.2 GET /api/v1/server 200") != std::string_view::npos)
            ++crowdLogged;
        else if (crowdAhead < 0 && line.find(" 127.0.0.3 GET /api/v1/server 200") != std::string_view::npos)
            crowdAhead = crowdLogged;
    }
    // Each answer logged once, and one more of the crowd's address after it.
    EXPECT_EQ(crowdLogged, answered + 1);
    EXPECT_GE(crowdAhead, 0);
    EXPECT_LT(crowdAhead, crowd / 2) << "the newcomer waited behind the crowd";

    // A connection's end is its own thread's work after its client has
    // gone; the bound only stops a server that never ends one.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(RawApi::answerBoundSeconds);
    while (server.openConnections() > 0 && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(server.openConnections(), 0u);
}
