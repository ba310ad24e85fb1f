#pragma once

#include "kit/crypto/SecretBytes.h"

#include <QByteArray>
#include <QByteArrayView>

namespace kestrovalen {

// An Ed25519 private key held as its 32-byte seed (RFC 8032).
class Ed25519PrivateKey {
public:
    explicit Ed25519PrivateKey(const SymmetricKey& seed);

    [[nodiscard]] static Ed25519PrivateKey generate();

    const SymmetricKey& seed() const { return m_seed; }
    // The raw 32-byte public key.
    [[nodiscard]] QByteArray publicKey() const;
    // The 64-byte signature of the message.
    [[nodiscard]] QByteArray sign(QByteArrayView message) const;

private:
    SymmetricKey m_seed;
    QByteArray m_publicKey;
};

namespace Ed25519 {
// True when the signature is valid for the raw 32-byte public key; false for
// any malformed input.
[[nodiscard]] bool verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);
}

} // namespace kestrovalen
