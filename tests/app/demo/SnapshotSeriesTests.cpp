/*
 * Runs the whole picture series against a real model and main window, but on a scheduler and clock
 * the test controls. The fixture's run() hands the demo callbacks to the model, steps the
 * scheduler until the series asks to quit, and notes each new picture after every step. The tests
 * then compare that record, the reported lines, the settings and the folders left behind. One
 * covers the full series, the other an archive that cannot be created.
 */
#include "app/shell/DemoSnapshot.h"

#include "app/model/AppModel.h"
#include "app/model/Demo.h"
#include "app/shell/MainWindow.h"

#include "ModelTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// The demo application with its main window, running the series on virtual
// time and noting the order in which the pictures appear.
class SnapshotSeries : public ::testing::Test {
protected:
    void run(const QString& temporaryFolder)
    {
        // A fixed moment keeps the demo documents independent of the day the test runs.
        rig.clock.set(QDateTime(QDate(2026, 5, 15), QTime(10, 30), QTimeZone("Europe/Berlin")));
        AppServices services = rig.services();
        services.demo.active = true;
        services.demo.documents = [this] { return Demo::documents(rig.clock.now()); };
        // The callbacks go into the services before the model is built from them. The series
        // starts from here and ends through the quit callback, which raises the counter the loop
        // below watches.
        services.demo.started = [&](AppModel& model) {
            Demo::snapshot(model, shots(), {&rig.scheduler, &rig.settings, temporaryFolder, [this] { ++quits; },
                                            [this](const QString& line) { reported << line; }});
        };
        AppModel model(services);
        MainWindow window(&model);
        window.resize(1240, 800);
        window.show();
        model.start();
        while (quits == 0) {
            // When nothing is scheduled, the series may be waiting for work that finishes in real
            // time, so the loop waits for a new task or the end instead of spinning.
            if (!rig.scheduler.runNext())
                test::waitUntil([&] { return rig.scheduler.pending() > 0 || quits > 0; });
            for (const QFileInfo& file : QDir(shots()).entryInfoList({QStringLiteral("*.png")}, QDir::Files)) {
                // Names are stored without ".png" to match Demo::snapshotNames(). A file still at
                // staleSize is the old one and is noted only once it has been replaced.
                const QString name = file.completeBaseName();
                if (!written.contains(name) && file.size() != staleSize)
                    written << name;
            }
        }
        EXPECT_EQ(model.phase(), AppModel::Phase::onboarding);
    }

    QString shots() const { return folder.filePath(QStringLiteral("shots")); }
    // The length of "stale", which the first test writes beforehand. A real PNG is longer, as its
    // signature alone takes 8 bytes.
    static constexpr qint64 staleSize = 5;

    test::ModelRig rig;
    QTemporaryDir folder;
    QTemporaryDir temporary;
    QStringList written;
    QStringList reported;
    int quits = 0;
};

} // namespace

TEST_F(SnapshotSeries, WritesTheTwelvePicturesInOrderAndEnds)
{
    // A picture of the same name is replaced; the scan mode is put back.
    QDir().mkpath(shots());
    QFile old(QDir(shots()).filePath(QStringLiteral("1-overview.png")));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("stale");
    old.close();
    rig.settings.setValue(QStringLiteral("scan.mode"), QStringLiteral("single"));

    run(temporary.path());
    EXPECT_EQ(written, Demo::snapshotNames());
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(reported.isEmpty());
    for (const QString& name : Demo::snapshotNames()) {
        const QImage picture(QDir(shots()).filePath(name + QStringLiteral(".png")));
        EXPECT_FALSE(picture.isNull()) << name.toStdString();
    }
    const QImage window(QDir(shots()).filePath(QStringLiteral("1-overview.png")));
    EXPECT_EQ(window.size(), QSize(1240, 800));
    EXPECT_EQ(QImage(QDir(shots()).filePath(QStringLiteral("5-scan-stack.png"))).size(), QSize(1080, 720));
    EXPECT_EQ(QImage(QDir(shots()).filePath(QStringLiteral("7-archive-progress.png"))).size(), QSize(700, 420));
    EXPECT_EQ(rig.settings.value(QStringLiteral("scan.mode")).toString(), u"single");
    // The demo archive lived only while its views were shown.
    EXPECT_TRUE(QDir(temporary.path()).isEmpty());
    // Four waits of 2.5 s, one of 2 s and four of 1 s.
    EXPECT_EQ(rig.scheduler.elapsed(), std::chrono::milliseconds(16'000));
}

TEST_F(SnapshotSeries, AnArchiveFailureEndsAfterEightPictures)
{
    // The parent folder "missing" does not exist, so the archive cannot be set up there. Eight
    // pictures are written before that point, and the series still quits once.
    run(temporary.filePath(QStringLiteral("missing/folder")));
    EXPECT_EQ(written, Demo::snapshotNames().mid(0, 8));
    ASSERT_EQ(reported.size(), 1);
    EXPECT_TRUE(reported.first().startsWith(u"archive snapshot: "));
    EXPECT_EQ(quits, 1);
    // The key was not set before the run, so putting the scan mode back means removing it, not
    // storing a default.
    EXPECT_FALSE(rig.settings.contains(QStringLiteral("scan.mode")));
}
