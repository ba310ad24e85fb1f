#pragma once

#include <QSize>

class QWidget;

namespace kestrovalen {

// Keeps a window of fixed width at least as high as its content needs at
// that width. Qt's own minimum counts a wrapped label as one line, so a sheet
// opened at, or shrunk to, that height lays its rows over one another.
void keepContentHeight(QWidget* window);

// The room a window has on the screen it opens on (its parent's, else its
// own): the screen less the desktop's panels and the title bar a window
// manager puts above the window.
[[nodiscard]] QSize screenRoom(const QWidget* window);

// Opens `window` at `preferred`, or as large as its screen's room allows,
// and lets it shrink to `minimum` or, on a smaller screen, to that room: a
// laptop screen shows the whole window, and what does not fit scrolls
// inside it.
void fitToScreen(QWidget* window, const QSize& preferred, const QSize& minimum);

} // namespace kestrovalen
