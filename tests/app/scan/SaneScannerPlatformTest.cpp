// The SANE platform against SANE's "test" backend (two virtual devices in the
// private configuration of scripts/test-env): discovery, units, flatbed and
// feeder scans, cancelling, and the whole way through the controller to
// processed pages. No failing read is forced here (a jam, or an empty feeder
// reported by sane_read): the test backend's read-return-value makes sane_read
// fail while its reader thread is still starting, and cancelling that thread
// can leave it dead inside malloc, so that the scan's end waits for ever. The
// controller's handling of both is tested against the fake platform.
#include "VirtualTime.h"
#include "ModelTestSupport.h"

#include "app/scan/SaneScannerPlatform.h"
#include "app/scan/ScanFolder.h"
#include "app/scan/ScannerController.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include <sys/stat.h>

using namespace kestrovalen;
using namespace kestrovalen::test;
using namespace std::chrono_literals;
using Type = ScannerFunctionalUnit::Type;

namespace {

// Records what the platform reports.
struct Recorder final : ScannerBrowser::Delegate, ScannerDevice::Delegate {
    // Holding shared pointers keeps the devices alive for the test, whatever the platform does
    // with its own.
    void browserDidAddDevice(const std::shared_ptr<ScannerDevice>& device, bool) override { added.append(device); }
    void browserDidRemoveDevice(const std::shared_ptr<ScannerDevice>& device, bool) override { removed.append(device); }
    void browserDidEnumerateLocalDevices() override { ++enumerations; }
    void deviceDidRemove(ScannerDevice&) override {}
    void deviceDidEncounterError(ScannerDevice&, const ScanError&) override {}
    void deviceDidOpenSession(ScannerDevice&, const std::optional<ScanError>& error) override
    {
        events.append(QStringLiteral("opened"));
        openError = error;
        // The counter rises after the error is stored. Waits compare it with its value before the
        // request, so each answer is told from earlier ones; the other answer counters work the
        // same way.
        ++opens;
    }
    void deviceDidCloseSession(ScannerDevice&, const std::optional<ScanError>&) override
    {
        events.append(QStringLiteral("closed"));
    }
    void scannerDidSelectFunctionalUnit(ScannerDevice&, ScannerFunctionalUnit* unit,
                                        const std::optional<ScanError>& error) override
    {
        // A null unit is recorded as no type, so a failed selection cannot be mistaken for the
        // type of an earlier one.
        selectedType = unit ? std::optional(unit->type()) : std::nullopt;
        unitError = error;
        ++unitAnswers;
    }
    void scannerDidBecomeAvailable(ScannerDevice&) override {}
    void scannerDidScanToFile(ScannerDevice&, const QString& path) override
    {
        events.append(QStringLiteral("page"));
        files.append(path);
    }
    void scannerDidCompleteScan(ScannerDevice&, const std::optional<ScanError>& error) override
    {
        events.append(QStringLiteral("complete"));
        scanError = error;
        ++completions;
    }

    QList<std::shared_ptr<ScannerDevice>> added;
    QList<std::shared_ptr<ScannerDevice>> removed;
    int enumerations = 0;
    int opens = 0;
    std::optional<ScanError> openError;
    int unitAnswers = 0;
    std::optional<Type> selectedType;
    std::optional<ScanError> unitError;
    QStringList files;
    // One list for session, page and completion events, so that a test can check their order
    // across callbacks and not just their number.
    QStringList events;
    int completions = 0;
    std::optional<ScanError> scanError;
};

class SanePlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so nothing is opened without the
        // private SANE configuration.
        if (qEnvironmentVariableIsEmpty("SANE_CONFIG_DIR"))
            GTEST_SKIP() << "needs the SANE test backend of scripts/test-env";
        ASSERT_TRUE(dir.isValid());
        folder = ScanFolder::create(dir.path());
        ASSERT_FALSE(folder.isEmpty());
    }

    void makePlatform(SaneScannerPlatform::Options options = {})
    {
        platform = std::make_unique<SaneScannerPlatform>(scheduler, std::move(options));
        // The delegate has to be in place before the start, or the first devices and the end of
        // the enumeration could be reported to nobody, and the wait below would not end.
        platform->setDelegate(&recorder);
        platform->start();
        waitUntil([&] { return recorder.enumerations > 0; });
    }

    ScannerDevice& open(const QString& name = QStringLiteral("test:0"))
    {
        // A test that needs options calls makePlatform itself beforehand; otherwise a plain
        // platform is made here.
        if (!platform)
            makePlatform();
        for (const auto& candidate : std::as_const(recorder.added))
            if (candidate->name() == name)
                device = candidate;
        // An expectation and not an assertion, because gtest's fatal assertions need a function
        // that returns void.
        EXPECT_TRUE(device);
        device->setDelegate(&recorder);
        device->setDownloadsDirectory(folder);
        device->setDocumentName(QStringLiteral("scan"));
        // The count is taken before the request, so that the wait ends on this opening even if the
        // session was opened earlier in the test.
        const int before = recorder.opens;
        device->requestOpenSession();
        waitUntil([&] { return recorder.opens > before; });
        EXPECT_EQ(recorder.openError, std::nullopt);
        return *device;
    }

    // Requests a unit and waits for its answer. The selected unit is what configure works on
    // afterwards, so a feeder test calls this between open and configure.
    void select(Type type)
    {
        const int before = recorder.unitAnswers;
        device->requestSelectFunctionalUnit(type);
        waitUntil([&] { return recorder.unitAnswers > before; });
        ASSERT_EQ(recorder.unitError, std::nullopt);
        ASSERT_EQ(recorder.selectedType, type);
    }

    void configure(qint64 dpi, ScannerFunctionalUnit::PixelDataType type)
    {
        // Settings go to the unit selected at this moment, so selecting another one later calls
        // for configuring again.
        ScannerFunctionalUnit* unit = device->selectedFunctionalUnit();
        ASSERT_TRUE(unit);
        unit->setResolution(dpi);
        unit->setPixelDataType(type);
        unit->setBitDepth(8);
        // The flatbed takes an area in centimetres, here A4, and the feeder a document type. Both
        // are larger than the test bed of 20 by 20 cm, so the scanned page is cut to the bed.
        if (unit->type() == Type::flatbed)
            unit->setScanArea(QRectF(0, 0, 21, 29.7));
        else
            unit->setDocumentTypeA4();
    }

    // Waits for completion, not success: the caller has to look at scanError, which is replaced on
    // every completion.
    void scan()
    {
        const int before = recorder.completions;
        device->requestScan();
        waitUntil([&] { return recorder.completions > before; });
    }

    // Members are destroyed from the bottom up: the device and platform go before the recorder and
    // scheduler they were given, and the directory goes last.
    QTemporaryDir dir;
    QString folder;
    VirtualScheduler scheduler;
    Recorder recorder;
    std::unique_ptr<SaneScannerPlatform> platform;
    std::shared_ptr<ScannerDevice> device;
};

TEST_F(SanePlatformTest, ListsTheTestDevicesOnceAndOffersBothUnits)
{
    makePlatform();
    ASSERT_EQ(recorder.added.size(), 2);
    EXPECT_EQ(recorder.added[0]->name(), QStringLiteral("test:0"));
    EXPECT_EQ(recorder.added[1]->name(), QStringLiteral("test:1"));
    EXPECT_EQ(recorder.added[0]->displayName(), QStringLiteral("Noname frontend-tester"));
    EXPECT_EQ(recorder.enumerations, 1);

    // Later polls report nothing new.
    const int polls = 3;
    for (int i = 0; i < polls; ++i) {
        // Virtual time fires the next poll, but the answer takes real time. Waiting until
        // something is scheduled again makes sure that the next advance has a timer to reach.
        scheduler.advance(3s);
        waitUntil([&] { return scheduler.pending() > 0; });
    }
    EXPECT_EQ(recorder.added.size(), 2);
    EXPECT_TRUE(recorder.removed.isEmpty());

    ScannerDevice& scanner = open();
    // The comparison includes the order, flatbed first, and matches the unit that is selected
    // right after opening.
    EXPECT_EQ(scanner.availableFunctionalUnitTypes(), (QList<Type> {Type::flatbed, Type::documentFeeder}));
    ScannerFunctionalUnit* unit = scanner.selectedFunctionalUnit();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->type(), Type::flatbed);
    EXPECT_TRUE(unit->supportedResolutions().contains(300));
    // Centimetres: the test bed is 200 mm square.
    EXPECT_EQ(unit->physicalSize(), QSizeF(20, 20));
    EXPECT_FALSE(unit->supportsDuplexScanning());

    platform->stop();
    EXPECT_FALSE(platform->isBrowsing());
    // No timer may remain after the stop, since it would call into a platform that has finished.
    EXPECT_EQ(scheduler.pending(), 0u);
}

TEST_F(SanePlatformTest, FlatbedPagesAt300DpiInColourAndGray)
{
    open();
    for (const auto type : {ScannerFunctionalUnit::PixelDataType::rgb, ScannerFunctionalUnit::PixelDataType::gray}) {
        SCOPED_TRACE(int(type));
        // Both rounds share one session and recorder; without clearing, the second would count two
        // files.
        recorder.files.clear();
        configure(300, type);
        scan();
        EXPECT_EQ(recorder.scanError, std::nullopt);
        ASSERT_EQ(recorder.files.size(), 1);
        const QString path = recorder.files.first();
        EXPECT_EQ(QFileInfo(path).absolutePath(), folder);
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
        // The mask leaves the permission bits: read and write for the owner, nothing for group or
        // others.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const QImage image(path, "png");
        ASSERT_FALSE(image.isNull());
        // The test bed is 200 mm square: all of it at 300 dpi.
        EXPECT_EQ(image.size(), QSize(2362, 2362));
        // PNG stores whole dots per metre: 300 / 0.0254 is 11811.02, so 11811 is expected.
        EXPECT_EQ(image.dotsPerMeterX(), std::lround(300 / 0.0254));
        EXPECT_EQ(image.dotsPerMeterY(), std::lround(300 / 0.0254));
        // Compares two truths, so it checks both rounds: grey has to be Grayscale8 and colour must
        // not be.
        EXPECT_EQ(image.format() == QImage::Format_Grayscale8, type == ScannerFunctionalUnit::PixelDataType::gray);
    }
}

TEST_F(SanePlatformTest, AFeederRunEndsWhenTheFeederIsEmpty)
{
    open();
    select(Type::documentFeeder);
    configure(300, ScannerFunctionalUnit::PixelDataType::rgb);
    scan();
    // The test feeder holds ten sheets; running dry after pages is the normal end.
    EXPECT_EQ(recorder.files.size(), 10);
    EXPECT_EQ(recorder.scanError, std::nullopt);
    // A set drops duplicates, so ten entries mean that no sheet reused the path of another.
    EXPECT_EQ(QSet<QString>(recorder.files.cbegin(), recorder.files.cend()).size(), 10);
    // A4, clamped to the test bed's 200 mm.
    EXPECT_EQ(QImage(recorder.files.last(), "png").size(), QSize(2362, 2362));
}

TEST_F(SanePlatformTest, ClosingDuringAScanEndsTheScanFirst)
{
    // The second sheet waits until the close has been asked for.
    std::promise<void> closeAsked;
    // The hook is stored in a copyable function object, which a plain future could not be captured
    // into; a shared future can be copied.
    std::shared_future<void> asked = closeAsked.get_future().share();
    SaneScannerPlatform::Options options;
    // Sheets count from 0, so the first passes freely and the second blocks. This needs the hook
    // to run off the test's thread, because that thread releases it further down.
    options.sheetOptions = [asked](int sheet) {
        if (sheet == 1)
            asked.wait();
        return QList<std::pair<QByteArray, QByteArray>> {};
    };
    makePlatform(std::move(options));
    open();
    select(Type::documentFeeder);
    configure(100, ScannerFunctionalUnit::PixelDataType::gray);
    device->requestScan();
    waitUntil([&] { return !recorder.files.isEmpty(); });
    // The order matters: the first page has arrived, the close is requested while the second sheet
    // is held, and only then is the sheet released. Released earlier, the scan could run on before
    // the close.
    device->requestCloseSession();
    closeAsked.set_value();
    waitUntil([&] { return recorder.events.contains(QStringLiteral("closed")); });
    EXPECT_EQ(recorder.files.size(), 1);
    ASSERT_TRUE(recorder.scanError);
    EXPECT_EQ(recorder.scanError->errorCase(), ScanError::Case::cancelled);
    // The full sequence shows that the cancelled scan reports its completion before the session
    // reports its close, with no second page in between.
    EXPECT_EQ(recorder.events, (QStringList {QStringLiteral("opened"), QStringLiteral("page"),
                                             QStringLiteral("complete"), QStringLiteral("closed")}));
}

TEST_F(SanePlatformTest, NoScanIntoAFolderOthersCanEnter)
{
    open();
    // Two ways to be unusable: a folder that does not exist, and one that exists but is open to
    // others.
    for (const QString& bad : {dir.filePath(QStringLiteral("missing")), dir.path()}) {
        // QTemporaryDir creates its directory for the owner alone, so the mode has to be widened
        // to 0755 for the second case to mean anything.
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        device->setDownloadsDirectory(bad);
        recorder.files.clear();
        configure(150, ScannerFunctionalUnit::PixelDataType::gray);
        scan();
        // The refusal arrives as an ordinary completion with an error, so scan() returns instead
        // of waiting for pages.
        ASSERT_TRUE(recorder.scanError);
        EXPECT_EQ(recorder.scanError->errorCase(), ScanError::Case::folderUnavailable);
        EXPECT_TRUE(recorder.files.isEmpty());
    }
}

// The whole way: the controller on SANE, pages through the kit's processor.
// White sheets come out blank, a grid does not; every page keeps 300 dpi.
TEST_F(SanePlatformTest, ControllerScansAFeederRunIntoProcessedPages)
{
    // A settings file inside the temporary directory keeps the test away from the user's own
    // settings and starts it with none.
    QSettings settings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    ManualClock clock;
    // A scheduler of its own, tied to the clock the controller also gets; the fixture's scheduler
    // and platform stay unused here.
    VirtualScheduler time(&clock);
    SaneScannerPlatform::Options options;
    options.sheetOptions = [](int sheet) {
        // Sheets 1, 4 and 7 show the grid and the other seven are white, counted from 0 like the
        // page indexes checked below.
        return QList<std::pair<QByteArray, QByteArray>> {
            {"test-picture", sheet % 3 == 1 ? QByteArray("Grid") : QByteArray("Solid white")}};
    };
    ScannerController::Services services;
    services.browser = std::make_unique<SaneScannerPlatform>(time, std::move(options));
    services.scheduler = &time;
    services.clock = &clock;
    services.settings = &settings;
    services.temporaryRoot = dir.path();
    // The services hold plain pointers to the settings, clock and scheduler. These are declared
    // earlier, so they outlive the controller.
    ScannerController controller(std::move(services));
    controller.start();
    waitUntil([&] { return controller.isReady(); });
    EXPECT_EQ(controller.selected()->name(), QStringLiteral("test:0"));
    EXPECT_EQ(controller.availableSources(),
              (QList<ScannerController::Source> {ScannerController::Source::flatbed, ScannerController::Source::feeder}));

    controller.setSource(ScannerController::Source::feeder);
    waitUntil([&] { return controller.isReady(); });
    controller.setColorMode(ScannerController::ColorMode::gray);
    controller.scan();
    EXPECT_TRUE(controller.isScanning());
    // The last sheets may still be in processing when the scanner is done, so both conditions are
    // needed before pages are counted.
    waitUntil([&] { return !controller.isScanning() && controller.processing() == 0; });
    EXPECT_EQ(controller.status(), QStringLiteral("Bereit"));
    EXPECT_EQ(controller.lastError(), std::nullopt);
    ASSERT_EQ(controller.pages().size(), 10);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(controller.pages()[i].isBlank, i % 3 != 1);
        // The PNG records dots per metre: 11811 of them are 299.9994 dpi.
        EXPECT_NEAR(controller.pages()[i].dpi, 300, 0.01);
    }
    // Once processing is over, no scanned file may remain in the download folder.
    EXPECT_TRUE(QDir(controller.downloadsFolder()).isEmpty());
    controller.stop();
}

} // namespace
