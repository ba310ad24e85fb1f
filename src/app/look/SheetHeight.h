#pragma once

class QWidget;

namespace kestrovalen {

// Keeps a window of fixed width at least as high as its content needs at
// that width. Qt's own minimum counts a wrapped label as one line, so a sheet
// opened at, or shrunk to, that height lays its rows over one another.
void keepContentHeight(QWidget* window);

} // namespace kestrovalen
