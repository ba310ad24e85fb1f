// Twenty scanned pages dropped on the window at once: the model's import
// queue (reading, recognition, draft preparation with previews) until the
// last draft is ready, beside the kit's recogniser called directly on the
// same files one after another. "ratio_vs_kit" is the model's wall time over
// the kit's (goal: at most 1.1); "longest_stall_ms" is the longest time the
// GUI thread did not get to run its event loop meanwhile (goal: at most 50).
//
// Large files dropped one at a time: a scanned PDF of 10 and of 300 pages,
// and a phone photo of 48 megapixels. "peak_mib" is the process's peak
// resident memory while the file is imported (goal: at most 512 whatever the
// page count); "per_page_vs_10" is the 300-page file's time per page over
// the 10-page file's (goal: at most 1).
#include "GuiApplication.h"
#include "Owner.h"
#include "app/model/AppModel.h"
#include "app/platform/Authenticator.h"
#include "app/platform/Clock.h"
#include "app/platform/Scheduler.h"
#include "kit/extraction/PDFBuilder.h"
#include "kit/extraction/ScanProcessor.h"
#include "kit/extraction/TextRecognizer.h"

#include "../tests/support/RecognitionFixtures.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QPainter>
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
#include <fstream>
#include <string>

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

// The process's peak resident memory in MiB since the last reset.
double peakMib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return double(std::stoll(line.substr(6))) / 1024;
    return 0;
}

// Lets the peak start again from what is resident now.
void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A scanned PDF of `pages` pages, each a different payslip at 200 dpi, built
// a page at a time.
QByteArray scannedBook(int pages)
{
    QList<ScanPage> scanned;
    for (int page = 0; page < pages; ++page) {
        const QImage image = test::textImage(pageText(page), 200);
        const std::optional<QByteArray> jpeg = ScanProcessor::encodeJPEG(image, 0.75);
        if (jpeg)
            scanned << ScanPage(QUuid::createUuid(), *jpeg, {}, image.width(), image.height(), 200, {}, false);
    }
    return PDFBuilder::pdf(scanned).value_or(QByteArray());
}

struct Imported {
    ModelRun run;
    double peakMib = 0;
};

Imported importAlone(const QString& path, const QString& settingsPath)
{
    resetPeak();
    const ModelRun run = dropOnModel({path}, settingsPath);
    return Imported {run, peakMib()};
}

void BM_DropLargeFiles(benchmark::State& state)
{
    bench::ensureGuiApplication("bench_app_import");
    QTemporaryDir folder;
    const QString settings = folder.filePath(QStringLiteral("settings.ini"));
    const QString ten = folder.filePath(QStringLiteral("Zehn.pdf"));
    const QString book = folder.filePath(QStringLiteral("Buch.pdf"));
    const QString photo = folder.filePath(QStringLiteral("Foto.jpg"));
    {
        QImage picture(8000, 6000, QImage::Format_RGB32);
        picture.fill(Qt::white);
        QPainter painter(&picture);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(120);
        painter.setFont(font);
        const QStringList lines = pageText(3);
        for (qsizetype i = 0; i < lines.size(); ++i)
            painter.drawText(QPointF(600, 800 + 240 * double(i)), lines[i]);
        painter.end();
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "JPEG", 90);
        if (!writeFile(ten, scannedBook(10)) || !writeFile(book, scannedBook(300)) || !writeFile(photo, jpeg)) {
            state.SkipWithError("cannot write the files");
            return;
        }
    }
    // One file first, so that engines and fonts are loaded before anything is measured.
    (void)dropOnModel({ten}, settings);

    for (auto _ : state) {
        const Imported small = importAlone(ten, settings);
        const Imported large = importAlone(book, settings);
        const Imported picture = importAlone(photo, settings);
        if (small.run.drafts != 1 || large.run.drafts != 1 || picture.run.drafts != 1)
            state.SkipWithError("a file did not become a draft");
        state.SetIterationTime(large.run.seconds);
        state.counters["pages10_s"] = small.run.seconds;
        state.counters["pages10_peak_mib"] = small.peakMib;
        state.counters["pages300_s"] = large.run.seconds;
        state.counters["pages300_peak_mib"] = large.peakMib;
        state.counters["per_page_vs_10"] = (large.run.seconds / 300) / (small.run.seconds / 10);
        state.counters["photo48mp_s"] = picture.run.seconds;
        state.counters["photo48mp_peak_mib"] = picture.peakMib;
    }
}

} // namespace

BENCHMARK(BM_DropLargeFiles)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_DropTwentyScannedPages)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
