/*
 * Copies settings stored under an earlier identifier into the current ones, guarded by a flag kept
 * in the current settings.
 */
#include "app/platform/SettingsMigration.h"

#include <QSettings>

namespace kestrovalen::SettingsMigration {

QString flagKey()
{
    return QStringLiteral("migrated.") + QLatin1String(earlierIdentifier);
}

std::unique_ptr<QSettings> earlierSettings()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QLatin1String(earlierIdentifier));
}

void run(QSettings& current, QSettings& earlier)
{
    const QString flag = flagKey();
    if (current.value(flag).toBool())
        return;
    if (earlier.status() == QSettings::NoError) {
        for (const QString& key : earlier.allKeys()) {
            if (current.contains(key) || key == flag)
                continue;
            current.setValue(key, earlier.value(key));
        }
    }
    // Set after the copy, so a run broken off midway starts again and passes over the keys already
    // there.
    current.setValue(flag, true);
    current.sync();
}

} // namespace kestrovalen::SettingsMigration
