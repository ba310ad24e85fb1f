#pragma once

namespace kestrovalen::FieldElision {

// A text field whose value is wider than its box shows the value's start and
// an ellipsis while the user is not editing it, for every field of the
// application from now on. Qt would show it cut mid-letter ("Musterwerk
// Maschinenbau Gn"), scrolled to wherever the caret last was. The field's
// text, and what a screen reader reads of it, stay whole.
void install();

} // namespace kestrovalen::FieldElision
