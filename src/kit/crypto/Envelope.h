#pragma once

#include "kit/crypto/SecretBytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>

namespace kestrovalen::Envelope {

// Byte 1, then AES-256-GCM's combined form: 12-byte nonce, ciphertext, 16-byte
// tag. The associated data is the protocol label, "|" and the context.
inline constexpr qsizetype overhead = 29;

// Seals the plaintext under the key; a fresh random nonce every time.
[[nodiscard]] QByteArray seal(QByteArrayView plaintext, const SymmetricKey& key, QStringView context);
// Opens an envelope; throws CryptoError unsupportedVersion (too short, or a
// version other than 1) or authenticationFailed (wrong key, context or data).
[[nodiscard]] QByteArray open(QByteArrayView envelope, const SymmetricKey& key, QStringView context);

// The associated data for a context: protocol label, "|", context.
[[nodiscard]] QByteArray associatedData(QStringView context);

} // namespace kestrovalen::Envelope
