#pragma once

#include <functional>

namespace kestrovalen::Employers::detail {

// Runs while a write of the settings holds their lock and has read the file,
// before it changes it: lets a test make another writer's change there.
extern std::function<void()> afterReading;

} // namespace kestrovalen::Employers::detail
