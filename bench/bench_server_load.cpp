// 50 clients (10 accounts with 5 devices each) sync 10,000 items in all
// through the real server over loopback: every client uploads its share of
// blobs and descriptions, then pulls its account's changes from 0 and checks
// that every item is there once, in strictly rising revision order.
// Reports requests per second, the 99th-percentile latency and the errors
// (goal: 0).
#include "server/RunningServer.h"

#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/network/ServerClient.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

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

void BM_ServerLoad(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto running = std::make_unique<server::RunningServer>();
        const QUrl base = running->url();

        std::vector<RecoveryKey> recoveryKeys(accounts);
        std::vector<std::unique_ptr<AccountKeys>> keys;
        std::vector<MasterKey> masters(accounts);
        for (int a = 0; a < accounts; ++a) {
            keys.push_back(std::make_unique<AccountKeys>(recoveryKeys[size_t(a)]));
            ServerClient(base).registerAccount(*keys.back(), keys.back()->wrap(masters[size_t(a)]), std::nullopt);
        }
        Tally tally;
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
        running.reset();
        std::sort(tally.latenciesMs.begin(), tally.latenciesMs.end());
        const size_t requests = tally.latenciesMs.size();
        state.counters["requests"] = double(requests);
        state.counters["requests_per_second"] = double(requests) / seconds;
        state.counters["p50_ms"] = requests ? tally.latenciesMs[requests / 2] : 0;
        state.counters["p99_ms"] = requests ? tally.latenciesMs[std::min(requests - 1, requests * 99 / 100)] : 0;
        state.counters["errors"] = tally.errors.load();
        state.counters["revision_disorder"] = tally.disorder.load();
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(BM_ServerLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
