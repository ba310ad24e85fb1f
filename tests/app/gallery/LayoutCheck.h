#pragma once

#include <QSize>
#include <QStringList>

class QWidget;

namespace kestrovalen::gallery {

// What a person would see cut off on a laid-out, shown widget tree: a label,
// button, field placeholder, combo box or date whose text is wider or taller
// than the room it has (texts that elide or wrap themselves are fine), or a
// wrapped text that breaks a word in the middle; a
// child that lies outside its parent's visible area, shadows included; a
// scroll area's content that does not fit in a direction it cannot scroll;
// a widget smaller than its layout needs; painted texts (list rows, cards)
// that run into each other, or that their painter cuts mid-glyph without an
// ellipsis (a field's long value), or whose ellipsis cuts a number short (a
// year, an amount, a port); a value (an address, a code) that a wrapped text
// breaks inside, at a hyphen or colon it contains, or a number it parts
// from its noun; a root that would not shrink to the size it was `asked` to
// take. One line per fault, naming the widget.
[[nodiscard]] QStringList layoutFaults(QWidget* root, const QSize& asked);

} // namespace kestrovalen::gallery
