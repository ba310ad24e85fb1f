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
    // The word the account leaves on a server it left, bound to the account:
    // Base64 of its envelope. open throws as openMeta does.
    [[nodiscard]] QString sealDeparture(QByteArrayView word, const QUuid& accountID) const;
    [[nodiscard]] QByteArray openDeparture(QStringView sealed, const QUuid& accountID) const;

    friend bool operator==(const MasterKey& a, const MasterKey& b) { return a.m_raw == b.m_raw; }

private:
    [[nodiscard]] SymmetricKey subkey(const char* label) const;
    // Standard Base64 of an envelope under a subkey, bound to the context
    // label and the id.
    [[nodiscard]] QString sealText(QByteArrayView plain, const char* label, const char* contextLabel, const QUuid& id) const;
    [[nodiscard]] QByteArray openText(QStringView sealed, const char* label, const char* contextLabel, const QUuid& id) const;

    SymmetricKey m_raw;
};

} // namespace kestrovalen
