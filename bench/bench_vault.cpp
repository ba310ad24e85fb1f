// The vault with 1,000 and 10,000 documents: opening it, saving after one
// change, and a sync that pulls 1,000 items, each beside the bare cost of
// reading, decrypting and parsing its state file (the floor that every
// whole-state design pays), measured interleaved with the operation so that
// both meet the same load. The bare cost ends when the JSON tree is parsed,
// before it is freed. Opening also reports its peak resident memory over the
// process's memory before it (peak_MiB) and that over the state file's size
// (peak_per_state; goal: at most 3), what the open vault keeps
// (kept_per_state), and the peak of the first save after opening, which
// fills the cache of entry texts (first_save_peak_per_state), both over the
// memory before opening.
#include "BenchAccount.h"
#include "SamplePayslip.h"
#include "server/RunningServer.h"

#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/network/ServerClient.h"
#include "kit/storage/PrivateFile.h"
#include "kit/storage/Vault.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <malloc.h>
#include <string>

using namespace kestrovalen;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int pulledCount = 1000;

using Account = bench::Account;

// A vault folder holding count documents.
std::unique_ptr<Vault> filledVault(const Account& account, const QString& root, const QUrl& server, int count,
    const std::optional<QString>& token = std::nullopt)
{
    auto vault = std::make_unique<Vault>(account.record(server), account.keys, account.master, token, root);
    vault->edit([count](Vault::LocalState& state) {
        for (int index = 0; index < count; ++index) {
            Document document = bench::samplePayslip(index);
            state.entries.insert_or_assign(document.id, Vault::Entry { document, index + 1, QString(64, QLatin1Char('b')), false });
        }
        state.cursor = count;
    });
    return vault;
}

// Reading the state file, opening its envelope and parsing its JSON: no
// records are built, and the tree is freed after the clock stopped.
double bareMilliseconds(const QString& statePath, const MasterKey& master)
{
    const auto start = Clock::now();
    const QByteArray sealed = *PrivateFile::read(statePath);
    const QByteArray plain = Envelope::open(sealed, master.localStateKey(), QString::fromLatin1(labels::localState));
    const auto json = nlohmann::json::parse(plain.begin(), plain.end());
    benchmark::DoNotOptimize(json.size());
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(benchmark::State& state, double totalMs, double bareMs)
{
    const double perIteration = totalMs / double(state.iterations());
    const double barePerIteration = bareMs / double(state.iterations());
    state.counters["bare_ms"] = barePerIteration;
    state.counters["op_ms"] = perIteration;
    state.counters["ratio_to_bare"] = perIteration / barePerIteration;
}

// Resident memory in MiB: the high-water mark, or the current size.
double residentMiB(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(std::string(key).size())) / 1024.0;
    }
    return 0;
}

const QUrl nowhere(QStringLiteral("http://127.0.0.1:9"));

void BM_VaultOpen(benchmark::State& state)
{
    const int count = int(state.range(0));
    QTemporaryDir root;
    Account account;
    const QString statePath = filledVault(account, root.path(), nowhere, count)->dir() + QStringLiteral("/state.kestrovalen");
    const double stateMiB = double(QFileInfo(statePath).size()) / (1 << 20);
    const QString dir = root.path();
    double total = 0;
    double bare = 0;
    double peak = 0;
    double kept = 0;
    double savePeak = 0;
    for (auto _ : state) {
        bare += bareMilliseconds(statePath, account.master);
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const double before = residentMiB("VmRSS:");
        const auto start = Clock::now();
        {
            Vault opened(account.record(nowhere), account.keys, account.master, std::nullopt, dir);
            benchmark::DoNotOptimize(opened.pendingChanges());
            total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            peak = std::max(peak, residentMiB("VmHWM:") - before);
            malloc_trim(0);
            kept = std::max(kept, residentMiB("VmRSS:") - before);
            std::ofstream("/proc/self/clear_refs") << "5";
            Document changed = opened.documents().front();
            changed.notes = QStringLiteral("Notiz");
            opened.update(changed);
            savePeak = std::max(savePeak, residentMiB("VmHWM:") - before);
        }
    }
    report(state, total, bare);
    state.counters["state_MiB"] = stateMiB;
    state.counters["peak_MiB"] = peak;
    state.counters["peak_per_state"] = peak / stateMiB;
    state.counters["kept_per_state"] = kept / stateMiB;
    state.counters["first_save_peak_per_state"] = savePeak / stateMiB;
}

void BM_VaultSaveAfterOneChange(benchmark::State& state)
{
    QTemporaryDir root;
    Account account;
    const auto vault = filledVault(account, root.path(), nowhere, int(state.range(0)));
    Document document = vault->documents().front();
    double total = 0;
    double bare = 0;
    for (auto _ : state) {
        bare += bareMilliseconds(vault->dir() + QStringLiteral("/state.kestrovalen"), account.master);
        document.notes = QStringLiteral("Notiz %1").arg(state.iterations());
        const auto start = Clock::now();
        vault->update(document);
        total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    report(state, total, bare);
}

void BM_VaultSyncPulling1000(benchmark::State& state)
{
    const server::RunningServer server;
    const QUrl base = server.url();

    Account account;
    ServerClient(base).registerAccount(account.keys, account.keys.wrap(account.master), std::nullopt);
    const auto signIn = [&] { return ServerClient(base).signIn(account.keys, QStringLiteral("Bench")); };

    // Another computer uploads 1,000 documents once.
    QTemporaryDir writerRoot;
    {
        Vault writer(account.record(base), account.keys, account.master, signIn(), writerRoot.path());
        for (int index = 0; index < pulledCount; ++index)
            writer.add(bench::samplePayslip(index), QByteArray(64, 'x'));
        (void)writer.sync();
    }

    QTemporaryDir readerRoot;
    const auto reader = filledVault(account, readerRoot.path(), base, int(state.range(0)), signIn());
    double total = 0;
    double bare = 0;
    for (auto _ : state) {
        bare += bareMilliseconds(reader->dir() + QStringLiteral("/state.kestrovalen"), account.master);
        reader->edit([](Vault::LocalState& state) { state.cursor = 0; });
        const auto start = Clock::now();
        const auto result = reader->sync();
        total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (result.pulled != pulledCount)
            state.SkipWithError("the sync did not pull every item");
    }
    report(state, total, bare);
}

} // namespace

BENCHMARK(BM_VaultOpen)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(1000)->Arg(10000);
BENCHMARK(BM_VaultSaveAfterOneChange)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(1000)->Arg(10000);
BENCHMARK(BM_VaultSyncPulling1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->Arg(10000);

BENCHMARK_MAIN();
