#pragma once

#include <QString>

namespace kestrovalen {

// Text from documents, servers or other devices as the title of a button or
// a menu entry: an ampersand is shown as written ("Müller & Co") and never
// taken as a mnemonic.
[[nodiscard]] QString buttonText(const QString& text);

// A button's title as drawn: "&&" is an ampersand, a single "&" marks a
// mnemonic and is not drawn.
[[nodiscard]] QString shownButtonText(const QString& text);

} // namespace kestrovalen
