#pragma once

#include "kit/core/Url.h"
#include "kit/crypto/SecretBytes.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <optional>

namespace kestrovalen {

class X25519PrivateKey;

// Read access for a web browser: the account id and master key sealed to the
// browser's X25519 exchange key.
namespace WebVault {

// A parsed browser link "kestrovalen://webpair?s=…&id=…&k=…&w=…".
struct Request {
    Url server;
    QString id;              // lower case
    QByteArray exchangeKey;  // X25519, 32 bytes
    QByteArray webPublicKey; // the browser's second key, 32 bytes, only forwarded

    friend bool operator==(const Request&, const Request&) = default;
};

// Trims the pasted text; absent for anything but a well-formed browser link.
[[nodiscard]] std::optional<Request> parse(QStringView text);

// The "XXX-XXX" code over the two keys; id and server are not part of it.
[[nodiscard]] QString checkCode(const Request& request);

// The access payload {"accountId":…,"masterKey":…}: compact, sorted, 110 bytes.
[[nodiscard]] QByteArray accessPayload(const QUuid& accountID, const SymmetricKey& masterKey);

// The sealed access: ephemeral public key, then the payload's envelope
// (171 bytes). Throws CryptoError::malformed for an exchange key that gives no
// usable shared secret.
[[nodiscard]] QByteArray seal(const QUuid& accountID, const SymmetricKey& masterKey, QByteArrayView exchangeKey,
                              const X25519PrivateKey& ephemeral);

} // namespace WebVault

} // namespace kestrovalen
