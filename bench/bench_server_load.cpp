// 50 clients (10 accounts with 5 devices each) sync 10,000 items in all
// through the real server over loopback: every client uploads its share of
// blobs and descriptions, then pulls its account's changes from 0 and checks
// that every item is there once, in strictly rising revision order.
// Reports requests per second, the 99th-percentile latency and the errors
// (goal: 0).
//
// The second run does the same while 200 slow connections from ten other
// addresses (20 each, below the per-address cap) send one header line a
// second and never finish their head: each is cut at the head's deadline and
// opened again at once. Goal: 0 errors and a p99 within 2x of the first
// run's (p99_vs_without). The 50 clients all come from 127.0.0.1, where in
// the field each would have an address of its own, so the cap is raised
// above their count.
#include "server/RunningServer.h"

#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/network/ServerClient.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kestrovalen;

namespace {

constexpr int accounts = 10;
constexpr int devicesPerAccount = 5;
constexpr int totalItems = 10000;
constexpr int itemsPerClient = totalItems / (accounts * devicesPerAccount);
constexpr int blobBytes = 4096;

using Clock = std::chrono::steady_clock;

struct Tally {
    std::mutex mutex;
    std::vector<double> latenciesMs;
    std::atomic<int> errors {0};
    std::atomic<int> disorder {0};

    template <typename F>
    auto timed(std::vector<double>& local, F&& call)
    {
        const auto start = Clock::now();
        auto result = call();
        local.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        return result;
    }
};

void runClient(const QUrl& base, const AccountKeys& keys, const MasterKey& master, int device, Tally& tally)
{
    std::vector<double> local;
    local.reserve(itemsPerClient * 2 + 10);
    try {
        ServerClient client(base);
        client.signIn(keys, QStringLiteral("Gerät %1").arg(device));
        const QByteArray blob = secureRandomBytes(blobBytes);
        for (int i = 0; i < itemsPerClient; ++i) {
            const QUuid id = QUuid::createUuid();
            const RemoteItem uploaded = tally.timed(local, [&] { return client.uploadBlob(id, blob); });
            const QString meta = master.sealMeta(QByteArray("{\"n\":") + QByteArray::number(i) + '}', id);
            tally.timed(local, [&] { return client.putMeta(id, meta, uploaded.revision); });
        }
    } catch (const std::exception&) {
        ++tally.errors;
    }
    const std::lock_guard<std::mutex> guard(tally.mutex);
    tally.latenciesMs.insert(tally.latenciesMs.end(), local.begin(), local.end());
}

// Pulls every page from 0 and checks the order and the count.
void verifyAccount(const QUrl& base, const AccountKeys& keys, Tally& tally)
{
    std::vector<double> local;
    try {
        ServerClient client(base);
        client.signIn(keys, QStringLiteral("Prüfung"));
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
    const std::lock_guard<std::mutex> guard(tally.mutex);
    tally.latenciesMs.insert(tally.latenciesMs.end(), local.begin(), local.end());
}

constexpr int slowAddresses = 10;

// Connections that keep their request head open: one header line a second,
// never the blank line that ends it. One that the server closes is opened
// again at once, so the count holds.
class SlowClients {
public:
    SlowClients(int port, int count)
        : m_port(port)
        , m_thread([this, count] { run(count); })
    {
    }
    ~SlowClients()
    {
        m_stop = true;
        m_thread.join();
    }
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;

    [[nodiscard]] int reopened() const { return m_reopened; }

private:
    int open(int index) const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        const std::string source = "127.0.0." + std::to_string(10 + index % slowAddresses);
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        sockaddr_in server {};
        server.sin_family = AF_INET;
        server.sin_port = htons(uint16_t(m_port));
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        static const std::string start = "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
            || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0
            || ::send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void run(int count)
    {
        std::vector<pollfd> sockets(size_t(count), pollfd {-1, POLLIN, 0});
        for (int i = 0; i < count; ++i)
            sockets[size_t(i)].fd = open(i);
        static const std::string line = "X-Slow: 1\r\n";
        auto nextLine = Clock::now();
        while (!m_stop) {
            ::poll(sockets.data(), sockets.size(), 100);
            const bool lineDue = Clock::now() >= nextLine;
            if (lineDue)
                nextLine += std::chrono::seconds(1);
            for (size_t i = 0; i < sockets.size(); ++i) {
                pollfd& entry = sockets[i];
                // An answer (408) or a close: the server gave up on it.
                const bool ended = entry.fd < 0 || (entry.revents & (POLLIN | POLLHUP | POLLERR));
                if (!ended && lineDue && ::send(entry.fd, line.data(), line.size(), MSG_NOSIGNAL) >= 0)
                    continue;
                if (!ended && !lineDue)
                    continue;
                if (entry.fd >= 0)
                    ::close(entry.fd);
                entry.fd = open(int(i));
                entry.revents = 0;
                ++m_reopened;
            }
        }
        for (const pollfd& entry : sockets) {
            if (entry.fd >= 0)
                ::close(entry.fd);
        }
    }

    const int m_port;
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_reopened {0};
    std::thread m_thread;
};

// The first run's p99, for the second run's ratio.
double p99Without = 0;

void BM_ServerLoad(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto running = std::make_unique<server::RunningServer>(
            [](server::ServerOptions& options) { options.connectionsPerAddress = 128; });
        const QUrl base = running->url();
        const int slowCount = int(state.range(0));

        std::vector<RecoveryKey> recoveryKeys(accounts);
        std::vector<std::unique_ptr<AccountKeys>> keys;
        std::vector<MasterKey> masters(accounts);
        for (int a = 0; a < accounts; ++a) {
            keys.push_back(std::make_unique<AccountKeys>(recoveryKeys[size_t(a)]));
            ServerClient(base).registerAccount(*keys.back(), keys.back()->wrap(masters[size_t(a)]), std::nullopt);
        }
        Tally tally;
        std::unique_ptr<SlowClients> slow;
        if (slowCount > 0)
            slow = std::make_unique<SlowClients>(base.port(), slowCount);
        state.ResumeTiming();

        const auto start = Clock::now();
        std::vector<std::thread> clients;
        for (int a = 0; a < accounts; ++a) {
            for (int d = 0; d < devicesPerAccount; ++d)
                clients.emplace_back(runClient, base, std::cref(*keys[size_t(a)]), std::cref(masters[size_t(a)]), d, std::ref(tally));
        }
        for (auto& client : clients)
            client.join();
        clients.clear();
        for (int a = 0; a < accounts; ++a)
            clients.emplace_back(verifyAccount, base, std::cref(*keys[size_t(a)]), std::ref(tally));
        for (auto& client : clients)
            client.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

        state.PauseTiming();
        const int reopened = slow ? slow->reopened() : 0;
        slow.reset();
        running.reset();
        std::sort(tally.latenciesMs.begin(), tally.latenciesMs.end());
        const size_t requests = tally.latenciesMs.size();
        state.counters["requests"] = double(requests);
        state.counters["requests_per_second"] = double(requests) / seconds;
        state.counters["p50_ms"] = requests ? tally.latenciesMs[requests / 2] : 0;
        state.counters["p99_ms"] = requests ? tally.latenciesMs[std::min(requests - 1, requests * 99 / 100)] : 0;
        state.counters["errors"] = tally.errors.load();
        state.counters["revision_disorder"] = tally.disorder.load();
        const double p99 = state.counters["p99_ms"];
        if (slowCount == 0) {
            p99Without = p99;
        } else {
            state.counters["slow_connections"] = slowCount;
            state.counters["slow_reopened"] = reopened;
            if (p99Without > 0)
                state.counters["p99_vs_without"] = p99 / p99Without;
        }
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(BM_ServerLoad)->ArgName("slow")->Arg(0)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
