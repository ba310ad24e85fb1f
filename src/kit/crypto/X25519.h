#pragma once

#include "kit/crypto/SecretBytes.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace kestrovalen {

// An X25519 key-agreement private key held as its 32 raw bytes (RFC 7748);
// the function clamps them when it uses them.
class X25519PrivateKey {
public:
    explicit X25519PrivateKey(const SymmetricKey& raw);

    [[nodiscard]] static X25519PrivateKey generate();

    const SymmetricKey& raw() const { return m_raw; }
    // The raw 32-byte public key.
    const QByteArray& publicKey() const { return m_publicKey; }

    // The 32-byte shared secret with the peer's raw public key. Absent when
    // the peer key is not 32 bytes or the agreement gives the all-zero secret
    // (a low-order peer point), which the key-agreement code refuses.
    [[nodiscard]] std::optional<SymmetricKey> sharedSecret(QByteArrayView peerPublicKey) const;

private:
    SymmetricKey m_raw;
    QByteArray m_publicKey;
};

} // namespace kestrovalen
