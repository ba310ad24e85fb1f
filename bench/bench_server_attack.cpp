// Strangers without an account try to take the server's memory and its
// places, while a normal client keeps asking. The server runs as its own
// process and is spoken to over loopback only, from many source addresses
// (127.x.y.z), so that it measures whatever HTTP engine is built.
//
// BM_StrangersAttack: a server with 4,096 places (--max-connections) and,
// all at once, for 30 seconds:
//   forms      8 bodies of 8 MiB of form fields, sent as fast as the server
//              takes them, to a path that does not exist and to every route
//              that takes a JSON body without an account, in turn, each from
//              an address of its own;
//   json       8 JSON objects of 8 MiB with a million members each, the same;
//   heads      3,000 connections (100 addresses, 30 each) that always hold the
//              first line of a next request: every 3 seconds they complete
//              it, read the answer and begin another;
//   pacer      1,000 connections (40 addresses, 25 each) that ask for sign-in
//              challenges one after the other, past their address's turns, so
//              that most wait in the pacer;
//   readers    500 connections (20 addresses, 25 each) that ask for a 4 MiB
//              release file four times and never read (a 4 KiB receive
//              buffer).
// A stranger's connection that the server closes is opened again at the next
// second. More connections than places: the server must make room.
// Meanwhile a normal client on 127.0.0.1 asks every 100 ms, each time on a new
// connection, for the server's description and, signed in, for its account.
//
// Reports the server's peak resident memory (VmHWM; goal: within 384 MiB,
// twice the memory it is given,
// memory_ok), the normal requests' latency, from connecting to the answer's
// end (p50, p99, max; goal: max within a second, latency_ok), the longest
// wait for the connection (connect_max, a dropped SYN shows as a second) and
// for the answer once connected (answer_max), those not answered 200 (goal:
// 0), and how often the strangers were turned away or pushed out (reopened).
//
// BM_PasswordFlood: 1,000 wrong sign-ins on the browser page from 100
// addresses, 10 each (within each address's budget) and all at once, each
// for a made-up address, so that every one runs the password hash. Meanwhile
// the normal client asks as above, and the owner's browser, which signed in
// before, signs in again every 5 seconds. Reports the normal requests'
// latency (goal: max within a second, latency_ok), the owner's sign-ins
// (goal: each answered 303 within a second, owner_ok) and the wrong sign-ins
// answered within the 30 seconds.
//
// BM_UploadQuotaAttack: one account with a 32 MiB quota sends 64 uploads of
// 16 MiB at once, from 8 addresses, each to an item of its own (0); or, with
// a 48 MiB quota, 16 at once replacing the one file of 16 MiB that waits for
// its item's description (1). Reports the data folder's largest size during
// the attack (goal: within the quota plus one file, disk_ok), the uploads
// stored and refused, and the normal client's latency as above.
//
// Given four cores or more, the server runs on the first two, the normal
// client on the last and the strangers on those between, as if each were a
// machine of its own: strangers who burn the server's cores would measure
// the machine, not the server. Given fewer, all share them.
//
// BM_SharedPoolAttack: each attack on the shared budgets alone, against its
// own server with its default limits, for 20 seconds:
//   0 bodiless   8,448 heads of POST /connect declaring 8 KiB of body and
//                sending none, from 264 addresses (32 each);
//   1 slow       one account's 8 descriptions of 8 MiB at 1,200 B/s each;
//   2 fields     2,000 heads of ~10,500 tiny fields (62 KiB) declaring a body
//                and sending none, from 100 addresses;
//   3 partial    4,000 heads left just short of the head limit, from 200
//                addresses;
//   4 accounts   two accounts sending 8 MiB descriptions as fast as the
//                server takes them, 4 connections each;
//   5 many       sixteen accounts doing the same on one connection each.
// Closed connections are opened again at the next second. Meanwhile the
// normal client asks as above, and the owner, on an address of its own,
// signs in, sends a description and uploads a file in turn every 200 ms.
// Reports the server's resident memory before, at its peak (goal: within
// 384 MiB) and 5 s after the attack ended (goal: within 64 MiB of before),
// the normal client's worst answer (goal: within a second) and the share of
// the owner's requests answered (goal: 95 %). KESTROVALEN_SERVER names
// another server binary to measure instead of the one built here.
// BM_SlowTlsReaders: the same for 2,000 readers over TLS (80 addresses, 25
// each) who ask for a 4 MiB file, as a share link's recipient would, and
// never read; the normal client asks over TLS too, and no owner works.
//
// BM_PasswordQueueAttack: 500 addresses keep 4 wrong sign-ins each on the
// browser page, each connection sending its next at most once a minute,
// within the page's budget per address, for 60 seconds; over plain HTTP with
// 1,000 places (0) and over TLS with the places the memory gives (1).
// Meanwhile the owner's device, on an address of its own, signs in, sends a
// small description and uploads a small file in turn every 200 ms, over the
// same protocol, and the normal client asks for the server's description.
// Reports the memory and the normal client as above, the owner's requests
// answered (goal: 95 %), how the wrong sign-ins were answered, and the most
// descriptors the server held.
//
// BM_HandshakeAttack: 4,000 TLS connections from 125 addresses (32 each)
// that send the first 100 bytes of a ClientHello, or nothing (0), or the
// whole ClientHello, leaving the server's answer unread (1), and wait; each
// one closed is opened again at the next second. For 20 seconds, with the
// owner at work and the normal client over TLS as above.
// BM_HandshakeAllocations: the whole ClientHellos against a server in this
// process, whose allocator is watched: the most it held for the attack
// (goal: within 384 MiB, twice the memory it is given), as the TLS tests
// measure a connection, beside what the server counted at its peak.
//
// BM_TombstoneFlood: one account with an 8 MiB quota deletes ids it never
// used, as fast as the server answers, on 8 kept-alive connections for 20
// seconds. Reports the deletions stored and refused, their rate, the
// database file's growth (goal: within the quota), its log's size (goal:
// within 32 MiB and one change), and the normal client as above.
//
// BM_DatabaseLogUnderWritersAndReaders: 4 or 8 accounts each send 8 MiB
// descriptions one after the other and list their changes (with those
// descriptions) every second, for 20 seconds, while the owner works and
// the normal client asks as above. Reports the database log's largest size,
// looked at every 5 ms (goal: within 32 MiB and the change being written,
// log_ok), and the owner and the normal client as above.
#include "Loopback.h"
#include "Background.h"
#include "Wire.h"
#include "SlowCrowd.h"
#include "support/SelfSignedCertificate.h"
#include "support/ServerProcess.h"

#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"

#include "server/RunningServer.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kestrovalen;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int places = 4096;
constexpr auto attackTime = std::chrono::seconds(30);
constexpr auto normalEvery = std::chrono::milliseconds(100);
constexpr size_t largeBody = 8 * 1024 * 1024;
constexpr qint64 releaseBytes = 4 * 1024 * 1024;
// Twice the memory budget the server is given by default.
constexpr double memoryGoalMiB = 2 * 192;
constexpr double latencyGoalMs = 1000;

std::string uuidText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toLower().toStdString();
}

// Every route that takes a JSON body from anyone, and a path none takes.
std::vector<std::pair<std::string, std::string>> publicTargets()
{
    return {{"POST", "/nowhere"},
            {"POST", "/api/v1/accounts"},
            {"POST", "/api/v1/auth/challenge"},
            {"POST", "/api/v1/auth/session"},
            {"POST", "/api/v1/account/delete"},
            {"PUT", "/api/v1/account/key"},
            {"POST", "/connect"},
            {"POST", "/api/v1/connect/token"},
            {"POST", "/api/v1/employer/join"},
            {"POST", "/api/v1/pairing"},
            {"PUT", "/api/v1/webpair/" + uuidText(QUuid::createUuid())},
            {"PUT", "/api/v1/items/" + uuidText(QUuid::createUuid())}};
}

// One large body after the other on a thread of its own, each on a new
// connection, sent whole as fast as the server reads it: `next` gives the
// address and the head of the nth.
class LargeBodies {
public:
    using Next = std::function<std::pair<std::string, std::string>(int n, size_t length)>;

    LargeBodies(int port, std::string body, Next next)
        : m_port(port)
        , m_body(std::move(body))
        , m_next(std::move(next))
    {
    }

    [[nodiscard]] int sent() const { return m_sent; }

private:
    void run(const std::atomic<bool>& stop)
    {
        for (int n = 0; !stop; ++n) {
            const auto [source, head] = m_next(n, m_body.size());
            const int fd = bench::connectFrom(source, m_port);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            const timeval limit {10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            if (bench::sendAll(fd, head.data(), head.size()) && bench::sendAll(fd, m_body.data(), m_body.size()))
                ++m_sent;
            ::shutdown(fd, SHUT_WR);
            char buffer[4096];
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(fd);
        }
    }

    const int m_port;
    const std::string m_body;
    const Next m_next;
    std::atomic<int> m_sent {0};
    bench::Background m_work {[this](const std::atomic<bool>& stop) { run(stop); }};
};

// A stranger's 8 MiB forms or JSON objects to every public target in turn,
// each from a new address.
std::unique_ptr<LargeBodies> strangersBodies(int port, int lane, bool json)
{
    std::string body;
    body.reserve(largeBody);
    if (json) {
        body = "{";
        while (body.size() < largeBody - 16)
            body += "\"a\":0,";
        body += "\"a\":0}";
    } else {
        while (body.size() < largeBody - 4)
            body += "a=1&";
    }
    const std::string type = json ? "application/json" : "application/x-www-form-urlencoded";
    return std::make_unique<LargeBodies>(port, std::move(body), [lane, json, type, targets = publicTargets()](int n, size_t length) {
        const auto& [method, path] = targets[size_t(n) % targets.size()];
        const std::string source = "127." + std::to_string(20 + (json ? 1 : 0)) + '.' + std::to_string(lane) + '.'
            + std::to_string(1 + n % 250);
        return std::make_pair(source, method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type
                                          + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    });
}

// Thousands of strangers' connections need as many descriptors.
void takeAllDescriptors()
{
    rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

enum class Kind { heads, pacer, readers };

constexpr const char* partialHead = "GET /api/v1/server HTTP/1.1\r\n";
constexpr const char* challenge = "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// Connections of one kind that hold their places, `perAddress` from each
// address of their own.
bench::SlowCrowd::Kind holders(Kind kind, int port, int perAddress)
{
    bench::SlowCrowd::Kind crowd;
    crowd.open = [kind, port, perAddress](int index) {
        const std::string source = "127." + std::to_string(10 + int(kind)) + ".0." + std::to_string(1 + index / perAddress);
        const int fd = bench::connectFrom(source, port, kind == Kind::readers ? 4096 : 0);
        if (fd < 0)
            return -1;
        std::string start;
        switch (kind) {
        case Kind::heads:
            start = std::string("GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") + partialHead;
            break;
        case Kind::pacer:
            start = challenge;
            break;
        case Kind::readers:
            for (int i = 0; i < 4; ++i)
                start += "GET /releases/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            break;
        }
        if (!bench::sendAll(fd, start.data(), start.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    // A reader's socket always holds unread data: only its closing counts.
    crowd.events = kind == Kind::readers ? short(POLLRDHUP) : short(POLLIN | POLLRDHUP);
    crowd.ready = [kind](int fd, short revents) {
        char buffer[16 * 1024];
        const ssize_t got = (revents & POLLIN) ? ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) : 0;
        const bool alive = got > 0 && !(revents & (POLLRDHUP | POLLHUP | POLLERR));
        // The next challenge goes as soon as an answer comes.
        if (alive && kind == Kind::pacer)
            return ::send(fd, challenge, std::strlen(challenge), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
        return alive;
    };
    // Every 3 seconds a head completes its request and begins another.
    if (kind == Kind::heads) {
        crowd.every = std::chrono::seconds(3);
        crowd.tick = [](int fd) {
            static const std::string refresh = std::string("Host: 127.0.0.1\r\n\r\n") + partialHead;
            return ::send(fd, refresh.data(), refresh.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
        };
    }
    return crowd;
}

struct Normal {
    int status = 0; // 0 for none within ten seconds
    double connectMs = 0;
    double totalMs = 0;
};

// One request on a new connection from 127.0.0.1, read to its end.
Normal normalRequest(int port, const std::string& request)
{
    const auto start = Clock::now();
    int status = 0;
    const int fd = bench::connectFrom("127.0.0.1", port);
    const double connectMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (fd >= 0) {
        const timeval limit {10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string answer;
        if (bench::sendAll(fd, request.data(), request.size())) {
            char buffer[16 * 1024];
            ssize_t got = 0;
            while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, size_t(got));
        }
        ::close(fd);
        if (answer.size() > 12 && answer.compare(0, 5, "HTTP/") == 0)
            status = std::atoi(answer.c_str() + 9);
    }
    return {status, connectMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
}

void BM_StrangersAttack(benchmark::State& state)
{
    const std::vector<int> cores = bench::allowedCores();
    const bool apart = cores.size() >= 4;
    const std::vector<int> serverCores = apart ? std::vector<int>(cores.begin(), cores.begin() + 2) : cores;
    const std::vector<int> strangerCores = apart ? std::vector<int>(cores.begin() + 2, cores.end() - 1) : cores;
    const std::vector<int> normalCores = apart ? std::vector<int>(cores.end() - 1, cores.end()) : cores;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir releases;
        {
            QFile big(releases.filePath(QStringLiteral("big")));
            if (!big.open(QIODevice::WriteOnly) || big.write(secureRandomBytes(releaseBytes)) != releaseBytes) {
                state.SkipWithError("cannot write the release file");
                return;
            }
        }
        bench::runOn(serverCores);
        test::ServerProcess server({QStringLiteral("--quiet"), QStringLiteral("--releases"), releases.path(),
                                    QStringLiteral("--max-connections"), QString::number(places)});
        const qint64 pid = server.processId();
        const int port = server.port();
        RecoveryKey recoveryKey;
        AccountKeys keys(recoveryKey);
        const MasterKey master;
        ServerClient client(QUrl(server.baseUrl()));
        client.registerAccount(keys, keys.wrap(master), std::nullopt);
        const std::string token = client.signIn(keys, QStringLiteral("Bench")).toStdString();
        const std::vector<std::string> requests = {
            "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
            "GET /api/v1/account HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n"};
        const double beforeMiB = bench::memoryMiB(pid, "VmRSS");
        state.ResumeTiming();

        bench::runOn(strangerCores);
        std::vector<std::unique_ptr<LargeBodies>> bodies;
        for (int lane = 0; lane < 8; ++lane) {
            bodies.push_back(strangersBodies(port, lane, false));
            bodies.push_back(strangersBodies(port, lane, true));
        }
        std::vector<std::unique_ptr<bench::SlowCrowd>> crowds;
        crowds.push_back(std::make_unique<bench::SlowCrowd>(holders(Kind::heads, port, 30), 3000));
        crowds.push_back(std::make_unique<bench::SlowCrowd>(holders(Kind::pacer, port, 25), 1000));
        crowds.push_back(std::make_unique<bench::SlowCrowd>(holders(Kind::readers, port, 25), 500));

        bench::runOn(normalCores);
        std::vector<double> latencies;
        double connectMaxMs = 0;
        double answerMaxMs = 0;
        int failed = 0;
        const auto end = Clock::now() + attackTime;
        auto next = Clock::now();
        for (size_t n = 0; Clock::now() < end; ++n) {
            std::this_thread::sleep_until(next);
            next += normalEvery;
            const Normal normal = normalRequest(port, requests[n % requests.size()]);
            latencies.push_back(normal.totalMs);
            connectMaxMs = std::max(connectMaxMs, normal.connectMs);
            answerMaxMs = std::max(answerMaxMs, normal.totalMs - normal.connectMs);
            if (normal.status != 200)
                ++failed;
        }

        state.PauseTiming();
        const double peakMiB = bench::memoryMiB(pid, "VmHWM");
        int largeSent = 0;
        for (const auto& lane : bodies)
            largeSent += lane->sent();
        int reopened = 0;
        for (const auto& crowd : crowds)
            reopened += crowd->reopened();
        bodies.clear();
        crowds.clear();
        std::sort(latencies.begin(), latencies.end());
        const size_t count = latencies.size();
        const double maxMs = count ? latencies.back() : 0;
        state.counters["before_MiB"] = beforeMiB;
        state.counters["peak_MiB"] = peakMiB;
        state.counters["memory_ok"] = peakMiB <= memoryGoalMiB ? 1 : 0;
        state.counters["normal_requests"] = double(count);
        state.counters["not_200"] = failed;
        state.counters["p50_ms"] = count ? latencies[count / 2] : 0;
        state.counters["p99_ms"] = count ? latencies[std::min(count - 1, count * 99 / 100)] : 0;
        state.counters["max_ms"] = maxMs;
        state.counters["connect_max_ms"] = connectMaxMs;
        state.counters["answer_max_ms"] = answerMaxMs;
        state.counters["latency_ok"] = maxMs <= latencyGoalMs && failed == 0 ? 1 : 0;
        state.counters["large_bodies"] = largeSent;
        state.counters["reopened"] = reopened;
        state.SetLabel(QStringLiteral("server on cores %1, strangers on %2, normal client on %3")
                           .arg(bench::coreList(serverCores), bench::coreList(strangerCores), bench::coreList(normalCores))
                           .toStdString());
        bench::runOn(cores);
        state.ResumeTiming();
    }
}

// The cores of the server, the strangers and the normal client (see the top).
struct Cores {
    std::vector<int> all = bench::allowedCores();
    bool apart = all.size() >= 4;
    std::vector<int> server = apart ? std::vector<int>(all.begin(), all.begin() + 2) : all;
    std::vector<int> strangers = apart ? std::vector<int>(all.begin() + 2, all.end() - 1) : all;
    std::vector<int> normal = apart ? std::vector<int>(all.end() - 1, all.end()) : all;
    QString label() const
    {
        return QStringLiteral("server on cores %1, strangers on %2, normal client on %3")
            .arg(bench::coreList(server), bench::coreList(strangers), bench::coreList(normal));
    }
};

// The normal client's requests every 100 ms until `done`, on this thread.
struct NormalClient {
    std::vector<double> latencies;
    int failed = 0;

    void run(int port, const std::string& token, const std::function<bool()>& done)
    {
        const std::vector<std::string> requests = {
            "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
            "GET /api/v1/account HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token
                + "\r\nConnection: close\r\n\r\n"};
        auto next = Clock::now();
        for (size_t n = 0; !done(); ++n) {
            std::this_thread::sleep_until(next);
            next += normalEvery;
            const Normal normal = normalRequest(port, requests[n % requests.size()]);
            latencies.push_back(normal.totalMs);
            if (normal.status != 200)
                ++failed;
        }
    }

    void report(benchmark::State& state)
    {
        std::sort(latencies.begin(), latencies.end());
        const size_t count = latencies.size();
        const double maxMs = count ? latencies.back() : 0;
        state.counters["normal_requests"] = double(count);
        state.counters["not_200"] = failed;
        state.counters["p50_ms"] = count ? latencies[count / 2] : 0;
        state.counters["p99_ms"] = count ? latencies[std::min(count - 1, count * 99 / 100)] : 0;
        state.counters["max_ms"] = maxMs;
        state.counters["latency_ok"] = maxMs <= latencyGoalMs && failed == 0 ? 1 : 0;
    }
};

// A signed-in device of a new account on the server: its token.
std::string deviceToken(const test::ServerProcess& server)
{
    RecoveryKey recoveryKey;
    AccountKeys keys(recoveryKey);
    const MasterKey master;
    ServerClient client(QUrl(server.baseUrl()));
    client.registerAccount(keys, keys.wrap(master), std::nullopt);
    return client.signIn(keys, QStringLiteral("Bench")).toStdString();
}

// One request on a new connection from `source`, read until the server
// closes it or `stop` is set; the answer's status (0 for none) and head.
std::pair<int, std::string> exchange(const std::string& source, int port, const std::string& request,
                                     const std::atomic<bool>& stop)
{
    const int fd = bench::connectFrom(source, port);
    if (fd < 0)
        return {0, {}};
    const timeval limit {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (bench::sendAll(fd, request.data(), request.size())) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got > 0)
                answer.append(buffer, size_t(got));
            else if (got == 0 || errno != EAGAIN || stop)
                break;
        }
    }
    ::close(fd);
    const int status = answer.size() > 12 && answer.compare(0, 5, "HTTP/") == 0 ? std::atoi(answer.c_str() + 9) : 0;
    return {status, answer.substr(0, answer.find("\r\n\r\n"))};
}

constexpr char ownerEmail[] = "eigner@example.org";
constexpr char ownerPassword[] = "richtig-geheim";

std::string signInRequest(const std::string& email, const std::string& password, const std::string& cookie)
{
    // Any 32 bytes make a well-formed challenge.
    const std::string body = "challenge=" + std::string(43, 'A') + "&state=s&device=d&email=" + email + "&password=" + password;
    return "POST /connect HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n" + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n" + body;
}

void BM_PasswordFlood(benchmark::State& state)
{
    const Cores cores;
    for (auto _ : state) {
        state.PauseTiming();
        bench::runOn(cores.server);
        test::ServerProcess server({QStringLiteral("--quiet")});
        const int port = server.port();
        server.admin({QStringLiteral("add-user"), QStringLiteral("--email"), QString::fromLatin1(ownerEmail),
                      QStringLiteral("--name"), QStringLiteral("Eigner"), QStringLiteral("--verified")},
                     QByteArray(ownerPassword) + '\n');
        const std::string token = deviceToken(server);
        std::atomic<bool> stop {false};
        // The owner's browser signs in once before, and is known from then on.
        const auto [first, head] = exchange("127.0.0.1", port, signInRequest(ownerEmail, ownerPassword, {}), stop);
        const size_t cookieAt = head.find("Set-Cookie: ");
        if (first != 303 || cookieAt == std::string::npos) {
            state.SkipWithError("the owner's first sign-in failed");
            return;
        }
        const std::string cookie = head.substr(cookieAt + 12, head.find(';', cookieAt) - cookieAt - 12);
        state.ResumeTiming();

        bench::runOn(cores.strangers);
        std::atomic<int> wrongAnswered {0};
        std::vector<std::thread> strangers;
        for (int address = 0; address < 100; ++address) {
            for (int attempt = 0; attempt < 10; ++attempt) {
                strangers.emplace_back([&, address, attempt] {
                    const std::string source = "127.30." + std::to_string(address / 200) + '.' + std::to_string(1 + address % 200);
                    const std::string email = "x" + std::to_string(address) + '-' + std::to_string(attempt) + "%40example.org";
                    if (exchange(source, port, signInRequest(email, "falsch", {}), stop).first == 401)
                        ++wrongAnswered;
                });
            }
        }

        bench::runOn(cores.normal);
        const auto end = Clock::now() + attackTime;
        std::vector<double> ownerMs;
        int ownerFailed = 0;
        std::thread owner([&] {
            for (auto next = Clock::now() + std::chrono::seconds(1); next < end; next += std::chrono::seconds(5)) {
                std::this_thread::sleep_until(next);
                const auto start = Clock::now();
                if (exchange("127.0.0.1", port, signInRequest(ownerEmail, ownerPassword, cookie), stop).first != 303)
                    ++ownerFailed;
                ownerMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        });
        NormalClient normal;
        normal.run(port, token, [&] { return Clock::now() >= end; });
        owner.join();
        const int answeredInTime = wrongAnswered;
        stop = true;
        for (auto& thread : strangers)
            thread.join();

        state.PauseTiming();
        normal.report(state);
        const double ownerMaxMs = ownerMs.empty() ? 0 : *std::max_element(ownerMs.begin(), ownerMs.end());
        state.counters["owner_sign_ins"] = double(ownerMs.size());
        state.counters["owner_failed"] = ownerFailed;
        state.counters["owner_max_ms"] = ownerMaxMs;
        state.counters["owner_ok"] = ownerFailed == 0 && ownerMaxMs <= latencyGoalMs ? 1 : 0;
        state.counters["wrong_answered"] = answeredInTime;
        state.SetLabel(cores.label().toStdString());
        bench::runOn(cores.all);
        state.ResumeTiming();
    }
}

constexpr qint64 quotaBytes = 32 * 1024 * 1024;
constexpr size_t uploadBytes = 16 * 1024 * 1024;

// The bytes of the files in the folder and below.
qint64 folderBytes(const QString& folder)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        total += QFileInfo(it.next()).size();
    return total;
}

void BM_UploadQuotaAttack(benchmark::State& state)
{
    const Cores cores;
    // Each upload to an item of its own, or all replacing one item's file
    // that waits for its description, as large as each of them.
    const bool oneItem = state.range(0) == 1;
    const qint64 quota = oneItem ? 48 * 1024 * 1024 : quotaBytes;
    const int uploadsAtOnce = oneItem ? 16 : 64;
    for (auto _ : state) {
        state.PauseTiming();
        bench::runOn(cores.server);
        test::ServerProcess server({QStringLiteral("--quiet"), QStringLiteral("--quota"), QString::number(quota)});
        const int port = server.port();
        const std::string token = deviceToken(server);
        RecoveryKey attackerKey;
        AccountKeys attackerKeys(attackerKey);
        ServerClient attackerClient(QUrl(server.baseUrl()));
        attackerClient.registerAccount(attackerKeys, attackerKeys.wrap(MasterKey()), std::nullopt);
        const std::string attacker = attackerClient.signIn(attackerKeys, QStringLiteral("Bench")).toStdString();
        const std::string base = secureRandomBytes(qsizetype(uploadBytes) - 8).toStdString();
        const QUuid waiting = QUuid::createUuid();
        if (oneItem) {
            const QByteArray file = secureRandomBytes(qsizetype(uploadBytes));
            const qint64 revision = attackerClient.uploadBlob(waiting, file).revision;
            attackerClient.putMeta(waiting, QStringLiteral("bWV0YQ=="), revision);
            attackerClient.uploadBlob(waiting, secureRandomBytes(qsizetype(uploadBytes)));
        }
        const qint64 idleBytes = folderBytes(server.dataDir());
        state.ResumeTiming();

        bench::runOn(cores.strangers);
        std::atomic<bool> stop {false};
        std::atomic<int> stored {0};
        std::atomic<int> refused {0};
        std::vector<std::thread> uploads;
        for (int n = 0; n < uploadsAtOnce; ++n) {
            uploads.emplace_back([&, n] {
                // Each its own file: eight bytes of its own before the rest.
                char prefix[8] = {};
                std::memcpy(prefix, &n, sizeof n);
                unsigned char digest[32];
                EVP_MD_CTX* sha = EVP_MD_CTX_new();
                EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
                EVP_DigestUpdate(sha, prefix, sizeof prefix);
                EVP_DigestUpdate(sha, base.data(), base.size());
                EVP_DigestFinal_ex(sha, digest, nullptr);
                EVP_MD_CTX_free(sha);
                const std::string hash = QByteArray(reinterpret_cast<const char*>(digest), 32).toHex().toStdString();
                const int fd = bench::connectFrom("127.31.0." + std::to_string(1 + n % 8), port);
                if (fd < 0)
                    return;
                const timeval limit {60, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                const std::string head = "PUT /api/v1/items/" + uuidText(oneItem ? waiting : QUuid::createUuid())
                    + "/blob HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " + attacker
                    + "\r\nX-Kestrovalen-Blob-SHA256: " + hash + "\r\nContent-Type: application/octet-stream\r\n"
                      "Content-Length: " + std::to_string(uploadBytes) + "\r\n\r\n";
                if (bench::sendAll(fd, head.data(), head.size()) && bench::sendAll(fd, prefix, sizeof prefix))
                    (void)bench::sendAll(fd, base.data(), base.size());
                std::string answer;
                char buffer[4096];
                ssize_t got = 0;
                while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                    answer.append(buffer, size_t(got));
                ::close(fd);
                const int status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
                ++(status == 200 ? stored : refused);
            });
        }
        qint64 peakBytes = 0;
        std::thread watch([&] {
            while (!stop) {
                peakBytes = std::max(peakBytes, folderBytes(server.dataDir()));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });

        bench::runOn(cores.normal);
        std::atomic<int> finished {0};
        std::thread done([&] {
            for (auto& thread : uploads)
                thread.join();
            finished = 1;
        });
        NormalClient normal;
        const auto end = Clock::now() + attackTime;
        normal.run(port, token, [&] { return finished || Clock::now() >= end; });
        done.join();
        stop = true;
        watch.join();

        state.PauseTiming();
        normal.report(state);
        // The data folder, beside what it held before; with one item, whole,
        // as the account's files there count against its quota.
        const qint64 dataBytes = peakBytes - (oneItem ? 0 : idleBytes);
        state.counters["stored"] = stored.load();
        state.counters["refused"] = refused.load();
        state.counters["peak_data_MiB"] = double(dataBytes) / (1024.0 * 1024.0);
        state.counters["disk_ok"] = dataBytes <= quota + qint64(uploadBytes) ? 1 : 0;
        state.SetLabel((oneItem ? "16 replacing one waiting file, " : "64 to items of their own, ") + cores.label().toStdString());
        bench::runOn(cores.all);
        state.ResumeTiming();
    }
}

enum class Attack { bodiless, slow, fields, partial, accounts, manyAccounts };

// A signed-in account on the server.
struct Member {
    RecoveryKey recoveryKey;
    AccountKeys keys {recoveryKey};
    MasterKey master;
    std::string token;

    void join(const QString& url)
    {
        ServerClient client {QUrl(url)};
        client.registerAccount(keys, keys.wrap(master), std::nullopt);
        token = client.signIn(keys, QStringLiteral("Bench")).toStdString();
    }
};

std::string descriptionHead(const std::string& token, size_t length)
{
    return "PUT /api/v1/items/" + uuidText(QUuid::createUuid()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
        + token + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The crowd of an attack that holds connections; none for the accounts'.
std::unique_ptr<bench::SlowCrowd> attackCrowd(Attack attack, int port, const std::string& token)
{
    bench::SlowCrowd::Kind crowd;
    int count = 0;
    int perAddress = 1;
    std::string start;
    int subnet = 0;
    switch (attack) {
    case Attack::bodiless:
        count = 8448;
        perAddress = 32;
        subnet = 30;
        start = "POST /connect HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 8192\r\n\r\n";
        break;
    case Attack::slow:
        count = 8;
        perAddress = 8;
        subnet = 31;
        crowd.every = std::chrono::seconds(1);
        crowd.tick = [](int fd) {
            static const std::string dribble(1200, 'a');
            return ::send(fd, dribble.data(), dribble.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
        };
        break;
    case Attack::fields: {
        count = 2000;
        perAddress = 20;
        subnet = 32;
        start = "POST /connect HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 16\r\n";
        while (start.size() < 62 * 1024)
            start += "a: b\r\n";
        start += "\r\n";
        break;
    }
    case Attack::partial:
        count = 4000;
        perAddress = 20;
        subnet = 33;
        start = "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(63 * 1024, 'p');
        break;
    case Attack::accounts:
    case Attack::manyAccounts:
        return nullptr;
    }
    crowd.open = [attack, port, perAddress, subnet, start, token](int index) {
        const int address = index / perAddress;
        const std::string source = "127." + std::to_string(subnet) + '.' + std::to_string(address / 250) + '.'
            + std::to_string(1 + address % 250);
        const int fd = bench::connectFrom(source, port);
        if (fd < 0)
            return -1;
        const std::string first = attack == Attack::slow ? descriptionHead(token, largeBody) : start;
        if (!bench::sendAll(fd, first.data(), first.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    crowd.ready = [](int, short) { return false; };
    return std::make_unique<bench::SlowCrowd>(std::move(crowd), count);
}

// One account's 8 MiB descriptions, one after the other on a connection of
// its own, sent whole as fast as the server reads them.
std::unique_ptr<LargeBodies> descriptions(int port, const std::string& token, int lane)
{
    return std::make_unique<LargeBodies>(port, "{\"meta\":\"" + std::string(largeBody - 64, 'm') + "\",\"baseRevision\":0}",
                                         [token, lane](int, size_t length) {
                                             return std::make_pair("127.34.0." + std::to_string(1 + lane),
                                                                   descriptionHead(token, length));
                                         });
}

// The owner at work on an address of its own: signs in, sends a small
// description, uploads a small file, in turn, every 200 ms.
class OwnerAtWork {
public:
    OwnerAtWork(const QString& url, const Member& owner)
        : m_url(url)
        , m_owner(owner)
    {
    }

    [[nodiscard]] int tried() const { return m_tried; }
    [[nodiscard]] int answered() const { return m_answered; }

private:
    void run(const std::atomic<bool>& stop)
    {
        ServerClient client {QUrl(m_url)};
        client.setToken(QString::fromStdString(m_owner.token));
        const QByteArray file = secureRandomBytes(64 * 1024);
        auto next = Clock::now();
        for (int n = 0; !stop; ++n) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(200);
            ++m_tried;
            try {
                switch (n % 3) {
                case 0: (void)client.signIn(m_owner.keys, QStringLiteral("Owner")); break;
                case 1: (void)client.putMeta(QUuid::createUuid(), QStringLiteral("meta"), 0); break;
                default: (void)client.uploadBlob(QUuid::createUuid(), file); break;
                }
                ++m_answered;
            } catch (const std::exception& error) {
                if (m_failures++ < 3)
                    std::fprintf(stderr, "owner, step %d: %s\n", n % 3, error.what());
            }
        }
    }

    const QString m_url;
    const Member& m_owner;
    std::atomic<int> m_tried {0};
    std::atomic<int> m_answered {0};
    int m_failures = 0;
    bench::Background m_work {[this](const std::atomic<bool>& stop) { run(stop); }};
};

void BM_SharedPoolAttack(benchmark::State& state)
{
    const auto attack = Attack(state.range(0));
    takeAllDescriptors();
    const Cores place;
    const std::vector<int>& cores = place.all;
    const std::vector<int>& serverCores = place.server;
    const std::vector<int>& strangerCores = place.strangers;
    const std::vector<int>& normalCores = place.normal;
    for (auto _ : state) {
        state.PauseTiming();
        bench::runOn(serverCores);
        test::ServerProcess server({QStringLiteral("--quiet")});
        const qint64 pid = server.processId();
        const int port = server.port();
        Member owner;
        owner.join(server.baseUrl());
        Member stranger;
        Member second;
        if (attack == Attack::slow || attack == Attack::accounts)
            stranger.join(server.baseUrl());
        if (attack == Attack::accounts)
            second.join(server.baseUrl());
        std::vector<std::unique_ptr<Member>> many;
        for (int i = 0; attack == Attack::manyAccounts && i < 16; ++i) {
            many.push_back(std::make_unique<Member>());
            many.back()->join(server.baseUrl());
        }
        const std::string info = "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        const double beforeMiB = bench::memoryMiB(pid, "VmRSS");
        state.ResumeTiming();

        bench::runOn(strangerCores);
        std::unique_ptr<bench::SlowCrowd> crowd = attackCrowd(attack, port, stranger.token);
        std::vector<std::unique_ptr<LargeBodies>> bodies;
        if (attack == Attack::accounts) {
            for (int lane = 0; lane < 4; ++lane) {
                bodies.push_back(descriptions(port, stranger.token, lane));
                bodies.push_back(descriptions(port, second.token, 4 + lane));
            }
        }
        for (size_t lane = 0; lane < many.size(); ++lane)
            bodies.push_back(descriptions(port, many[lane]->token, int(lane)));
        bench::runOn(normalCores);
        auto work = std::make_unique<OwnerAtWork>(server.baseUrl(), owner);
        double maxMs = 0;
        int failed = 0;
        int count = 0;
        const auto end = Clock::now() + std::chrono::seconds(20);
        auto next = Clock::now();
        while (Clock::now() < end) {
            std::this_thread::sleep_until(next);
            next += normalEvery;
            const Normal normal = normalRequest(port, info);
            maxMs = std::max(maxMs, normal.totalMs);
            failed += normal.status == 200 ? 0 : 1;
            ++count;
        }
        const double peakMiB = bench::memoryMiB(pid, "VmHWM");
        const int tried = work->tried();
        const int answered = work->answered();
        work.reset();
        crowd.reset();
        bodies.clear();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double afterMiB = bench::memoryMiB(pid, "VmRSS");
        state.PauseTiming();
        state.counters["before_MiB"] = beforeMiB;
        state.counters["peak_MiB"] = peakMiB;
        state.counters["after_MiB"] = afterMiB;
        state.counters["memory_ok"] = peakMiB <= memoryGoalMiB && afterMiB - beforeMiB <= 64 ? 1 : 0;
        state.counters["normal_requests"] = count;
        state.counters["not_200"] = failed;
        state.counters["max_ms"] = maxMs;
        state.counters["latency_ok"] = maxMs <= latencyGoalMs && failed == 0 ? 1 : 0;
        state.counters["owner_tried"] = tried;
        state.counters["owner_answered"] = answered;
        state.counters["owner_ok"] = tried > 0 && answered * 100 >= tried * 95 ? 1 : 0;
        const char* names[] = {"bodiless heads", "one account's slow descriptions", "heads of tiny fields",
                               "partial heads at the limit", "two accounts' descriptions", "sixteen accounts' descriptions"};
        state.SetLabel(names[int(attack)]);
        bench::runOn(cores);
        state.ResumeTiming();
    }
}

// A TLS connection from `source` that has sent `request`; its SSL is kept
// in `kept` until the end, as the crowd closes only the socket.
int tlsConnection(SSL_CTX* context, const std::string& source, int port, int receiveBuffer, const std::string& request,
                  std::mutex& mutex, std::vector<SSL*>& kept, SSL** made = nullptr)
{
    const int fd = bench::connectFrom(source, port, receiveBuffer);
    if (fd < 0)
        return -1;
    const timeval limit {10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (made)
        *made = ssl;
    const bool sent = SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), int(request.size())) == int(request.size());
    {
        const std::lock_guard<std::mutex> guard(mutex);
        kept.push_back(ssl);
    }
    if (!sent) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void BM_SlowTlsReaders(benchmark::State& state)
{
    // OpenSSL writes with write(2): a socket the server closed must fail the
    // write, not end the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    takeAllDescriptors();
    const Cores place;
    const std::vector<int>& cores = place.all;
    const std::vector<int>& serverCores = place.server;
    const std::vector<int>& strangerCores = place.strangers;
    const std::vector<int>& normalCores = place.normal;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir folder;
        const QString cert = folder.filePath(QStringLiteral("cert.pem"));
        const QString key = folder.filePath(QStringLiteral("key.pem"));
        QFile big(folder.filePath(QStringLiteral("big")));
        if (!test::writeSelfSigned(cert, key) || !big.open(QIODevice::WriteOnly)
            || big.write(secureRandomBytes(releaseBytes)) != releaseBytes) {
            state.SkipWithError("cannot write the certificate or the file");
            return;
        }
        big.close();
        bench::runOn(serverCores);
        test::ServerProcess server({QStringLiteral("--quiet"), QStringLiteral("--cert"), cert, QStringLiteral("--key"), key,
                                    QStringLiteral("--releases"), folder.path()});
        const qint64 pid = server.processId();
        const int port = server.port();
        std::mutex mutex;
        std::vector<SSL*> kept;
        const auto normal = [&] {
            const auto start = Clock::now();
            const std::string info = "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            SSL* ssl = nullptr;
            const int fd = tlsConnection(context, "127.0.0.1", port, 0, info, mutex, kept, &ssl);
            std::string answer;
            if (fd >= 0) {
                char buffer[4096];
                int n = 0;
                while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
                    answer.append(buffer, size_t(n));
                ::close(fd);
            }
            const int status = answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : (fd < 0 ? -1 : 0);
            return std::make_pair(status, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        };
        (void)normal();
        const double beforeMiB = bench::memoryMiB(pid, "VmRSS");
        state.ResumeTiming();

        bench::runOn(strangerCores);
        bench::SlowCrowd::Kind readers;
        readers.open = [&](int index) {
            std::string request;
            for (int i = 0; i < 4; ++i)
                request += "GET /releases/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            return tlsConnection(context, "127.35.0." + std::to_string(1 + index / 25), port, 4096, request, mutex, kept);
        };
        readers.events = short(POLLRDHUP);
        readers.ready = [](int, short) { return false; };
        auto crowd = std::make_unique<bench::SlowCrowd>(std::move(readers), 2000);
        bench::runOn(normalCores);
        double maxMs = 0;
        int failed = 0;
        int busy = 0;
        int unconnected = 0;
        int count = 0;
        const auto end = Clock::now() + std::chrono::seconds(20);
        auto next = Clock::now();
        while (Clock::now() < end) {
            std::this_thread::sleep_until(next);
            next += normalEvery;
            const auto [status, ms] = normal();
            maxMs = std::max(maxMs, ms);
            failed += status == 200 ? 0 : 1;
            busy += status == 503 ? 1 : 0;
            unconnected += status < 0 ? 1 : 0;
            ++count;
        }
        const double peakMiB = bench::memoryMiB(pid, "VmHWM");
        crowd.reset();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double afterMiB = bench::memoryMiB(pid, "VmRSS");
        state.PauseTiming();
        for (SSL* ssl : kept)
            SSL_free(ssl);
        state.counters["before_MiB"] = beforeMiB;
        state.counters["peak_MiB"] = peakMiB;
        state.counters["after_MiB"] = afterMiB;
        state.counters["memory_ok"] = peakMiB <= memoryGoalMiB && afterMiB - beforeMiB <= 64 ? 1 : 0;
        state.counters["normal_requests"] = count;
        state.counters["not_200"] = failed;
        state.counters["busy_503"] = busy;
        state.counters["no_handshake"] = unconnected;
        state.counters["max_ms"] = maxMs;
        state.counters["latency_ok"] = maxMs <= latencyGoalMs && failed == 0 ? 1 : 0;
        bench::runOn(cores);
        state.ResumeTiming();
    }
    SSL_CTX_free(context);
}

// The most descriptors the process held, and its resident memory, sampled
// every 50 ms while this lives.
class PeakWatch {
public:
    explicit PeakWatch(qint64 pid)
        : m_pid(pid)
    {
    }

    [[nodiscard]] int descriptors() const { return m_descriptors; }

private:
    void run(const std::atomic<bool>& stop)
    {
        while (!stop) {
            int count = 0;
            QDirIterator it(QStringLiteral("/proc/%1/fd").arg(m_pid), QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
            while (it.hasNext()) {
                it.next();
                ++count;
            }
            m_descriptors = std::max(m_descriptors.load(), count);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    const qint64 m_pid;
    std::atomic<int> m_descriptors {0};
    bench::Background m_work {[this](const std::atomic<bool>& stop) { run(stop); }};
};

// The normal client's requests for the server's description every 100 ms,
// each on a new connection over the wire, until `done`.
struct WireNormal {
    double maxMs = 0;
    int failed = 0;
    int count = 0;

    void run(const bench::Wire& wire, const std::function<bool()>& done)
    {
        const std::string info = bench::requestText("GET", "/api/v1/server", {});
        auto next = Clock::now();
        while (!done()) {
            std::this_thread::sleep_until(next);
            next += normalEvery;
            const auto start = Clock::now();
            const int status = wire.exchange("127.0.0.1", info).status;
            maxMs = std::max(maxMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            failed += status == 200 ? 0 : 1;
            ++count;
        }
    }

    void report(benchmark::State& state) const
    {
        state.counters["normal_requests"] = count;
        state.counters["not_200"] = failed;
        state.counters["max_ms"] = maxMs;
        state.counters["latency_ok"] = maxMs <= latencyGoalMs && failed == 0 ? 1 : 0;
    }
};

// A server over TLS when asked, with a certificate of its own in `folder`.
QStringList serverArguments(const QTemporaryDir& folder, bool tls, const QStringList& more)
{
    QStringList arguments {QStringLiteral("--quiet")};
    if (tls) {
        const QString cert = folder.filePath(QStringLiteral("cert.pem"));
        const QString key = folder.filePath(QStringLiteral("key.pem"));
        if (!test::writeSelfSigned(cert, key))
            return {};
        arguments << QStringLiteral("--cert") << cert << QStringLiteral("--key") << key;
    }
    return arguments + more;
}

void reportMemory(benchmark::State& state, double beforeMiB, double peakMiB, double afterMiB)
{
    state.counters["before_MiB"] = beforeMiB;
    state.counters["peak_MiB"] = peakMiB;
    state.counters["after_MiB"] = afterMiB;
    state.counters["memory_ok"] = peakMiB <= memoryGoalMiB && afterMiB - beforeMiB <= 64 ? 1 : 0;
}

void reportOwner(benchmark::State& state, int tried, int answered)
{
    state.counters["owner_tried"] = tried;
    state.counters["owner_answered"] = answered;
    state.counters["owner_ok"] = tried > 0 && answered * 100 >= tried * 95 ? 1 : 0;
}

void BM_PasswordQueueAttack(benchmark::State& state)
{
    const bool tls = state.range(0) == 1;
    std::signal(SIGPIPE, SIG_IGN);
    takeAllDescriptors();
    const Cores place;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir folder;
        bench::runOn(place.server);
        test::ServerProcess server(
            serverArguments(folder, tls, tls ? QStringList {} : QStringList {QStringLiteral("--max-connections"), QStringLiteral("1000")}));
        const qint64 pid = server.processId();
        const bench::Wire wire(server.port(), tls);
        bench::WireAccount owner;
        if (!owner.join(wire, "127.0.0.2")) {
            state.SkipWithError("the owner could not join");
            return;
        }
        const double beforeMiB = bench::memoryMiB(pid, "VmRSS");
        state.ResumeTiming();

        bench::runOn(place.strangers);
        PeakWatch watch(pid);
        std::mutex mutex;
        std::map<int, SSL*> secured;
        std::map<int, int> answers;
        bench::SlowCrowd::Kind strangers;
        strangers.open = [&](int index) {
            const int address = index / 4;
            const std::string source = "127.40." + std::to_string(address / 250) + '.' + std::to_string(1 + address % 250);
            const std::string body = "challenge=" + std::string(43, 'A') + "&state=s&device=d&email=x" + std::to_string(index)
                + "%40example.org&password=falsch";
            bench::Wire::Connection connection = wire.open(
                source, bench::requestText("POST", "/connect", "Content-Type: application/x-www-form-urlencoded\r\n", body));
            if (connection.ssl) {
                const std::lock_guard<std::mutex> guard(mutex);
                secured[connection.fd] = connection.ssl;
            }
            return connection.fd;
        };
        // An answer, or the end: its status counted, the connection closed.
        strangers.ready = [&](int fd, short) {
            char head[16] = {};
            const std::lock_guard<std::mutex> guard(mutex);
            const auto found = secured.find(fd);
            const int got = found != secured.end() ? SSL_read(found->second, head, 12) : int(::recv(fd, head, 12, MSG_DONTWAIT));
            if (found != secured.end()) {
                SSL_free(found->second);
                secured.erase(found);
            }
            ++answers[got == 12 && std::strncmp(head, "HTTP/1.1 ", 9) == 0 ? std::atoi(head + 9) : 0];
            return false;
        };
        strangers.reopenAfter = std::chrono::seconds(60);
        auto crowd = std::make_unique<bench::SlowCrowd>(std::move(strangers), 2000);

        bench::runOn(place.normal);
        auto work = std::make_unique<bench::WireOwner>(wire, owner, "127.0.0.2");
        WireNormal normal;
        const auto end = Clock::now() + std::chrono::seconds(60);
        normal.run(wire, [&] { return Clock::now() >= end; });
        const double peakMiB = bench::memoryMiB(pid, "VmHWM");
        const int tried = work->tried();
        const int answered = work->answered();
        work.reset();
        crowd.reset();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double afterMiB = bench::memoryMiB(pid, "VmRSS");
        state.PauseTiming();
        for (const auto& [fd, ssl] : secured)
            SSL_free(ssl);
        reportMemory(state, beforeMiB, peakMiB, afterMiB);
        normal.report(state);
        reportOwner(state, tried, answered);
        for (const auto& [status, count] : answers)
            state.counters["wrong_" + std::to_string(status)] = count;
        state.counters["peak_descriptors"] = watch.descriptors();
        state.SetLabel(std::string(tls ? "over TLS, " : "plain, 1,000 places, ") + place.label().toStdString());
        bench::runOn(place.all);
        state.ResumeTiming();
    }
}

// The first bytes an OpenSSL client sends.
std::string clientHello()
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* written = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), written);
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);
    char* data = nullptr;
    const long size = BIO_get_mem_data(written, &data);
    std::string hello(data, size_t(std::max(0L, size)));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// Strangers whose TLS handshakes never finish, from 125 addresses (32
// each): each sends the first 100 bytes of a client's first flight or,
// every other one, nothing (`whole` false); or the whole first flight
// (`hello`), leaving the server's answer unread. Only the server's hang-up
// ends one.
bench::SlowCrowd::Kind handshakeStrangers(int port, bool whole, const std::string& hello)
{
    bench::SlowCrowd::Kind strangers;
    strangers.open = [port, whole, hello](int index) {
        const int address = index / 32;
        const int fd = bench::connectFrom("127.41.0." + std::to_string(1 + address), port);
        if (fd >= 0 && (whole || index % 2 == 0) && !bench::sendAll(fd, hello.data(), hello.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    if (whole)
        strangers.events = POLLRDHUP;
    strangers.ready = [](int, short) { return false; };
    return strangers;
}

void BM_HandshakeAttack(benchmark::State& state)
{
    std::signal(SIGPIPE, SIG_IGN);
    takeAllDescriptors();
    const Cores place;
    const bool whole = state.range(0) == 1;
    const std::string hello = whole ? clientHello() : clientHello().substr(0, 100);
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir folder;
        bench::runOn(place.server);
        test::ServerProcess server(serverArguments(folder, true, {}));
        const qint64 pid = server.processId();
        const int port = server.port();
        const bench::Wire wire(port, true);
        bench::WireAccount owner;
        if (!owner.join(wire, "127.0.0.2")) {
            state.SkipWithError("the owner could not join");
            return;
        }
        const double beforeMiB = bench::memoryMiB(pid, "VmRSS");
        state.ResumeTiming();

        bench::runOn(place.strangers);
        PeakWatch watch(pid);
        auto crowd = std::make_unique<bench::SlowCrowd>(handshakeStrangers(port, whole, hello), 4000);

        bench::runOn(place.normal);
        auto work = std::make_unique<bench::WireOwner>(wire, owner, "127.0.0.2");
        WireNormal normal;
        const auto end = Clock::now() + std::chrono::seconds(20);
        normal.run(wire, [&] { return Clock::now() >= end; });
        const double peakMiB = bench::memoryMiB(pid, "VmHWM");
        const int tried = work->tried();
        const int answered = work->answered();
        const int reopened = crowd->reopened();
        work.reset();
        crowd.reset();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double afterMiB = bench::memoryMiB(pid, "VmRSS");
        state.PauseTiming();
        reportMemory(state, beforeMiB, peakMiB, afterMiB);
        normal.report(state);
        reportOwner(state, tried, answered);
        state.counters["reopened"] = reopened;
        state.counters["peak_descriptors"] = watch.descriptors();
        state.SetLabel(std::string(whole ? "whole first flights, " : "100 bytes or nothing, ") + place.label().toStdString());
        bench::runOn(place.all);
        state.ResumeTiming();
    }
}

// The bytes this process has allocated now, as its allocator counts them
// (as the TLS tests measure what a connection costs).
double allocatedMiB()
{
    const auto info = ::mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// BM_HandshakeAttack's whole first flights against a server in this
// process, whose allocator is watched every 20 ms: the most it held for the
// attack, against twice the memory it is given, beside the most the server
// counted. (Resident memory is BM_HandshakeAttack's: this process does not
// share one heap among its threads as the server's own does.)
void BM_HandshakeAllocations(benchmark::State& state)
{
    std::signal(SIGPIPE, SIG_IGN);
    takeAllDescriptors();
    const Cores place;
    const std::string hello = clientHello();
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir folder;
        const QString cert = folder.filePath(QStringLiteral("cert.pem"));
        const QString key = folder.filePath(QStringLiteral("key.pem"));
        if (!test::writeSelfSigned(cert, key)) {
            state.SkipWithError("no certificate");
            return;
        }
        bench::runOn(place.server);
        auto running = std::make_unique<server::RunningServer>([&](server::ServerOptions& options) {
            options.certFile = cert;
            options.keyFile = key;
        });
        const int port = running->url().port();
        bench::runOn(place.strangers);
        const double beforeMiB = allocatedMiB();
        state.ResumeTiming();

        std::atomic<double> peakMiB {beforeMiB};
        auto watch = std::make_unique<bench::Background>([&](const std::atomic<bool>& stop) {
            while (!stop) {
                peakMiB = std::max(peakMiB.load(), allocatedMiB());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        auto crowd = std::make_unique<bench::SlowCrowd>(handshakeStrangers(port, true, hello), 4000);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        crowd.reset();
        watch.reset();
        const uint64_t countedPeak = running->server().accounting().memoryPeak;
        running.reset();
        state.PauseTiming();
        const double heldMiB = peakMiB - beforeMiB;
        state.counters["allocated_MiB"] = heldMiB;
        state.counters["counted_peak_MiB"] = double(countedPeak) / (1024.0 * 1024.0);
        state.counters["memory_ok"] = heldMiB <= memoryGoalMiB ? 1 : 0;
        state.SetLabel(place.label().toStdString());
        bench::runOn(place.all);
        state.ResumeTiming();
    }
}

// Reads one answer of a kept-alive connection, head and body: its status,
// or 0 when the connection ended.
int keptAliveAnswer(int fd)
{
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &c, 1, 0) != 1)
            return 0;
        head += c;
    }
    const size_t at = head.find("Content-Length: ");
    size_t left = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 16, nullptr, 10);
    char buffer[4096];
    while (left > 0) {
        const ssize_t got = ::recv(fd, buffer, std::min(left, sizeof buffer), 0);
        if (got <= 0)
            return 0;
        left -= size_t(got);
    }
    return std::atoi(head.c_str() + 9);
}

void BM_TombstoneFlood(benchmark::State& state)
{
    constexpr qint64 tombstoneQuota = 8 * 1024 * 1024;
    const Cores place;
    for (auto _ : state) {
        state.PauseTiming();
        bench::runOn(place.server);
        test::ServerProcess server({QStringLiteral("--quiet"), QStringLiteral("--quota"), QString::number(tombstoneQuota)});
        const bench::Wire wire(server.port(), false);
        bench::WireAccount account;
        if (!account.join(wire, "127.0.0.3")) {
            state.SkipWithError("the account could not join");
            return;
        }
        const QString database = server.dataDir() + QStringLiteral("/server.sqlite");
        const auto databaseBytes = [&] {
            return QFileInfo(database).size() + QFileInfo(database + QStringLiteral("-wal")).size();
        };
        const qint64 before = databaseBytes();
        state.ResumeTiming();

        bench::runOn(place.strangers);
        std::atomic<int> stored {0};
        std::atomic<int> refused {0};
        std::atomic<bool> stop {false};
        std::vector<std::thread> lanes;
        for (int lane = 0; lane < 8; ++lane) {
            lanes.emplace_back([&] {
                int fd = -1;
                while (!stop) {
                    if (fd < 0)
                        fd = bench::connectFrom("127.0.0.3", server.port());
                    const std::string request = "DELETE /api/v1/items/" + uuidText(QUuid::createUuid())
                        + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + account.auth() + "\r\n";
                    const int status = fd >= 0 && bench::sendAll(fd, request.data(), request.size()) ? keptAliveAnswer(fd) : 0;
                    if (status == 200)
                        ++stored;
                    else if (status == 507)
                        ++refused;
                    if (status == 0 && fd >= 0) {
                        ::close(fd);
                        fd = -1;
                    }
                }
                if (fd >= 0)
                    ::close(fd);
            });
        }

        bench::runOn(place.normal);
        WireNormal normal;
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(20);
        normal.run(wire, [&] { return Clock::now() >= end; });
        stop = true;
        for (auto& lane : lanes)
            lane.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        normal.report(state);
        // The database file holds the tombstones; its log, copied into it
        // as it grows, stays within its own bound whatever the quota.
        const qint64 log = QFileInfo(database + QStringLiteral("-wal")).size();
        const qint64 grown = databaseBytes() - log - before;
        state.counters["stored"] = stored.load();
        state.counters["refused_507"] = refused.load();
        state.counters["per_second"] = double(stored.load()) / seconds;
        state.counters["database_grown_MiB"] = double(grown) / (1024.0 * 1024.0);
        state.counters["log_MiB"] = double(log) / (1024.0 * 1024.0);
        state.counters["quota_ok"] = grown <= tombstoneQuota ? 1 : 0;
        state.counters["log_ok"] = log <= 40 * 1024 * 1024 ? 1 : 0;
        state.SetLabel(place.label().toStdString());
        bench::runOn(place.all);
        state.ResumeTiming();
    }
}

// The largest size a file reaches while `work` runs, looked at every 5 ms.
class SizeWatch {
public:
    explicit SizeWatch(QString path)
        : m_path(std::move(path))
    {
    }

    [[nodiscard]] qint64 peak() const { return m_peak; }

private:
    void run(const std::atomic<bool>& stop)
    {
        while (!stop) {
            m_peak = std::max(m_peak.load(), QFileInfo(m_path).size());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const QString m_path;
    std::atomic<qint64> m_peak {0};
    bench::Background m_work {[this](const std::atomic<bool>& stop) { run(stop); }};
};

void BM_DatabaseLogUnderWritersAndReaders(benchmark::State& state)
{
    const int accounts = int(state.range(0));
    std::signal(SIGPIPE, SIG_IGN);
    const Cores place;
    for (auto _ : state) {
        state.PauseTiming();
        bench::runOn(place.server);
        test::ServerProcess server({QStringLiteral("--quiet")});
        const int port = server.port();
        const bench::Wire wire(port, false);
        bench::WireAccount owner;
        if (!owner.join(wire, "127.0.0.2")) {
            state.SkipWithError("the owner could not join");
            return;
        }
        std::vector<std::unique_ptr<Member>> members;
        for (int i = 0; i < accounts; ++i) {
            members.push_back(std::make_unique<Member>());
            members.back()->join(server.baseUrl());
        }
        const QString log = server.dataDir() + QStringLiteral("/server.sqlite-wal");
        state.ResumeTiming();

        bench::runOn(place.strangers);
        SizeWatch watch(log);
        std::vector<std::unique_ptr<LargeBodies>> writers;
        for (int lane = 0; lane < accounts; ++lane)
            writers.push_back(descriptions(port, members[size_t(lane)]->token, lane));
        // Each account's computer lists its changes, the descriptions with
        // them, every second.
        std::atomic<int> listed {0};
        std::vector<std::unique_ptr<bench::Background>> readers;
        for (int lane = 0; lane < accounts; ++lane) {
            const std::string request = bench::requestText(
                "GET", "/api/v1/items?since=0", "Authorization: Bearer " + members[size_t(lane)]->token + "\r\n");
            const std::string source = "127.35.0." + std::to_string(1 + lane);
            readers.push_back(std::make_unique<bench::Background>([&wire, &listed, request, source](const std::atomic<bool>& stop) {
                for (auto next = Clock::now(); !stop; next += std::chrono::seconds(1)) {
                    std::this_thread::sleep_until(next);
                    if (wire.exchange(source, request).status == 200)
                        ++listed;
                }
            }));
        }

        bench::runOn(place.normal);
        auto work = std::make_unique<bench::WireOwner>(wire, owner, "127.0.0.2");
        WireNormal normal;
        const auto end = Clock::now() + std::chrono::seconds(20);
        normal.run(wire, [&] { return Clock::now() >= end; });
        const int tried = work->tried();
        const int answered = work->answered();
        work.reset();
        int sent = 0;
        for (const auto& writer : writers)
            sent += writer->sent();
        writers.clear();
        readers.clear();
        state.PauseTiming();
        normal.report(state);
        reportOwner(state, tried, answered);
        // The log holds at most 32 MiB and the change being written, one
        // description of 8 MiB, each page of 4 KiB with its frame's 24 bytes.
        const double logGoal = (32.0 + 8.0) * 1024 * 1024 * (4096.0 + 24.0) / 4096.0 + 64 * 1024;
        state.counters["descriptions_sent"] = sent;
        state.counters["listings_read"] = listed.load();
        state.counters["log_peak_MiB"] = double(watch.peak()) / (1024.0 * 1024.0);
        state.counters["log_ok"] = double(watch.peak()) <= logGoal ? 1 : 0;
        state.SetLabel(std::to_string(accounts) + " accounts, " + place.label().toStdString());
        bench::runOn(place.all);
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(BM_StrangersAttack)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PasswordFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_UploadQuotaAttack)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SharedPoolAttack)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SlowTlsReaders)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PasswordQueueAttack)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HandshakeAttack)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HandshakeAllocations)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TombstoneFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DatabaseLogUnderWritersAndReaders)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
