// The server under load, started as its own process and spoken to over
// loopback only, so that it measures whatever HTTP engine is built.
//
// BM_ServerLoad: 50 clients (10 accounts with 5 devices each) sync 10,000
// items in all: every client uploads its share of blobs and descriptions,
// then pulls its account's changes from 0 and checks that every item is
// there once, in strictly rising revision order. Reports requests per
// second, the 50th and 99th percentile latency and the errors (goal: 0).
// The same runs again beside 500 slow connections of one kind, and of all
// three at once, 20 from each of their own addresses (inside the per-address
// cap):
//   heads    send one header line a second and never end the head;
//   bodies   announce an 8 MiB blob upload with a valid session and send one
//            byte of it a second;
//   readers  ask for a 4 MiB release file four times in a row and never read
//            (a receive buffer of 4 KiB, so the answer backs up at once).
// One that the server closes (or answers) is opened again at the next
// second. Goal: 0 errors and a p99 within 2x of the run without them
// (p99_vs_without). The 50 clients all come from 127.0.0.1, where in the field
// each would have an address of its own, so the cap is raised for them. A
// client that meets an error stops; one still busy after two minutes stops
// and counts as an error, so a run ends even when the server stalls.
//
// BM_UploadsInFlight: 32 blob uploads of 200 MiB each, sent as fast as the
// server takes them, all held one byte short of their end: the server's
// peak memory (VmHWM) against its memory before (goal: flat, well under
// 1 GiB). Sending stops when the server passes 3 GiB, so that a server that
// keeps bodies in memory cannot exhaust the machine (guard_hit then says so
// and peak_MiB is a lower bound).
#include "Loopback.h"
#include "SlowCrowd.h"
#include "support/ServerProcess.h"

#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/network/ServerClient.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kestrovalen;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int accounts = 10;
constexpr int devicesPerAccount = 5;
constexpr int totalItems = 10000;
constexpr int itemsPerClient = totalItems / (accounts * devicesPerAccount);
constexpr int blobBytes = 4096;
constexpr auto runLimit = std::chrono::minutes(2);

constexpr int slowPerKind = 500;
constexpr int slowPerAddress = 20;
constexpr qint64 releaseBytes = 4 * 1024 * 1024;
constexpr qint64 slowBodyBytes = 8 * 1024 * 1024;

std::string uuidText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toLower().toStdString();
}

struct Account {
    RecoveryKey recoveryKey;
    AccountKeys keys {recoveryKey};
    MasterKey master;
};

// A new account on the server and a session token for it.
std::string registerAndSignIn(const QUrl& base, const Account& account)
{
    ServerClient client(base);
    client.registerAccount(account.keys, account.keys.wrap(account.master), std::nullopt);
    return client.signIn(account.keys, QStringLiteral("Bench")).toStdString();
}

struct Tally {
    std::mutex mutex;
    std::vector<double> latenciesMs;
    std::atomic<int> errors {0};
    std::atomic<int> disorder {0};
    Clock::time_point deadline;

    template <typename F>
    auto timed(std::vector<double>& local, F&& call)
    {
        if (Clock::now() > deadline)
            throw std::runtime_error("still busy at the run's limit");
        const auto start = Clock::now();
        auto result = call();
        local.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        return result;
    }
    void keep(const std::vector<double>& local)
    {
        const std::lock_guard<std::mutex> guard(mutex);
        latenciesMs.insert(latenciesMs.end(), local.begin(), local.end());
    }
};

void runClient(const QUrl& base, const Account& account, int device, Tally& tally)
{
    std::vector<double> local;
    local.reserve(itemsPerClient * 2 + 10);
    try {
        ServerClient client(base);
        client.signIn(account.keys, QStringLiteral("Gerät %1").arg(device));
        const QByteArray blob = secureRandomBytes(blobBytes);
        for (int i = 0; i < itemsPerClient; ++i) {
            const QUuid id = QUuid::createUuid();
            const RemoteItem uploaded = tally.timed(local, [&] { return client.uploadBlob(id, blob); });
            const QString meta = account.master.sealMeta(QByteArray("{\"n\":") + QByteArray::number(i) + '}', id);
            tally.timed(local, [&] { return client.putMeta(id, meta, uploaded.revision); });
        }
    } catch (const std::exception&) {
        ++tally.errors;
    }
    tally.keep(local);
}

// Pulls every page from 0 and checks the order and the count.
void verifyAccount(const QUrl& base, const Account& account, Tally& tally)
{
    std::vector<double> local;
    try {
        ServerClient client(base);
        client.signIn(account.keys, QStringLiteral("Prüfung"));
        qint64 cursor = 0;
        std::set<QString> ids;
        for (int page = 0; page < 100; ++page) {
            const ChangeSet set = tally.timed(local, [&] { return client.changes(cursor); });
            for (const RemoteItem& item : set.items) {
                if (item.revision <= cursor)
                    ++tally.disorder;
                cursor = item.revision;
                ids.insert(item.id);
            }
            if (!set.hasMore)
                break;
        }
        if (int(ids.size()) != itemsPerClient * devicesPerAccount)
            ++tally.errors;
    } catch (const std::exception&) {
        ++tally.errors;
    }
    tally.keep(local);
}

enum class Slow { heads, bodies, readers };

// Connections of one kind that take their time. Each kind comes from
// addresses of its own, 20 connections each.
bench::SlowCrowd::Kind slowOnes(Slow kind, int port, const std::string& token)
{
    bench::SlowCrowd::Kind crowd;
    crowd.open = [kind, port, token](int index) {
        const int kindBase = 10 + 40 * int(kind);
        const std::string source = "127.0." + std::to_string(kindBase + index / slowPerAddress) + ".1";
        const int fd = bench::connectFrom(source, port, kind == Slow::readers ? 4096 : 0);
        if (fd < 0)
            return -1;
        std::string start;
        switch (kind) {
        case Slow::heads:
            start = "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            break;
        case Slow::bodies:
            start = "PUT /api/v1/items/" + uuidText(QUuid::createUuid()) + "/blob HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Authorization: Bearer " + token + "\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                + std::to_string(slowBodyBytes) + "\r\n\r\n";
            break;
        case Slow::readers:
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
    crowd.events = kind == Slow::readers ? short(POLLRDHUP) : short(POLLIN | POLLRDHUP);
    // Any answer or close ends a slow connection.
    crowd.ready = [](int, short) { return false; };
    // A header line or a byte of the body a second.
    if (kind != Slow::readers) {
        crowd.every = std::chrono::seconds(1);
        crowd.tick = [kind](int fd) {
            static const std::string line = "X-Slow: 1\r\n";
            if (kind == Slow::heads)
                return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) >= 0;
            return ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN;
        };
    }
    return crowd;
}

// Which slow connections run beside the clients: none, one kind, or all.
enum Beside { none = 0, heads = 1, bodies = 2, readers = 4, all = 7 };

// The first run's p99, for the other runs' ratio.
double p99Without = 0;

void BM_ServerLoad(benchmark::State& state)
{
    const int beside = int(state.range(0));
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
        auto server = std::make_unique<test::ServerProcess>(QStringList {
            QStringLiteral("--quiet"), QStringLiteral("--releases"), releases.path(),
            QStringLiteral("--connections-per-address"), QStringLiteral("128")});
        const QUrl base(server->baseUrl());
        std::vector<std::unique_ptr<Account>> owners;
        for (int a = 0; a < accounts; ++a) {
            owners.push_back(std::make_unique<Account>());
            ServerClient(base).registerAccount(owners.back()->keys, owners.back()->keys.wrap(owners.back()->master),
                                               std::nullopt);
        }
        std::optional<Account> slowOwner;
        std::string slowToken;
        if (beside & bodies)
            slowToken = registerAndSignIn(base, slowOwner.emplace());
        std::vector<std::unique_ptr<bench::SlowCrowd>> slow;
        for (const Slow kind : {Slow::heads, Slow::bodies, Slow::readers}) {
            if (beside & (1 << int(kind)))
                slow.push_back(std::make_unique<bench::SlowCrowd>(slowOnes(kind, server->port(), slowToken), slowPerKind));
        }
        // Let the slow ones take their places before the clients come.
        std::this_thread::sleep_for(std::chrono::seconds(slow.empty() ? 0 : 3));
        Tally tally;
        tally.deadline = Clock::now() + runLimit;
        state.ResumeTiming();

        const auto start = Clock::now();
        std::vector<std::thread> clients;
        for (int a = 0; a < accounts; ++a) {
            for (int d = 0; d < devicesPerAccount; ++d)
                clients.emplace_back(runClient, base, std::cref(*owners[size_t(a)]), d, std::ref(tally));
        }
        for (auto& client : clients)
            client.join();
        clients.clear();
        for (int a = 0; a < accounts; ++a)
            clients.emplace_back(verifyAccount, base, std::cref(*owners[size_t(a)]), std::ref(tally));
        for (auto& client : clients)
            client.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

        state.PauseTiming();
        int reopened = 0;
        for (const auto& connections : slow)
            reopened += connections->reopened();
        slow.clear();
        server.reset();
        std::sort(tally.latenciesMs.begin(), tally.latenciesMs.end());
        const size_t requests = tally.latenciesMs.size();
        state.counters["requests"] = double(requests);
        state.counters["requests_per_second"] = double(requests) / seconds;
        state.counters["p50_ms"] = requests ? tally.latenciesMs[requests / 2] : 0;
        state.counters["p99_ms"] = requests ? tally.latenciesMs[std::min(requests - 1, requests * 99 / 100)] : 0;
        state.counters["errors"] = tally.errors.load();
        state.counters["revision_disorder"] = tally.disorder.load();
        const double p99 = state.counters["p99_ms"];
        if (beside == none) {
            p99Without = p99;
        } else {
            state.counters["slow_connections"] = slowPerKind * __builtin_popcount(unsigned(beside));
            state.counters["slow_reopened"] = reopened;
            if (p99Without > 0 && requests > 0)
                state.counters["p99_vs_without"] = p99 / p99Without;
        }
        state.ResumeTiming();
    }
}

// The server's resident memory now and its peak so far.
struct Memory {
    double now = 0;
    double peak = 0;
};

Memory memoryOf(qint64 pid)
{
    return {bench::memoryMiB(pid, "VmRSS"), bench::memoryMiB(pid, "VmHWM")};
}

void BM_UploadsInFlight(benchmark::State& state)
{
    constexpr int uploads = 32;
    constexpr qint64 uploadBytes = 200 * 1024 * 1024;
    constexpr double guardMiB = 3 * 1024;
    constexpr qint64 chunk = 256 * 1024;
    for (auto _ : state) {
        test::ServerProcess server({QStringLiteral("--quiet"), QStringLiteral("--connections-per-address"),
                                    QString::number(uploads * 2)});
        const qint64 pid = server.processId();
        const Account owner;
        const std::string token = registerAndSignIn(QUrl(server.baseUrl()), owner);
        const Memory before = memoryOf(pid);

        std::vector<pollfd> sockets;
        std::vector<qint64> sent(uploads, 0);
        for (int i = 0; i < uploads; ++i) {
            const int fd = bench::connectFrom("127.0.0.1", server.port());
            const std::string head = "PUT /api/v1/items/" + uuidText(QUuid::createUuid()) + "/blob HTTP/1.1\r\n"
                "Host: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: " + std::to_string(uploadBytes) + "\r\n\r\n";
            if (fd < 0 || !bench::sendAll(fd, head.data(), head.size())) {
                state.SkipWithError("cannot start an upload");
                return;
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            sockets.push_back({fd, short(POLLOUT | POLLIN | POLLRDHUP), 0});
        }

        // Every upload up to one byte short of its end, round and round.
        const QByteArray data = secureRandomBytes(chunk);
        double peak = before.now;
        int refused = 0;
        bool guardHit = false;
        const auto deadline = Clock::now() + std::chrono::minutes(2);
        auto nextLook = Clock::now();
        int open = uploads;
        while (open > 0 && !guardHit && Clock::now() < deadline) {
            ::poll(sockets.data(), sockets.size(), 100);
            for (size_t i = 0; i < sockets.size(); ++i) {
                pollfd& entry = sockets[i];
                if (entry.fd < 0 || entry.revents == 0)
                    continue;
                if (entry.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) {
                    // An answer before the body is complete is a refusal.
                    ++refused;
                    entry.events = 0;
                    entry.fd = -entry.fd - 1;
                    --open;
                    continue;
                }
                const qint64 left = uploadBytes - 1 - sent[i];
                const ssize_t wrote = ::send(entry.fd, data.constData(), size_t(std::min(left, chunk)), MSG_NOSIGNAL);
                if (wrote > 0)
                    sent[i] += wrote;
                if (sent[i] == uploadBytes - 1) {
                    entry.events = short(POLLIN | POLLRDHUP);
                    entry.fd = -entry.fd - 1; // held open, no longer watched
                    --open;
                }
            }
            if (Clock::now() >= nextLook) {
                nextLook = Clock::now() + std::chrono::milliseconds(20);
                peak = std::max(peak, memoryOf(pid).now);
                guardHit = peak > guardMiB;
            }
        }
        // Held in flight for a moment: a server that writes bodies out may
        // still be busy with what it took.
        for (int i = 0; i < 25 && !guardHit; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            peak = std::max(peak, memoryOf(pid).now);
        }
        const Memory after = memoryOf(pid);
        qint64 inFlight = 0;
        for (const qint64 bytes : sent)
            inFlight += bytes;
        for (const pollfd& entry : sockets)
            ::close(entry.fd < 0 ? -entry.fd - 1 : entry.fd);
        state.counters["before_MiB"] = before.now;
        state.counters["peak_MiB"] = std::max(peak, after.peak);
        state.counters["sent_MiB"] = double(inFlight) / (1024 * 1024);
        state.counters["refused"] = refused;
        state.counters["guard_hit"] = guardHit ? 1 : 0;
    }
}

} // namespace

BENCHMARK(BM_ServerLoad)
    ->ArgName("beside")
    ->Arg(none)
    ->Arg(heads)
    ->Arg(bodies)
    ->Arg(readers)
    ->Arg(all)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_UploadsInFlight)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
