#pragma once

#include <QRect>

class QLineEdit;

namespace kestrovalen::FieldElision {

// A text field whose value is wider than its box shows the value's start and
// an ellipsis while the user is not editing it, for every field of the
// application from now on. Qt would show it cut mid-letter ("Musterwerk
// Maschinenbau Gn"), scrolled to wherever the caret last was. The field's
// text, and what a screen reader reads of it, stay whole.
void install();

// Where the field draws its text, as QLineEdit works it out: inside the
// frame and the text margins, beside the icons of its actions (Qt keeps the
// room of a clear button that has only faded out).
[[nodiscard]] QRect textBox(const QLineEdit* edit);

} // namespace kestrovalen::FieldElision
