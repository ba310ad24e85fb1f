#pragma once

#include "kit/model/Document.h"

namespace kestrovalen {

// How far after the server's time a stamp may lie and still be taken for
// what it says: as far as the clocks of computers that learned that time may
// differ from it. A stamp beyond came from a clock that was wrong.
constexpr qint64 stampLeeway = 2 * 60 * 1000;

// The time of a change stamped so, as of now (the server's time): a stamp
// beyond the leeway counts as now.
[[nodiscard]] QDateTime believedStamp(const QDateTime& stamp, const QDateTime& now);

// The description of a document changed here (mine) and on another computer
// (theirs) since the one both started from (base): each field takes the side
// that changed it, a field of the form by its key, and where both changed
// the same field, the later change by modifiedAt, the stamp the vault gives
// a change in the server's time (now), as believed (a tie alike on every
// computer); the merged stamp is the later one believed. The file's size,
// hash and key are mine's: which file stays is the caller's to say
// (withFileOf).
[[nodiscard]] Document mergedDescription(const Document& base, const Document& mine, const Document& theirs,
    const QDateTime& now);

// The description with the size, hash and key of the other's file.
[[nodiscard]] Document withFileOf(Document description, const Document& file);

} // namespace kestrovalen
