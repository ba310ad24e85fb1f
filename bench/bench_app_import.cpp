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
//
// The reader process's cost per file: a one-page letter PDF, a one-page scan
// at 300 dpi and a 12-megapixel phone photo, each read by a reader process of
// its own (as the import does: no reader reads two files, and readers are
// forked ahead from the template), beside the same work in this process. The
// letter comes 300 ms after the one before, as after the import's own work
// on it; "letter_reader_forked_for_it_ms" is the same with the reader forked
// from the template when the letter comes, "letter_reader_started_for_it_ms"
// with the reader program started for it, nothing started before it.
// "ratio_vs_in_process" is the reader's time over the in-process time (goal:
// at most 1.5 for the letter); "letter_reader_share_of_import" is what the
// reader adds to the letter over a one-page import of it through the model
// (goal: at most 0.1), "letter_started_share_of_import" the same for a
// reader started for the letter; "app_peak_mib" and "reader_peak_mib" are
// the resident peaks of this process and of the reader (goal: each at most
// 512).
//
// Two hundred letters dropped at once, and the first letter after the
// archive opened: see their benchmarks.
#include "GuiApplication.h"
#include "Owner.h"
#include "app/model/AppModel.h"
#include "app/model/ModelWork_p.h"
#include "app/platform/Authenticator.h"
#include "app/platform/Clock.h"
#include "app/platform/Scheduler.h"
#include "kit/extraction/ImageDecoding_p.h"
#include "kit/extraction/PDFBuilder.h"
#include "kit/extraction/PdfDocument_p.h"
#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/ScanProcessor.h"
#include "kit/extraction/TextRecognizer.h"
#include "kit/reader/Reader.h"
#include "kit/reader/ReaderProtocol_p.h"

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
#include <QProcess>
#include <QStandardPaths>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <poppler-qt6.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// A photo of page 3's text as a JPEG, set at `pixelSize` with double line
// spacing and a wide margin, as a phone would take it of a printed page.
QByteArray photoOfText(QSize size, const QColor& paper, int pixelSize)
{
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(paper);
    QPainter painter(&picture);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixelSize);
    painter.setFont(font);
    const QStringList lines = pageText(3);
    for (qsizetype i = 0; i < lines.size(); ++i)
        painter.drawText(QPointF(5 * pixelSize, (20 * pixelSize) / 3 + 2 * pixelSize * double(i)), lines[i]);
    painter.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG", 90);
    return jpeg;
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
ModelRun dropOnModel(const QStringList& paths, const QString& settingsPath, int filesAtOnce = 0)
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
    services.imports.filesAtOnce = filesAtOnce;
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
        const QByteArray jpeg = photoOfText(QSize(8000, 6000), Qt::white, 120);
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

// What the import did in its own process before the reader: an image made a
// PDF, the pages read, the first page drawn for the review sheet and packed,
// as a draft holds it (two hundred drafts could not hold their pixels).
void readInProcess(const QByteArray& bytes, bool image)
{
    const ReadingBudget budget(std::chrono::minutes(20), std::chrono::minutes(2));
    QByteArray pdf = bytes;
    if (image)
        pdf = detail::imageFilePdf(bytes, budget).value_or(QByteArray());
    benchmark::DoNotOptimize(TextRecognizer::read(pdf, 500, budget));
    const detail::OpenPdf document = detail::openPdf(pdf);
    if (document) {
        const QImage first = detail::reader::pixelsOf(
            detail::previewPage(*document, 0, modelwork::previewWidth, detail::reader::kMaxPreviewPixels, budget.page()));
        benchmark::DoNotOptimize(detail::reader::packPixels(first));
    }
}

// How the reader for a file comes: forked ahead from the template (as the
// import does), forked from it when the file comes, or started for the file
// as a program of its own.
enum class Start { ahead, forked, program };

ReaderLimits startedAs(Start start)
{
    ReaderLimits limits;
    limits.spares = start == Start::ahead ? limits.spares : 0;
    limits.prepared = start != Start::program;
    return limits;
}

void readByReader(const QByteArray& bytes, bool image, Start start = Start::ahead)
{
    benchmark::DoNotOptimize(Reader::read(bytes, image, 500, modelwork::previewWidth, QStringLiteral("Datei"), startedAs(start)));
}

double readerCallPeakMib = 0;

// The shorter of `rounds` timed runs of each. The runs in this process come
// first, one after the other as an import in process read its files, each
// on the heap the one before left; then that heap is given back, and the
// resident peak of this process is taken over the reader's runs only. Each
// reader run comes `gap` after the one before, as a file after the work on
// the one before it: the reader started ahead for it has had that long to start.
std::pair<double, double> fasterOf(int rounds, const QByteArray& bytes, bool image, std::chrono::milliseconds gap,
    Start start = Start::ahead)
{
    double inProcess = 1e9;
    double reader = 1e9;
    QElapsedTimer timer;
    for (int round = 0; round < rounds; ++round) {
        timer.restart();
        readInProcess(bytes, image);
        inProcess = std::min(inProcess, timer.nsecsElapsed() / 1e9);
    }
    malloc_trim(0);
    for (int round = 0; round < rounds; ++round) {
        resetPeak();
        QThread::msleep(gap.count());
        // Nothing started for an earlier file serves this one.
        if (start == Start::program)
            Reader::closeIdle();
        timer.restart();
        readByReader(bytes, image, start);
        reader = std::min(reader, timer.nsecsElapsed() / 1e9);
        readerCallPeakMib = std::max(readerCallPeakMib, peakMib());
    }
    return {inProcess, reader};
}

void BM_ReaderProcessPerFile(benchmark::State& state)
{
    bench::ensureGuiApplication("bench_app_import");
    const QByteArray letter = test::textPdf({pageText(1)});
    const QByteArray scan = test::imagePdf({test::textImage(pageText(2))}, 300);
    QTemporaryDir folder;
    const QString letterPath = folder.filePath(QStringLiteral("Brief.pdf"));
    const QString settings = folder.filePath(QStringLiteral("settings.ini"));
    if (!writeFile(letterPath, letter)) {
        state.SkipWithError("cannot write the letter");
        return;
    }
    const QByteArray photo = photoOfText(QSize(4000, 3000), QColor(238, 236, 230), 70);
    // Engines, fonts and the first reader started before anything is measured.
    readInProcess(letter, false);
    readByReader(letter, false);
    readInProcess(photo, true);
    readByReader(photo, true);
    for (auto _ : state) {
        using std::chrono::milliseconds;
        const auto [letterIn, letterReader] = fasterOf(20, letter, false, milliseconds(300));
        const auto [unused, letterForked] = fasterOf(20, letter, false, milliseconds(300), Start::forked);
        const auto [unusedToo, letterStarted] = fasterOf(20, letter, false, milliseconds(300), Start::program);
        const auto [scanIn, scanReader] = fasterOf(5, scan, false, milliseconds(0));
        const auto [photoIn, photoReader] = fasterOf(3, photo, true, milliseconds(0));
        state.SetIterationTime(letterReader + scanReader + photoReader);
        state.counters["letter_in_process_ms"] = letterIn * 1000;
        state.counters["letter_reader_ms"] = letterReader * 1000;
        state.counters["letter_ratio_vs_in_process"] = letterReader / letterIn;
        state.counters["letter_reader_forked_for_it_ms"] = letterForked * 1000;
        state.counters["letter_reader_started_for_it_ms"] = letterStarted * 1000;
        // A one-page import as the user makes it, the reader's start ahead included.
        double imported = 1e9;
        for (int round = 0; round < 5; ++round) {
            QThread::msleep(300);
            imported = std::min(imported, dropOnModel({letterPath}, settings).seconds);
        }
        state.counters["letter_import_ms"] = imported * 1000;
        state.counters["letter_reader_share_of_import"] = (letterReader - letterIn) / imported;
        state.counters["letter_started_share_of_import"] = (letterStarted - letterIn) / imported;
        state.counters["scan_in_process_ms"] = scanIn * 1000;
        state.counters["scan_reader_ms"] = scanReader * 1000;
        state.counters["scan_ratio_vs_in_process"] = scanReader / scanIn;
        state.counters["photo_in_process_s"] = photoIn;
        state.counters["photo_reader_s"] = photoReader;
        state.counters["photo_ratio_vs_in_process"] = photoReader / photoIn;
    }
    state.counters["app_peak_mib"] = readerCallPeakMib;
    // The readers' own peak, once they are ended and waited for.
    Reader::closeIdle();
    rusage children {};
    getrusage(RUSAGE_CHILDREN, &children);
    state.counters["reader_peak_mib"] = double(children.ru_maxrss) / 1024;
}

// Two hundred one-page letters dropped on the window at once: the model's
// import until the last draft is ready, each letter read by a reader of its
// own, beside the same reading in this process on two threads that share the
// letters out. "per_file_ratio_vs_in_process" is the model's time per letter
// over the in-process time per letter (goal: at most 2.5 on two cores);
// "model_peak_mib" is this process's peak resident memory while the model
// imports, all two hundred drafts held at the end.
void BM_DropTwoHundredLetters(benchmark::State& state)
{
    bench::ensureGuiApplication("bench_app_import");
    constexpr int kLetters = 200;
    QTemporaryDir folder;
    QStringList paths;
    QList<QByteArray> files;
    for (int letter = 0; letter < kLetters; ++letter) {
        files << test::textPdf({pageText(letter) << QStringLiteral("Schreiben Nummer %1").arg(letter + 1)});
        paths << folder.filePath(QStringLiteral("Brief %1.pdf").arg(letter + 1));
        if (!writeFile(paths.last(), files.last())) {
            state.SkipWithError("cannot write the letters");
            return;
        }
    }
    const QString settings = folder.filePath(QStringLiteral("settings.ini"));
    // Engines, fonts and the readers' template ready before anything is measured.
    (void)dropOnModel({paths.first()}, settings);
    readInProcess(files.first(), false);
    for (auto _ : state) {
        double model = 1e9;
        double inProcess = 1e9;
        double peak = 0;
        // The rounds in process first, each on the heap the one before
        // left, as an import in process would; that heap is given back
        // before the model's peak is taken.
        for (int round = 0; round < 2; ++round) {
            QElapsedTimer timer;
            timer.start();
            std::atomic<int> next = 0;
            const auto share = [&] {
                for (int letter = next++; letter < kLetters; letter = next++)
                    readInProcess(files[letter], false);
            };
            std::thread helper(share);
            share();
            helper.join();
            inProcess = std::min(inProcess, timer.nsecsElapsed() / 1e9);
        }
        malloc_trim(0);
        for (int round = 0; round < 2; ++round) {
            resetPeak();
            const ModelRun run = dropOnModel(paths, settings);
            peak = std::max(peak, peakMib());
            if (run.drafts != kLetters)
                state.SkipWithError("not every letter became a draft");
            model = std::min(model, run.seconds);
        }
        state.SetIterationTime(model);
        state.counters["model_s"] = model;
        state.counters["in_process_two_threads_s"] = inProcess;
        state.counters["model_per_file_ms"] = model * 1000 / kLetters;
        state.counters["in_process_per_file_ms"] = inProcess * 1000 / kLetters;
        state.counters["per_file_ratio_vs_in_process"] = model / inProcess;
        state.counters["model_peak_mib"] = peak;
    }
}

// The first letter dropped after the archive opened, beside the next one.
// The application starts the readers' template as the archive opens; the
// letter comes a second later. Each round begins as a fresh start does, with
// no template and no reader; the application's own first-time costs are paid
// once before. "first_vs_next" is the first letter's import time over the
// next one's, medians of the rounds (goal: at most 1.2). The next letter comes
// after the same pause as the first: on a virtual machine a process that
// starts after a second of quiet pays more for its first touches than one
// that starts 300 ms after the last, whether forked ahead, forked for it or
// from a template kept running, while reading in the application does not.
// "next_soon_ms" is a third letter 300 ms after the next, as files come.
void BM_FirstLetterAfterStart(benchmark::State& state)
{
    bench::ensureGuiApplication("bench_app_import");
    QTemporaryDir folder;
    const QString letter = folder.filePath(QStringLiteral("Brief.pdf"));
    const QString settings = folder.filePath(QStringLiteral("settings.ini"));
    if (!writeFile(letter, test::textPdf({pageText(4)}))) {
        state.SkipWithError("cannot write the letter");
        return;
    }
    (void)dropOnModel({letter}, settings);
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    for (auto _ : state) {
        std::vector<double> firsts;
        std::vector<double> nexts;
        std::vector<double> soon;
        for (int round = 0; round < 9; ++round) {
            Reader::closeIdle();
            Reader::prepare();
            QThread::msleep(1000);
            firsts.push_back(dropOnModel({letter}, settings).seconds);
            QThread::msleep(1000);
            nexts.push_back(dropOnModel({letter}, settings).seconds);
            QThread::msleep(300);
            soon.push_back(dropOnModel({letter}, settings).seconds);
        }
        const double first = median(firsts);
        const double next = median(nexts);
        state.SetIterationTime(first);
        state.counters["first_ms"] = first * 1000;
        state.counters["next_ms"] = next * 1000;
        state.counters["next_soon_ms"] = median(soon) * 1000;
        state.counters["first_vs_next"] = first / next;
    }
}

// Eight one-page scans dropped at once, as a scanner's batch comes: the
// model's import (files read side by side) and the same with one file at a
// time, beside ocrmypdf -l deu+eng -j 2 run on each file in turn.
// "ratio_vs_ocrmypdf" is the model's time over ocrmypdf's (goal: at most
// 0.12 on two cores).
void BM_ScanBatchVsOcrmypdf(benchmark::State& state)
{
    bench::ensureGuiApplication("bench_app_import");
    QTemporaryDir folder;
    QStringList paths;
    for (int page = 0; page < 8; ++page) {
        const QString path = folder.filePath(QStringLiteral("Scan %1.pdf").arg(page + 1));
        if (!writeFile(path, test::imagePdf({test::textImage(pageText(page))}, 300))) {
            state.SkipWithError("cannot write the scans");
            return;
        }
        paths << path;
    }
    const QString settings = folder.filePath(QStringLiteral("settings.ini"));
    (void)dropOnModel({paths.first()}, settings);
    const QString ocrmypdf = QStandardPaths::findExecutable(QStringLiteral("ocrmypdf"));
    for (auto _ : state) {
        double together = 1e9;
        double oneByOne = 1e9;
        for (int round = 0; round < 2; ++round) {
            together = std::min(together, dropOnModel(paths, settings).seconds);
            oneByOne = std::min(oneByOne, dropOnModel(paths, settings, 1).seconds);
        }
        state.SetIterationTime(together);
        state.counters["model_s"] = together;
        state.counters["model_one_file_at_a_time_s"] = oneByOne;
        if (ocrmypdf.isEmpty()) {
            state.counters["ocrmypdf_missing"] = 1;
            continue;
        }
        QElapsedTimer timer;
        timer.start();
        for (const QString& path : paths) {
            QProcess ocr;
            ocr.start(ocrmypdf, {QStringLiteral("-l"), QStringLiteral("deu+eng"), QStringLiteral("-j"), QStringLiteral("2"),
                                    QStringLiteral("--quiet"), path, path + QStringLiteral(".ocr.pdf")});
            if (!ocr.waitForFinished(-1) || ocr.exitCode() != 0) {
                state.SkipWithError("ocrmypdf failed");
                return;
            }
        }
        const double ocrSeconds = timer.nsecsElapsed() / 1e9;
        state.counters["ocrmypdf_s"] = ocrSeconds;
        state.counters["ratio_vs_ocrmypdf"] = together / ocrSeconds;
    }
}

} // namespace

BENCHMARK(BM_ScanBatchVsOcrmypdf)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ReaderProcessPerFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_DropTwoHundredLetters)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_FirstLetterAfterStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_DropLargeFiles)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_DropTwentyScannedPages)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
