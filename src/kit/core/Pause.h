#pragma once

#include <chrono>
#include <functional>

namespace kestrovalen {

// A wait before trying again: the time a busy server asks for, or a short
// pause after meeting another computer's change. Injectable, so that tests
// run on virtual time instead of sleeping.
using Pause = std::function<void(std::chrono::milliseconds)>;

// The calling thread sleeps for the time.
[[nodiscard]] Pause sleepingPause();

} // namespace kestrovalen
