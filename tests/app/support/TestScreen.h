#pragma once

#include <QSize>

namespace kestrovalen::test {

// Gives the offscreen platform's screen `size`, all of it free for windows:
// what a window opens on and fits itself to. Returns the size it had.
QSize setScreenSize(const QSize& size);

// A desktop's screen, larger than any window of the application opens at,
// which the test programs start with.
inline constexpr QSize desktopScreen {1920, 1200};

} // namespace kestrovalen::test
