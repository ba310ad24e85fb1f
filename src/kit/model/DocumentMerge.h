#pragma once

#include "kit/model/Document.h"

namespace kestrovalen {

// The description of a document changed here (mine) and on another computer
// (theirs) since the one both started from (base): each field takes the side
// that changed it, a field of the form by its key, and where both changed
// the same field, the later change by modifiedAt, the stamp the vault gives
// a change (never earlier than one it has seen; a tie alike on every
// computer). The file's size, hash and key are mine's: which file stays is
// the caller's to say (withFileOf).
[[nodiscard]] Document mergedDescription(const Document& base, const Document& mine, const Document& theirs);

// The description with the size, hash and key of the other's file.
[[nodiscard]] Document withFileOf(Document description, const Document& file);

} // namespace kestrovalen
