// The application model on a large archive, against the real server and the
// real keychain (run it inside scripts/test-env):
// - start-up on a vault of 10,000 documents: from start() (restoring the
//   account from the account file and the keychain) until the first reload
//   has put every document into the model, beside opening the same vault
//   bare. "ratio_vs_bare" is the model's time over the bare open (goal: at
//   most 1.5).
// - a sync that pulls 1,000 documents into that vault, run by the model while
//   the GUI thread's event loop ticks every millisecond. "longest_stall_ms" is
//   the longest gap between two ticks (goal: at most 50); "noise_stall_ms" is
//   the same heartbeat while the vault syncs on a worker without the model,
//   what the machine's own load costs the GUI thread.
#include "GuiApplication.h"
#include "../tests/support/Heartbeat.h"
#include "Owner.h"
#include "SamplePayslip.h"
#include "server/RunningServer.h"

#include "app/model/AppModel.h"
#include "app/platform/Authenticator.h"
#include "app/platform/Clock.h"
#include "app/platform/Scheduler.h"
#include "kit/network/ServerChoice.h"
#include "kit/network/ServerClient.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/Vault.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QPromise>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>

using namespace kestrovalen;

namespace {

constexpr int documentCount = 10000;
constexpr int pulledCount = 1000;
constexpr int rounds = 3;

void fill(Vault& vault)
{
    vault.edit([](Vault::LocalState& state) {
        for (int index = 0; index < documentCount; ++index) {
            Document document = bench::samplePayslip(index);
            state.entries.insert_or_assign(
                document.id, Vault::Entry {document, index + 1, QString(64, QLatin1Char('b')), false});
        }
    });
}

// An account on the server whose vault holds 10,000 documents, saved as
// this computer's account (account file and keychain).
struct Archive {
    QTemporaryDir home;
    QByteArray previousHome = qgetenv("XDG_DATA_HOME");
    server::RunningServer server;
    QTemporaryDir settingsDir;
    QSettings settings {settingsDir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat};
    SystemClock clock;
    TimerScheduler scheduler;
    bench::Owner owner;
    std::shared_ptr<Vault> vault;

    Archive()
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
        vault = Accounts::create(ServerChoice {server.url(), false}, std::nullopt, QStringLiteral("Bench"),
            std::nullopt).vault;
        fill(*vault);
    }
    ~Archive()
    {
        vault.reset();
        qputenv("XDG_DATA_HOME", previousHome);
    }

    std::unique_ptr<AppModel> model()
    {
        AppServices services;
        services.clock = &clock;
        services.scheduler = &scheduler;
        services.authenticator = &owner;
        services.settings = &settings;
        services.deviceName = [] { return QStringLiteral("Bench"); };
        return std::make_unique<AppModel>(services);
    }

    // Lets the model's first sync end before it goes.
    static void settle(AppModel& model)
    {
        bench::spinUntil([&] { return model.syncState().which != SyncState::Case::syncing; });
    }
};

void BM_ModelStartUpOn10000Documents(benchmark::State& state)
{
    bench::ensureGuiApplication("bench_app_model");
    Archive archive;
    const AccountRecord record = archive.vault->record();
    const AccountKeys keys = archive.vault->keys();
    const MasterKey master = archive.vault->master();
    const QString root = Vault::defaultRoot();
    archive.vault.reset(); // the model opens its own

    // Both sides alternate and the fastest run of each counts: a busy
    // machine slows one phase or the other, not both alike.
    double bareMs = 1e300;
    double modelMs = 1e300;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            QElapsedTimer bare;
            bare.start();
            {
                Vault opened(record, keys, master, std::nullopt, root);
                benchmark::DoNotOptimize(opened.pendingChanges());
            }
            bareMs = std::min(bareMs, bare.nsecsElapsed() / 1e6);

            auto model = archive.model();
            QElapsedTimer started;
            started.start();
            model->start();
            bench::spinUntil([&] { return model->documents().size() == documentCount || model->error().has_value(); });
            const double ms = started.nsecsElapsed() / 1e6;
            if (model->documents().size() != documentCount) {
                state.SkipWithError("the model did not show the archive");
                return;
            }
            modelMs = std::min(modelMs, ms);
            Archive::settle(*model);
        }
        state.SetIterationTime(modelMs / 1e3);
    }
    state.counters["bare_open_ms"] = bareMs;
    state.counters["model_start_ms"] = modelMs;
    state.counters["ratio_vs_bare"] = modelMs / bareMs;
}

void BM_ModelSyncPulling1000Stall(benchmark::State& state)
{
    bench::ensureGuiApplication("bench_app_model");
    Archive archive;
    const QUrl base = archive.server.url();
    const AccountRecord record = archive.vault->record();
    const AccountKeys keys = archive.vault->keys();
    const MasterKey master = archive.vault->master();
    const auto signIn = [&] { return ServerClient(base).signIn(keys, QStringLiteral("Bench")); };

    // Another computer of the account uploads 1,000 documents once.
    QTemporaryDir writerRoot;
    {
        Vault writer(record, keys, master, signIn(), writerRoot.path());
        for (int index = 0; index < pulledCount; ++index)
            writer.add(bench::samplePayslip(documentCount + index), QByteArray(64, 'x'));
        (void)writer.sync();
    }
    archive.vault.reset();

    auto model = archive.model();
    model->start();
    bench::spinUntil([&] { return model->documents().size() == documentCount + pulledCount || model->error().has_value(); });
    Archive::settle(*model);
    if (model->documents().size() != documentCount + pulledCount) {
        state.SkipWithError("the first sync did not pull the documents");
        return;
    }
    const std::shared_ptr<Vault> vault = model->vault();
    const auto forget = [&] { vault->edit([](Vault::LocalState& local) { local.cursor = 0; }); };

    qint64 longest = 0;
    qint64 noise = 0;
    double modelMs = 1e300;
    double bareMs = 1e300;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            // The vault alone on a worker: the machine's own stalls.
            forget();
            {
                const test::Heartbeat heart;
                QElapsedTimer bare;
                bare.start();
                QFutureWatcher<Vault::SyncResult> watcher;
                watcher.setFuture(QtConcurrent::run([vault] { return vault->sync(); }));
                bench::spinUntil([&] { return watcher.isFinished(); });
                bareMs = std::min(bareMs, bare.nsecsElapsed() / 1e6);
                noise = std::max(noise, heart.longestMs());
                if (watcher.result().pulled != pulledCount)
                    state.SkipWithError("the vault did not pull every item");
            }

            forget();
            const test::Heartbeat heart;
            QElapsedTimer run;
            run.start();
            QFutureWatcher<void> watcher;
            watcher.setFuture(model->sync());
            bench::spinUntil([&] { return watcher.isFinished(); });
            modelMs = std::min(modelMs, run.nsecsElapsed() / 1e6);
            longest = std::max(longest, heart.longestMs());
            if (model->syncState() != SyncState::idle())
                state.SkipWithError("the model's sync failed");
        }
        state.SetIterationTime(modelMs / 1e3);
    }
    state.counters["model_sync_ms"] = modelMs;
    state.counters["vault_sync_ms"] = bareMs;
    state.counters["longest_stall_ms"] = double(longest);
    state.counters["noise_stall_ms"] = double(noise);
}

} // namespace

BENCHMARK(BM_ModelStartUpOn10000Documents)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ModelSyncPulling1000Stall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
