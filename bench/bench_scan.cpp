// A 10-sheet feeder run on SANE's test scanner at 300 dpi in colour, from
// scan() until the last page is processed (text recognition, JPEG, thumbnail,
// blank check), beside `scanimage --batch` writing the same sheets as PNG
// files. "ratio_vs_scanimage" is our wall time over its wall time (goal: at
// most 1.2). Sheets are the test scanner's grid, 200 mm square. Runs with its
// own private SANE configuration unless SANE_CONFIG_DIR is already set.
#include "app/platform/Clock.h"
#include "app/platform/Scheduler.h"
#include "app/scan/SaneScannerPlatform.h"
#include "app/scan/ScannerController.h"
#include "RunBenchmarks.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

using namespace kestrovalen;

namespace {

// Runs the application's ScannerController and then the scanimage program on the same test sheets
// and compares their best wall times. The controller works through events: the benchmark starts
// it, waits until it is ready, scans, then waits for the scanning and the page processing to end,
// running the Qt event loop meanwhile. The controller's best time stays in ourSeconds for the
// scanimage run, which therefore has to come second. main() prepares the environment and SANE's
// configuration before either of them runs.
constexpr int kSheets = 10;
constexpr int kDpi = 300;
// Used for both sides, so that they scan the same content.
const QByteArray kPicture = "Grid";

// Checks the predicate first, then sleeps until events arrive and checks again. There is no time
// limit: whatever makes the predicate true has to come with an event on this thread, or the wait
// goes on.
template <typename Predicate>
void waitUntil(Predicate done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

double ourSeconds = 0;
// Of the best run: until the scanner's last sheet was written.
double scanSeconds = 0;

void BM_ControllerFeederRun(benchmark::State& state)
{
    // The services below hold plain pointers to the scheduler, the clock and the settings, so
    // these are declared outside the loop and outlive each controller. The settings file lies in
    // the temporary folder, apart from the user's own.
    TimerScheduler scheduler;
    SystemClock clock;
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    qint64 pages = 0;
    for (auto _ : state) {
        // A new session each time: the test feeder holds ten sheets per session.
        SaneScannerPlatform::Options options;
        options.sheetOptions = [](int) {
            return QList<std::pair<QByteArray, QByteArray>> {{"test-picture", kPicture}};
        };
        ScannerController::Services services;
        services.browser = std::make_unique<SaneScannerPlatform>(scheduler, std::move(options));
        services.scheduler = &scheduler;
        services.clock = &clock;
        services.settings = &settings;
        services.temporaryRoot = dir.path();
        ScannerController controller(std::move(services));
        controller.setSource(ScannerController::Source::feeder);
        controller.setResolution(kDpi);
        controller.start();
        // Waits for either outcome; waiting for readiness alone would hang when the connection
        // fails.
        waitUntil([&] { return controller.isReady() || controller.connectionFailed(); });
        if (!controller.isReady()) {
            state.SkipWithError("the SANE test scanner did not open");
            return;
        }

        // The clock starts once the scanner is open, so connecting is not counted.
        const auto start = std::chrono::steady_clock::now();
        controller.scan();
        waitUntil([&] { return !controller.isScanning(); });
        const double scanned = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Pages may still be in work when the scanner has finished. Both times count from the same
        // start: 6 seconds scanned and 7.5 in all mean 1.5 seconds of processing after the last
        // sheet.
        waitUntil([&] { return controller.processing() == 0; });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Has to come before ourSeconds is updated. With runs of 8.0 and 7.5 seconds, 7.5 < 8.0
        // takes over the second run's scan time; after the update the test would be 7.5 < 7.5 and
        // fail.
        if (ourSeconds == 0 || seconds < ourSeconds)
            scanSeconds = scanned;
        state.SetIterationTime(seconds);
        ourSeconds = ourSeconds == 0 ? seconds : std::min(ourSeconds, seconds);
        pages = controller.pages().size();
        controller.stop();
    }
    state.counters["pages"] = double(pages);
    state.counters["seconds_per_page"] = ourSeconds / kSheets;
    state.counters["scan_seconds"] = scanSeconds;
}
BENCHMARK(BM_ControllerFeederRun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_ScanimageBatch(benchmark::State& state)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("scanimage"));
    if (program.isEmpty()) {
        state.SkipWithError("scanimage is not installed (sane-utils)");
        return;
    }
    double best = 0;
    for (auto _ : state) {
        // A new folder for each run, so that the count of files below covers this run alone.
        QTemporaryDir dir;
        const auto start = std::chrono::steady_clock::now();
        QProcess scanimage;
        scanimage.start(program, {QStringLiteral("--device-name=test:0"),
                                  QStringLiteral("--source=Automatic Document Feeder"),
                                  QStringLiteral("--mode=Color"), QStringLiteral("--depth=8"),
                                  QStringLiteral("--resolution=%1").arg(kDpi),
                                  QStringLiteral("--test-picture=%1").arg(QString::fromLatin1(kPicture)),
                                  QStringLiteral("-x"), QStringLiteral("210"), QStringLiteral("-y"), QStringLiteral("297"),
                                  QStringLiteral("--format=png"), QStringLiteral("--batch=%1").arg(dir.filePath(QStringLiteral("out%d.png")))});
        const bool finished = scanimage.waitForFinished(-1);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const qsizetype files = QDir(dir.path()).entryList({QStringLiteral("out*.png")}, QDir::Files).size();
        // Success is a normal end with exactly ten files; the exit code is not looked at.
        if (!finished || scanimage.exitStatus() != QProcess::NormalExit || files != kSheets) {
            state.SkipWithError(("scanimage failed: " + scanimage.readAllStandardError().left(400)).constData());
            return;
        }
        state.SetIterationTime(seconds);
        best = best == 0 ? seconds : std::min(best, seconds);
    }
    state.counters["seconds_per_page"] = best / kSheets;
    // 9 seconds over 8 gives 1.125, within the goal. Left out if the controller run did not come
    // first.
    if (ourSeconds > 0)
        state.counters["ratio_vs_scanimage"] = ourSeconds / best;
}
BENCHMARK(BM_ScanimageBatch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    // Lets the benchmark run without a display; a platform the caller has chosen is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // SANE reads its configuration at sane_init: set it up before any scanner code runs.
    QTemporaryDir saneConfig;
    if (qEnvironmentVariableIsEmpty("SANE_CONFIG_DIR")) {
        QFile dll(saneConfig.filePath(QStringLiteral("dll.conf")));
        QFile test(saneConfig.filePath(QStringLiteral("test.conf")));
        if (!dll.open(QIODevice::WriteOnly) || !test.open(QIODevice::WriteOnly))
            return 1;
        // dll.conf names the backends SANE loads. With test alone, no real scanner is searched
        // for.
        dll.write("test\n");
        test.write("number_of_devices 2\n");
        dll.close();
        test.close();
        // Set in the environment, it also reaches the scanimage process started later, so both
        // sides read the same configuration. The folder lives until main() returns.
        qputenv("SANE_CONFIG_DIR", QFile::encodeName(saneConfig.path()));
    }
    // The page messages would drown the results.
    qputenv("QT_LOGGING_RULES", "kestrovalen.scanner.info=false");
    // Created after the variables above, as Qt reads the platform when the application is
    // constructed.
    QGuiApplication app(argc, argv);
    return bench::runBenchmarks(argc, argv);
}
