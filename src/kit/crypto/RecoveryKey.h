#pragma once

#include "kit/crypto/SecretBytes.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

namespace kestrovalen {

// The account's 32-byte root secret. Its text form is the Base32 of the key
// and a 3-byte checksum: 14 blocks of 4 characters joined by "-".
class RecoveryKey {
public:
    // A new random key.
    RecoveryKey();
    // Throws RecoveryKeyError::invalidLength unless exactly 32 bytes.
    explicit RecoveryKey(QByteArrayView bytes);
    // Reads a typed or pasted key; throws RecoveryKeyError.
    [[nodiscard]] static RecoveryKey fromDisplayed(QStringView text);

    [[nodiscard]] QString displayed() const;
    const SymmetricKey& key() const { return m_key; }
    [[nodiscard]] QByteArray bytes() const { return m_key.toByteArray(); }

    friend bool operator==(const RecoveryKey& a, const RecoveryKey& b) { return a.m_key == b.m_key; }

private:
    SymmetricKey m_key;
};

// A check code "XXX-XXX": the first six Base32 characters of
// SHA-256(label + material). Both sides compute it; it is never sent.
[[nodiscard]] QString checkCode(QByteArrayView label, QByteArrayView material);

} // namespace kestrovalen
