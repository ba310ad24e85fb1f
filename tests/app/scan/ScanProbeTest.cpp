// The scanner probe's timeline against SANE's test scanner, on virtual time:
// between its steps the test lets the real scanner answer.
#include "VirtualTime.h"
#include "ModelTestSupport.h"

#include "app/scan/SaneScannerPlatform.h"
#include "app/scan/ScanProbe.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kestrovalen;
using namespace kestrovalen::test;
using namespace std::chrono_literals;

namespace {

// Globals, because a Qt message handler is a plain function pointer and cannot carry a fixture
// with it.
QStringList probeLog;
QtMessageHandler previousHandler = nullptr;

void captureScannerLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // The category can be null, so it is tested before the comparison. Other categories are left
    // out of the log, which keeps "last line" checks meaningful.
    if (context.category && qstrcmp(context.category, "kestrovalen.scanner") == 0)
        probeLog.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

class ScanProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("SANE_CONFIG_DIR"))
            GTEST_SKIP() << "needs the SANE test backend of scripts/test-env";
        probeLog.clear();
        previousHandler = qInstallMessageHandler(captureScannerLog);
    }
    // This runs after a skipped SetUp too; a null handler then simply gives Qt's default one back.
    void TearDown() override { qInstallMessageHandler(previousHandler); }

    std::unique_ptr<ScanProbe> makeProbe(bool reopen)
    {
        ScannerController::Services services;
        services.browser = std::make_unique<SaneScannerPlatform>(time);
        services.scheduler = &time;
        services.clock = &clock;
        services.settings = &settings;
        services.temporaryRoot = dir.path();
        auto probe = std::make_unique<ScanProbe>(reopen, std::move(services));
        // Connected before the caller starts the probe, so the signal cannot be missed.
        QObject::connect(probe.get(), &ScanProbe::finished, [this] { finished = true; });
        return probe;
    }

    // The probe gets pointers to these members. Each test keeps its probe in a local variable, so
    // it is gone before they are.
    QTemporaryDir dir;
    QSettings settings {dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat};
    ManualClock clock;
    VirtualScheduler time {&clock};
    bool finished = false;
};

const QString kDone = QStringLiteral("probe done: ready true, sources [\"flatbed\", \"feeder\"], status Bereit");

TEST_F(ScanProbeTest, SwitchesToTheFeederAndEndsWithItsSummary)
{
    auto probe = makeProbe(false);
    probe->start();
    waitUntil([&] { return probe->controller().isReady(); });
    EXPECT_EQ(probe->controller().source(), ScannerController::Source::flatbed);

    // The advance runs the timed steps, and the wait then gives the scanner real time to answer
    // the change of source.
    time.advance(20s);
    waitUntil([&] { return probe->controller().isReady(); });
    EXPECT_EQ(probe->controller().source(), ScannerController::Source::feeder);
    EXPECT_EQ(settings.value(QStringLiteral("scan.source")).toString(), QStringLiteral("feeder"));

    time.advance(20s);
    ASSERT_FALSE(probeLog.isEmpty());
    EXPECT_EQ(probeLog.last(), kDone);
    // The summary comes at 40 s of virtual time, but the finished signal needs one more second.
    EXPECT_FALSE(finished);
    EXPECT_FALSE(probe->controller().isReady()); // stopped
    time.advance(1s);
    EXPECT_TRUE(finished);
    // Still the same last line: nothing was logged between the summary and the end.
    EXPECT_EQ(probeLog.last(), kDone);
}

TEST_F(ScanProbeTest, ReopensAtOnceAndAfterTheIdleClose)
{
    auto probe = makeProbe(true);
    probe->start();
    waitUntil([&] { return probe->controller().isReady(); });

    time.advance(6s);
    EXPECT_TRUE(probeLog.contains(QStringLiteral("probe: sheet closed and reopened")));
    time.advance(4s);
    EXPECT_TRUE(probeLog.contains(QStringLiteral("probe: ready after reopen: true")));

    // One long step covers both the idle close and the reopening after it, from 10 s to 135 s, so
    // both messages are checked afterwards.
    time.advance(125s);
    EXPECT_TRUE(probeLog.contains(QStringLiteral("idle, closing session")));
    EXPECT_TRUE(probeLog.contains(QStringLiteral("probe: reopen after idle close")));
    // The reopened session needs real time to become ready; the summary compared below says "ready
    // true".
    waitUntil([&] { return probe->controller().isReady(); });

    time.advance(15s);
    EXPECT_EQ(probeLog.last(), kDone);
    time.advance(1s);
    EXPECT_TRUE(finished);
}

} // namespace
