#pragma once

#include <QString>
#include <QStringView>

namespace kestrovalen {

// The text folded without regard to upper and lower case and to diacritics
// (ä to a, é to e), independent of any locale. Used wherever names and search
// terms are compared as the user means them, not as they were typed.
[[nodiscard]] QString foldCaseAndDiacritics(QStringView text);

// The form in which printed labels, employer names and month names are
// compared: folded for case, diacritics and character width, "ß" written as
// "ss", runs of white space (line breaks included) as one blank, no blank at
// either end. «  Straße\tNr. 5 » gives «strasse nr. 5».
[[nodiscard]] QString normalizedLabel(QStringView text);

// Splits at every run of white space, dropping empty pieces.
[[nodiscard]] QList<QStringView> whitespaceSeparatedWords(QStringView text);

} // namespace kestrovalen
