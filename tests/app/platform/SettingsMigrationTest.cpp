/*
 * Checks the one-time copy of settings from an earlier store into the current one, on INI files in
 * a temporary folder so that no real settings are touched. run() fills in keys the target lacks
 * and sets a flag there; once the flag is set, further runs copy nothing.
 */
#include "app/platform/SettingsMigration.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kestrovalen;

TEST(SettingsMigration, CopiesTheEarlierSettingsOnceWithoutOverwriting)
{
    QTemporaryDir folder;
    QSettings earlier(folder.filePath(QStringLiteral("earlier.ini")), QSettings::IniFormat);
    earlier.setValue(QStringLiteral("reminder.day"), 10);
    earlier.setValue(QStringLiteral("lock.enabled"), true);
    earlier.setValue(QStringLiteral("scan.source"), QStringLiteral("feeder"));
    earlier.sync();
    QSettings current(folder.filePath(QStringLiteral("current.ini")), QSettings::IniFormat);
    // Already set, and to the opposite of the earlier store's value, so an overwrite would show.
    current.setValue(QStringLiteral("lock.enabled"), false);

    SettingsMigration::run(current, earlier);
    EXPECT_EQ(current.value(QStringLiteral("reminder.day")).toInt(), 10);
    EXPECT_EQ(current.value(QStringLiteral("scan.source")).toString(), QStringLiteral("feeder"));
    EXPECT_FALSE(current.value(QStringLiteral("lock.enabled")).toBool());
    EXPECT_TRUE(current.value(SettingsMigration::flagKey()).toBool());

    // The flag is kept: a later start copies nothing, even what changed since.
    current.remove(QStringLiteral("scan.source"));
    // Together with the key removed above, this covers both ways a second copy would show: a
    // deleted setting coming back and a new one arriving.
    earlier.setValue(QStringLiteral("updates.auto"), false);
    SettingsMigration::run(current, earlier);
    EXPECT_FALSE(current.contains(QStringLiteral("scan.source")));
    EXPECT_FALSE(current.contains(QStringLiteral("updates.auto")));

    // Nothing to copy sets the flag all the same.
    QSettings empty(folder.filePath(QStringLiteral("none.ini")), QSettings::IniFormat);
    QSettings fresh(folder.filePath(QStringLiteral("fresh.ini")), QSettings::IniFormat);
    SettingsMigration::run(fresh, empty);
    EXPECT_TRUE(fresh.value(SettingsMigration::flagKey()).toBool());
    // The flag has to be the only key, so an empty source leaves no other trace in the target.
    EXPECT_EQ(fresh.allKeys(), QStringList {SettingsMigration::flagKey()});
}
