#pragma once

class QWidget;

namespace kestrovalen::FocusKeeper {

// Call before the controls inside `scope` are built anew (a section's rows,
// a card's lines, a page replaced in a scroll area that is `scope`). When the
// window's keyboard is on one of them, it comes off at once, and once the new
// controls are in it goes to the rebuilt twin of that control (the widget of
// its name at its place among its namesakes), else to the next control on:
// never left with nothing, and never passed through every old control on its
// way out, which a screen reader would speak.
void rebuilding(QWidget* scope);

} // namespace kestrovalen::FocusKeeper
