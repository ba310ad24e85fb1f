// Twenty scanned pages dropped on the window at once: the model's import
// queue (reading, recognition, draft preparation with previews) until the
// last draft is ready, beside the kit's recogniser called directly on the
// same files one after another. "ratio_vs_kit" is the model's wall time over
// the kit's (goal: at most 1.1); "longest_stall_ms" is the longest time the
// GUI thread did not get to run its event loop meanwhile (goal: at most 50).
#include "GuiApplication.h"
#include "Owner.h"
#include "app/model/AppModel.h"
#include "app/platform/Authenticator.h"
#include "app/platform/Clock.h"
#include "app/platform/Scheduler.h"
#include "kit/extraction/TextRecognizer.h"

#include "../tests/support/RecognitionFixtures.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <QGuiApplication>
#include <QPromise>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>

using namespace kestrovalen;

namespace {

constexpr int kPages = 20;

QStringList pageText(int page)
{
    return {QStringLiteral("Elbtal Logistik GmbH"), QStringLiteral("Verdienstabrechnung Monat %1 2024").arg(page % 12 + 1),
        QStringLiteral("Personalnummer 4711 Steuerklasse 1"), QStringLiteral("Gesamtbrutto 3.250,00"),
        QStringLiteral("Lohnsteuer 412,50"), QStringLiteral("Solidaritaetszuschlag 0,00"),
        QStringLiteral("Krankenversicherung 276,25"), QStringLiteral("Rentenversicherung 302,25"),
        QStringLiteral("Nettoverdienst 2.153,50"), QStringLiteral("Auszahlungsbetrag 2.153,50")};
}

struct Heartbeat {
    double seconds = 0;
    qint64 longestStallMs = 0;
};

// Runs work on a worker while the GUI thread's event loop ticks every
// millisecond; a gap between two ticks is a stall.
template <typename Work>
Heartbeat whileBeating(Work work)
{
    QElapsedTimer beat;
    qint64 longest = 0;
    QTimer heart;
    heart.setInterval(1);
    QObject::connect(&heart, &QTimer::timeout, [&] { longest = std::max(longest, beat.restart()); });
    QElapsedTimer wall;
    wall.start();
    beat.start();
    heart.start();
    QFutureWatcher<void> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(QtConcurrent::run(work));
    if (!watcher.isFinished())
        loop.exec();
    heart.stop();
    return Heartbeat {wall.nsecsElapsed() / 1e9, longest};
}

struct ModelRun {
    double seconds = 0;
    qint64 longestStallMs = 0;
    qsizetype drafts = 0;
};

// Drops the files on a fresh model and runs the GUI thread's event loop until
// the last draft is ready.
ModelRun dropOnModel(const QStringList& paths, const QString& settingsPath)
{
    SystemClock clock;
    TimerScheduler scheduler;
    bench::Owner owner;
    QSettings settings(settingsPath, QSettings::IniFormat);
    AppServices services;
    services.clock = &clock;
    services.scheduler = &scheduler;
    services.authenticator = &owner;
    services.settings = &settings;
    AppModel model(services);

    // The GUI thread's heartbeat: a gap between two ticks is a stall.
    QElapsedTimer beat;
    qint64 longest = 0;
    QTimer heart;
    heart.setInterval(1);
    QObject::connect(&heart, &QTimer::timeout, [&] { longest = std::max(longest, beat.restart()); });

    QElapsedTimer wall;
    wall.start();
    beat.start();
    heart.start();
    model.importFiles(paths);
    QEventLoop loop;
    QObject::connect(&model, &AppModel::pendingImportsChanged, &loop, [&] {
        if (model.pendingImports() == 0)
            loop.quit();
    });
    if (model.pendingImports() != 0)
        loop.exec();
    heart.stop();
    return ModelRun {wall.nsecsElapsed() / 1e9, longest, model.drafts().size()};
}

void BM_DropTwentyScannedPages(benchmark::State& state)
{
    bench::ensureGuiApplication("bench_app_import");
    QTemporaryDir folder;
    QStringList paths;
    QList<QByteArray> files;
    for (int page = 0; page < kPages; ++page) {
        files << test::imagePdf({test::textImage(pageText(page))}, 300);
        const QString path = folder.filePath(QStringLiteral("Scan %1.pdf").arg(page + 1));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(files.last()) != files.last().size()) {
            state.SkipWithError("cannot write the pages");
            return;
        }
        paths << path;
    }

    // Both sides run twice, alternating, and the faster run of each counts:
    // a busy machine slows one phase or the other, not both alike.
    double kitSeconds = 1e9;
    double modelSeconds = 1e9;
    qint64 longest = 0;
    qint64 floor = 0;
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            const Heartbeat kit = whileBeating([&] {
                for (const QByteArray& file : files)
                    benchmark::DoNotOptimize(TextRecognizer::lines(file));
            });
            kitSeconds = std::min(kitSeconds, kit.seconds);
            floor = std::max(floor, kit.longestStallMs);

            const ModelRun run = dropOnModel(paths, folder.filePath(QStringLiteral("settings.ini")));
            if (run.drafts != kPages)
                state.SkipWithError("not every page became a draft");
            modelSeconds = std::min(modelSeconds, run.seconds);
            longest = std::max(longest, run.longestStallMs);
        }
        state.SetIterationTime(modelSeconds);
    }
    state.counters["kit_s"] = kitSeconds;
    state.counters["model_s"] = modelSeconds;
    state.counters["ratio_vs_kit"] = modelSeconds / kitSeconds;
    state.counters["longest_stall_ms"] = double(longest);
    // The same heartbeat while the kit recognises on a worker: what the
    // machine's own load costs the GUI thread, without the model.
    state.counters["noise_stall_ms"] = double(floor);
}

} // namespace

BENCHMARK(BM_DropTwentyScannedPages)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
