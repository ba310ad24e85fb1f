// The switches on the application itself: the scanner probe runs beside the
// demo archive in the main window, so a screenshot series can run with it.

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(ProbeRun, TheScannerProbeShowsTheDemoArchiveSoASnapshotSeriesRunsWithIt)
{
    if (qEnvironmentVariableIsEmpty("KESTROVALEN_TEST_ENV"))
        GTEST_SKIP() << "needs the SANE test backend of scripts/test-env";
    QTemporaryDir folder;
    const QString shots = folder.filePath(QStringLiteral("shots"));
    QProcess app;
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    // The probe ends the process on its own timeline, whatever else runs;
    // its longer one leaves the series time to draw the window at least.
    app.start(QStringLiteral(KESTROVALEN_APP_BIN),
        {QStringLiteral("--scan-probe"), QStringLiteral("--scan-probe-reopen"), QStringLiteral("--snapshot"), shots});
    ASSERT_TRUE(app.waitForStarted(-1));
    // Whichever ends it, the series or the probe; ctest's own limit ends a hang.
    ASSERT_TRUE(app.waitForFinished(-1));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_EQ(QImage(QDir(shots).filePath(QStringLiteral("1-overview.png"))).size(), QSize(1240, 800));
}
