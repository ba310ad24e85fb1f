/*
 * Checks how Demo reads its switches from an argument list: whether demo mode is on and which
 * folder the pictures go to. One table feeds both questions with the same arguments, so each row
 * also fixes how the two answers combine. The second test asks the same without a list.
 */
#include "app/model/Demo.h"

#include <gtest/gtest.h>

#include <QDir>

using namespace kestrovalen;

namespace {

// The two answers are kept apart because demo mode can be on without a folder, as with "--demo"
// alone.
struct SwitchCase {
    QStringList arguments;
    bool active;
    std::optional<QString> folder;
};

} // namespace

TEST(DemoSwitches, AreWholeCaseSensitiveArguments)
{
    const QString app = QStringLiteral("/usr/bin/kestrovalen");
    // Position does not matter, since "--demo" also counts ahead of the program path. The first of
    // two "--snapshot" folders wins, and a relative folder is resolved against the current
    // directory.
    const QList<SwitchCase> cases {
        { { app }, false, std::nullopt },
        { { app, "--demo" }, true, std::nullopt },
        { { "--demo", app }, true, std::nullopt },
        { { app, "--scan-probe" }, true, std::nullopt },
        { { app, "--scan-probe", "--scan-probe-reopen" }, true, std::nullopt },
        { { app, "--snapshot", "/tmp/shots" }, true, "/tmp/shots" },
        { { app, "--snapshot", "/tmp/a", "--snapshot", "/tmp/b" }, true, "/tmp/a" },
        { { app, "--snapshot", "shots" }, true, QDir::current().absoluteFilePath("shots") },
        // "--snapshot" last gives no folder and so no demo mode of its own.
        { { app, "--snapshot" }, false, std::nullopt },
        { { app, "--demo", "--snapshot" }, true, std::nullopt },
        { { app, "--scan-probe", "--snapshot" }, true, std::nullopt },
        // Alone it switches nothing on.
        { { app, "--scan-probe-reopen" }, false, std::nullopt },
        // Lookalikes.
        { { app, "--Demo" }, false, std::nullopt },
        { { app, "--DEMO" }, false, std::nullopt },
        { { app, "-demo" }, false, std::nullopt },
        { { app, "--demo=1" }, false, std::nullopt },
        { { app, " --demo" }, false, std::nullopt },
        { { app, "--Scan-Probe" }, false, std::nullopt },
        { { app, "-scan-probe" }, false, std::nullopt },
        { { app, "--snapshot=/tmp/shots" }, false, std::nullopt },
        { { app, "-snapshot", "/tmp/shots" }, false, std::nullopt },
        { { app, "--Snapshot", "/tmp/shots" }, false, std::nullopt },
    };
    for (const SwitchCase& row : cases) {
        // Names the failing row by its arguments, as all rows share the same two checks.
        SCOPED_TRACE(qPrintable(row.arguments.join(u' ')));
        EXPECT_EQ(Demo::isActive(row.arguments), row.active);
        EXPECT_EQ(Demo::snapshotDir(row.arguments), row.folder);
    }
}

TEST(DemoSwitches, ReadTheProcessArguments)
{
    // The test runner starts without any switch.
    EXPECT_FALSE(Demo::isActive());
    EXPECT_FALSE(Demo::snapshotDir().has_value());
}
