#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>

namespace kestrovalen {

// Standard Base64 (RFC 4648 section 4) with "=" padding and no line breaks.
namespace Base64 {
[[nodiscard]] QString encode(QByteArrayView data);
// Strict: only the alphabet, correct padding, zero filler bits; anything else
// gives no result.
[[nodiscard]] std::optional<QByteArray> decode(QStringView text);
} // namespace Base64

// Unpadded Base64URL: "-" for "+", "_" for "/", no "=".
namespace Base64URL {
[[nodiscard]] QString encode(QByteArrayView data);
// Maps "-" and "_" back, restores the padding and decodes strictly; no
// result on any fault. Padded or standard-alphabet text decodes as well.
[[nodiscard]] std::optional<QByteArray> decode(QStringView text);
} // namespace Base64URL

} // namespace kestrovalen
