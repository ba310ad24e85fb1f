/*
 * Seals bytes to an X25519 public key and opens them again. Both directions reach the same shared
 * secret from opposite private keys, pass it with both public keys through deriveKey(), and give
 * the result to Envelope. The use and id must be the same on both sides, or the derived keys
 * differ.
 */
#include "kit/crypto/PeerSealing.h"
#include "kit/crypto/WipedBytes.h"

#include "kit/core/Base64.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/Hkdf.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/X25519.h"

namespace kestrovalen::PeerSealing {

SymmetricKey deriveKey(const SymmetricKey& sharedSecret, QStringView use, std::optional<QStringView> id,
                       QByteArrayView ephemeralPublicKey, QByteArrayView recipientPublicKey)
{
    QString info = use.toString();
    // An absent id drops its separator as well: "use|E|R", where an empty id would give
    // "use||E|R", and so another key.
    if (id)
        info += QLatin1Char('|') + id->toString();
    info += QLatin1Char('|') + Base64URL::encode(ephemeralPublicKey) + QLatin1Char('|') + Base64URL::encode(recipientPublicKey);
    QByteArray bytes = Hkdf::sha256(sharedSecret.view(), labels::protocol, info.toUtf8(), SymmetricKey::size);
    SymmetricKey key;
    // HKDF was asked for exactly this size; the temporary copy is wiped before the key is
    // returned.
    const bool exact = SymmetricKey::fromBytes(bytes, &key);
    secureWipe(bytes);
    Q_ASSERT(exact);
    return key;
}

std::optional<QByteArray> seal(QByteArrayView plaintext, const X25519PrivateKey& ephemeral, QByteArrayView recipientPublicKey,
                               QStringView use, std::optional<QStringView> id)
{
    const auto shared = ephemeral.sharedSecret(recipientPublicKey);
    if (!shared)
        return std::nullopt;
    const SymmetricKey key = deriveKey(*shared, use, id, ephemeral.publicKey(), recipientPublicKey);
    return ephemeral.publicKey() + Envelope::seal(plaintext, key, use);
}

std::optional<QByteArray> open(QByteArrayView sealed, const X25519PrivateKey& recipient, QStringView use,
                               std::optional<QStringView> id)
{
    // Callers check the length first, because the assertion is gone in release builds and first()
    // needs 32 bytes.
    Q_ASSERT(sealed.size() >= keySize);
    const QByteArrayView ephemeralPublicKey = sealed.first(keySize);
    const auto shared = recipient.sharedSecret(ephemeralPublicKey);
    if (!shared)
        return std::nullopt;
    const SymmetricKey key = deriveKey(*shared, use, id, ephemeralPublicKey, recipient.publicKey());
    return Envelope::open(sealed.sliced(keySize), key, use);
}

} // namespace kestrovalen::PeerSealing
