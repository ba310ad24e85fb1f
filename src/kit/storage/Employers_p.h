#pragma once

#include <QString>

#include <functional>

namespace kestrovalen::Employers::detail {

// Runs when a write of the settings is about to take their lock: lets a test
// make another program's change just before.
extern std::function<void()> beforeLocking;
// Runs while a write of the settings holds their lock and has read the file,
// before it changes it: lets a test make another writer's change there.
extern std::function<void()> afterReading;
// Runs when an inbox run has fetched and opened an item and is about to hand
// it to be filed: lets a test change the vault or the server there.
extern std::function<void(const QString& itemID)> beforeFiling;

} // namespace kestrovalen::Employers::detail
