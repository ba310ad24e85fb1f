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

// The time on the steady clock, which bounds how long such waits and the
// work between them may take in all; injectable with the pauses.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

[[nodiscard]] SteadyClock steadyClock();

} // namespace kestrovalen
