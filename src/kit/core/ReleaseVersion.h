#pragma once

#include <QStringView>

namespace kestrovalen::ReleaseVersion {

// Orders release versions: dot-separated numbers, then optionally "-" and a
// pre-release label ("2.1-rc1"), which ranks below its release. Numbers are
// read as signed decimal integers; a missing part counts as 0 ("1.0" equals
// "1"), as does a part that is not a number. Labels are compared piece by
// dot-separated piece, runs of digits by their value ("rc2" before "rc10"),
// a plain number before a word; a label that ends where the other goes on
// is the lower. Negative when a ranks below b, 0 when equal, positive above.
[[nodiscard]] int compare(QStringView a, QStringView b);
[[nodiscard]] inline bool newer(QStringView a, QStringView b) { return compare(a, b) > 0; }

// Whether a release may be published under this version: numbers of at most
// 18 digits with single dots between them, then optionally "-" and a label
// of letters and digits in dot-separated pieces; at most 64 characters.
// Every such version is ordered by compare(); nothing else is accepted.
[[nodiscard]] bool publishable(QStringView version);

} // namespace kestrovalen::ReleaseVersion
