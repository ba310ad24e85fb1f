#include "kit/core/Pause.h"

#include <thread>

namespace kestrovalen {

Pause sleepingPause()
{
    return [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); };
}

} // namespace kestrovalen
