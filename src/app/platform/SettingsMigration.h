#pragma once

#include <QString>

#include <memory>

class QSettings;

namespace kestrovalen::SettingsMigration {

// The identifier the earlier release of the application went by: its
// settings lived under it, as its keychain items did.
inline constexpr char earlierIdentifier[] = "de.kestrovalen.app";

// The flag that records the copy, in the current settings.
[[nodiscard]] QString flagKey();

// The earlier release's settings file.
[[nodiscard]] std::unique_ptr<QSettings> earlierSettings();

// Copies the earlier settings into `current` once per installation: a key
// that `current` holds keeps its value (on Linux the file holds only our own
// keys), and the flag is set whether or not there was anything to copy, so a
// later run copies nothing.
void run(QSettings& current, QSettings& earlier);

} // namespace kestrovalen::SettingsMigration
