#pragma once

#include "kit/crypto/SecretBytes.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

namespace kestrovalen {

// The account's random master key, stored only wrapped; its subkeys seal
// document descriptions and the local state.
class MasterKey {
public:
    MasterKey(); // random
    // Throws CryptoError::malformed unless exactly 32 bytes.
    explicit MasterKey(QByteArrayView raw);

    const SymmetricKey& raw() const { return m_raw; }

    // Standard Base64 of the description's envelope, as the server stores it.
    [[nodiscard]] QString sealMeta(QByteArrayView description, const QUuid& itemID) const;
    // Throws CryptoError::malformed for text that is not Base64, else as Envelope::open.
    [[nodiscard]] QByteArray openMeta(QStringView sealed, const QUuid& itemID) const;
    [[nodiscard]] SymmetricKey localStateKey() const;

    friend bool operator==(const MasterKey& a, const MasterKey& b) { return a.m_raw == b.m_raw; }

private:
    [[nodiscard]] SymmetricKey subkey(const char* label) const;

    SymmetricKey m_raw;
};

} // namespace kestrovalen
