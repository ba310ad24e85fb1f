#pragma once

#include "kit/crypto/SecretBytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>

#include <optional>

namespace kestrovalen {

class X25519PrivateKey;

// The one way of sealing to a peer's X25519 public key (device pairing,
// browser access, employer inbox): key agreement with an ephemeral key,
// HKDF-SHA256 with the protocol label as salt and the info
// "use|[id|]ephemeral|recipient" (keys in Base64URL), then an envelope with
// the use as context. The sealed bytes are the ephemeral public key followed
// by the envelope.
namespace PeerSealing {

inline constexpr qsizetype keySize = 32;

[[nodiscard]] SymmetricKey deriveKey(const SymmetricKey& sharedSecret, QStringView use, std::optional<QStringView> id,
                                     QByteArrayView ephemeralPublicKey, QByteArrayView recipientPublicKey);

// Absent when the key agreement fails (wrong length, low-order point).
[[nodiscard]] std::optional<QByteArray> seal(QByteArrayView plaintext, const X25519PrivateKey& ephemeral,
                                             QByteArrayView recipientPublicKey, QStringView use,
                                             std::optional<QStringView> id = std::nullopt);

// Opens sealed bytes of at least 32 bytes with the recipient's own key.
// Absent when the key agreement fails; the envelope's CryptoError otherwise.
[[nodiscard]] std::optional<QByteArray> open(QByteArrayView sealed, const X25519PrivateKey& recipient, QStringView use,
                                             std::optional<QStringView> id = std::nullopt);

} // namespace PeerSealing

} // namespace kestrovalen
