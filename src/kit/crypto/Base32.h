#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace kestrovalen::Base32 {

// Crockford's alphabet: no I, L, O or U.
inline constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Most significant bit first; a last partial group is filled with zero bits,
// and nothing pads the text.
[[nodiscard]] QString encode(QByteArrayView data);

// Upper-cases the text, skips "-", spaces and line breaks, reads O as 0 and I
// and L as 1; throws RecoveryKeyError::invalidCharacter on the first other
// character outside the alphabet. Leftover bits are dropped.
[[nodiscard]] QByteArray decode(QStringView text);

} // namespace kestrovalen::Base32
