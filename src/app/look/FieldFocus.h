#pragma once

namespace kestrovalen::FieldFocus {

// A text field reached by Tab shows its caret at the end of its text instead
// of selecting the whole text, for every field of the application from now on.
// A screen reader then reads the value as it stands; with the whole text
// selected, Orca on Debian 12 reads the selection one character short
// ("3.458,4" for "3.458,42"). Select all stays one keystroke away (Strg+A).
void install();

} // namespace kestrovalen::FieldFocus
