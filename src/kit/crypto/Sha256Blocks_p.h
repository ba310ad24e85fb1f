#pragma once

#include <QtGlobal>

namespace kestrovalen::Sha256Blocks {

// The SHA-256 rounds in the processor's own instructions, for Sha256. One
// stream's rounds wait on each other; two streams interleaved fill those
// waits, so two digests taken together cost about two thirds of the time of
// one after the other.

// Whether this processor has the instructions; the functions below are for
// such a processor only.
[[nodiscard]] bool available();

// Runs whole 64-byte blocks through state (eight words, in the standard
// order).
void compress(quint32* state, const uchar* data, qsizetype blocks);
// The same for two states at once, as many blocks each.
void compressTwo(quint32* first, const uchar* firstData, quint32* second, const uchar* secondData, qsizetype blocks);

} // namespace kestrovalen::Sha256Blocks
