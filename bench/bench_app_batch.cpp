// An import batch on its whole road through the model, against the real
// server and the real keychain (run it inside scripts/test-env): twenty
// scanned pages dropped at once on an account of 10,000 documents until the
// last draft is ready, then every draft saved one after another as "Alle
// übrigen sichern" does, with the syncs that push them, until nothing waits
// for upload. A heartbeat ticks on the GUI thread every millisecond; a gap
// between two ticks is a stall. "import_stall_ms" and "save_sync_stall_ms"
// are the longest stalls of the two phases (goal: at most 50 each);
// "noise_stall_ms" is the same heartbeat over an idle stretch of the same
// length as the save phase, what the machine's own load costs the GUI thread.
// "import_busy_ms" and "save_sync_busy_ms" are the most CPU time the GUI
// thread itself spent between two ticks: the part of a stall that is work.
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
#include "kit/storage/Accounts.h"
#include "kit/storage/Vault.h"

#include "../tests/support/RecognitionFixtures.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QPromise>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>

using namespace kestrovalen;

namespace {

// BENCH_DOCUMENTS sets a smaller or larger archive for comparison.
const int documentCount = qEnvironmentVariableIntValue("BENCH_DOCUMENTS") > 0
    ? qEnvironmentVariableIntValue("BENCH_DOCUMENTS")
    : 10000;
constexpr int pageCount = 20;

QStringList pageText(int page)
{
    return {QStringLiteral("Elbtal Logistik GmbH"),
        QStringLiteral("Verdienstabrechnung Monat %1 2024").arg(page % 12 + 1),
        QStringLiteral("Personalnummer 4711 Steuerklasse 1"), QStringLiteral("Gesamtbrutto 3.250,00"),
        QStringLiteral("Lohnsteuer 412,50"), QStringLiteral("Krankenversicherung 276,25"),
        QStringLiteral("Nettoverdienst 2.153,50"), QStringLiteral("Auszahlungsbetrag 2.153,50")};
}

void BM_ImportBatchToTheServerStalls(benchmark::State& state)
{
    bench::ensureGuiApplication("bench_app_batch");
    QTemporaryDir home;
    const QByteArray previousHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
    {
        server::RunningServer server;
        {
            const auto vault = Accounts::create(ServerChoice {server.url(), false}, std::nullopt,
                QStringLiteral("Bench"), std::nullopt).vault;
            vault->edit([](Vault::LocalState& local) {
                for (int index = 0; index < documentCount; ++index) {
                    Document document = bench::samplePayslip(index);
                    local.entries.insert_or_assign(
                        document.id, Vault::Entry {document, index + 1, QString(64, QLatin1Char('b')), false});
                }
            });
        }

        QTemporaryDir folder;
        QStringList paths;
        for (int page = 0; page < pageCount; ++page) {
            const QByteArray pdf = test::imagePdf({test::textImage(pageText(page))}, 300);
            const QString path = folder.filePath(QStringLiteral("Scan %1.pdf").arg(page + 1));
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size()) {
                state.SkipWithError("cannot write the pages");
                break;
            }
            paths << path;
        }

        SystemClock clock;
        TimerScheduler scheduler;
        bench::Owner owner;
        QSettings settings(folder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
        AppServices services;
        services.clock = &clock;
        services.scheduler = &scheduler;
        services.authenticator = &owner;
        services.settings = &settings;
        services.deviceName = [] { return QStringLiteral("Bench"); };
        AppModel model(services);
        model.start();
        bench::spinUntil([&] { return model.documents().size() == documentCount || model.error().has_value(); });
        bench::spinUntil([&] { return model.syncState().which != SyncState::Case::syncing; });

        double importMs = 0;
        double saveMs = 0;
        qint64 importStall = 0;
        qint64 saveStall = 0;
        double importBusy = 0;
        double saveBusy = 0;
        qint64 noise = 0;
        for (auto _ : state) {
            if (paths.size() != pageCount || model.documents().size() != documentCount) {
                state.SkipWithError("the model did not start on the archive");
                break;
            }
            {
                const test::Heartbeat heart;
                QElapsedTimer run;
                run.start();
                model.importFiles(paths);
                bench::spinUntil([&] { return model.pendingImports() == 0; });
                importMs = run.nsecsElapsed() / 1e6;
                importStall = heart.longestMs();
                importBusy = heart.longestBusyMs();
            }
            if (model.drafts().size() != pageCount) {
                state.SkipWithError("not every page became a draft");
                break;
            }
            {
                const test::Heartbeat heart;
                QElapsedTimer run;
                run.start();
                while (!model.drafts().isEmpty() && !model.error()) {
                    QFutureWatcher<void> saved;
                    saved.setFuture(model.save(model.drafts().first()));
                    bench::spinUntil([&] { return saved.isFinished(); });
                }
                bench::spinUntil([&] {
                    return model.error().has_value()
                        || (model.pendingChanges() == 0 && model.syncState() == SyncState::idle());
                });
                saveMs = run.nsecsElapsed() / 1e6;
                saveStall = heart.longestMs();
                saveBusy = heart.longestBusyMs();
            }
            if (model.error() || model.documents().size() != documentCount + pageCount) {
                state.SkipWithError("the batch was not stored and uploaded");
                break;
            }
            {
                const test::Heartbeat heart;
                QElapsedTimer idle;
                idle.start();
                bench::spinUntil([&] { return idle.nsecsElapsed() / 1e6 >= saveMs; });
                noise = heart.longestMs();
            }
            state.SetIterationTime((importMs + saveMs) / 1e3);
        }
        state.counters["import_ms"] = importMs;
        state.counters["save_sync_ms"] = saveMs;
        state.counters["import_stall_ms"] = double(importStall);
        state.counters["save_sync_stall_ms"] = double(saveStall);
        state.counters["noise_stall_ms"] = double(noise);
        state.counters["import_busy_ms"] = importBusy;
        state.counters["save_sync_busy_ms"] = saveBusy;
    }
    qputenv("XDG_DATA_HOME", previousHome);
}

} // namespace

BENCHMARK(BM_ImportBatchToTheServerStalls)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
