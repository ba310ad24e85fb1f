#pragma once

#include <QString>

namespace kestrovalen {

// Text from documents, servers or other devices as the title of a button or
// a menu entry: an ampersand is shown as written ("Müller & Co") and never
// taken as a mnemonic.
[[nodiscard]] QString buttonText(const QString& text);

} // namespace kestrovalen
