#pragma once

#include "kit/crypto/Ed25519.h"
#include "kit/crypto/SecretBytes.h"

#include <QString>
#include <QUuid>

namespace kestrovalen {

class MasterKey;
class RecoveryKey;
struct Url;

// Everything derived from the recovery key; derived again whenever the key is
// at hand, never stored.
class AccountKeys {
public:
    explicit AccountKeys(const RecoveryKey& recoveryKey);

    const QUuid& accountID() const { return m_accountID; }
    const Ed25519PrivateKey& signingKey() const { return m_signingKey; }
    const SymmetricKey& wrappingKey() const { return m_wrappingKey; }
    const SymmetricKey& archiveKey() const { return m_archiveKey; }

    // Standard Base64 of the raw Ed25519 public key, 44 characters.
    [[nodiscard]] QString publicKeyBase64() const;
    // Standard Base64 of the signature over the sign-in proof, 88 characters.
    [[nodiscard]] QString sign(QStringView challenge, const Url& serverURL) const;

    // Standard Base64 of the master key's envelope, 84 characters.
    [[nodiscard]] QString wrap(const MasterKey& masterKey) const;
    // Throws CryptoError::malformed for non-Base64 text or a key of the wrong
    // length, else as Envelope::open.
    [[nodiscard]] MasterKey unwrap(QStringView wrapped) const;

private:
    QUuid m_accountID;
    Ed25519PrivateKey m_signingKey;
    SymmetricKey m_wrappingKey;
    SymmetricKey m_archiveKey;
};

// The signed text of a sign-in: the sign-in label's line, the server origin,
// the lower-case account id and the challenge, joined by line feeds. The
// server builds the same bytes to verify.
[[nodiscard]] QByteArray signInProof(QStringView origin, const QUuid& accountID, QStringView challenge);

} // namespace kestrovalen
