#pragma once

#include "kit/crypto/SecretBytes.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

namespace kestrovalen {

// A document's own key; it seals the document's file and travels inside the
// document record as standard Base64 (44 characters).
class FileKey {
public:
    FileKey(); // random
    // Throws CryptoError::malformed unless exactly 32 bytes.
    explicit FileKey(QByteArrayView raw);

    const SymmetricKey& raw() const { return m_raw; }
    [[nodiscard]] QString base64() const;

    [[nodiscard]] QByteArray seal(QByteArrayView file, const QUuid& itemID) const;
    [[nodiscard]] QByteArray open(QByteArrayView envelope, const QUuid& itemID) const;

    friend bool operator==(const FileKey& a, const FileKey& b) { return a.m_raw == b.m_raw; }

private:
    SymmetricKey m_raw;
};

} // namespace kestrovalen
