#pragma once

#include <QString>
#include <QStringView>

namespace kestrovalen {

// Orders texts by Unicode code points after canonical composition, the same
// on every computer and in every locale.
[[nodiscard]] int compareCodePoints(QStringView a, QStringView b);

// Letters and digits are what names are compared by; everything else
// separates or is dropped.
[[nodiscard]] inline bool isLetterOrDigit(char32_t c)
{
    return QChar::isLetterOrNumber(c);
}

} // namespace kestrovalen
