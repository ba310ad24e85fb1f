/*
 * Supplies the real sleep and the real monotonic clock behind the two injectable function types.
 */
#include "kit/core/Pause.h"

#include <thread>

namespace kestrovalen {

Pause sleepingPause()
{
    return [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); };
}

SteadyClock steadyClock()
{
    return [] { return std::chrono::steady_clock::now(); };
}

} // namespace kestrovalen
