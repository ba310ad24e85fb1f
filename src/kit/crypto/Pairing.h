#pragma once

#include "kit/core/TypedError.h"
#include "kit/core/Url.h"
#include "kit/crypto/X25519.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace kestrovalen {

class RecoveryKey;

// A new device receives the recovery key from a device that holds it, sealed
// to the new device's X25519 key; the server only relays.
namespace Pairing {

class Failure : public TypedError {
public:
    enum class Case { invalidKey, incomplete };

    explicit Failure(Case errorCase);

    Case errorCase() const noexcept { return m_case; }
    static QString messageFor(Case errorCase);

    friend bool operator==(const Failure& a, const Failure& b) { return a.m_case == b.m_case; }

private:
    Case m_case;
};

// The content of a pairing link.
struct Code {
    Url server;
    QString id;           // as written in the link
    QByteArray publicKey; // 32 bytes

    friend bool operator==(const Code&, const Code&) = default;
};

// The waiting device's key pair; lives only in memory while it waits.
class Keys {
public:
    Keys();

    const QByteArray& publicKey() const { return m_privateKey.publicKey(); }

    // Opens the sealed recovery key sent for this device's request. Throws
    // Failure::incomplete for text that is not Base64URL or too short,
    // CryptoError for a wrong device, id or changed bytes, RecoveryKeyError
    // for content that is not 32 bytes.
    [[nodiscard]] RecoveryKey open(QStringView sealed, QStringView id) const;

private:
    X25519PrivateKey m_privateKey;
};

// "kestrovalen://pair?s=…&id=…&k=…".
[[nodiscard]] QString url(const Url& server, QStringView id, QByteArrayView publicKey);
// Absent for anything but a well-formed pairing link.
[[nodiscard]] std::optional<Code> parse(QStringView text);

// On the approving device: the recovery key sealed to the request's public
// key, as Base64URL (124 characters). Throws Failure::invalidKey for a key
// that is not 32 bytes or gives no usable shared secret.
[[nodiscard]] QString seal(const RecoveryKey& recoveryKey, QStringView id, QByteArrayView publicKey,
                           const X25519PrivateKey& ephemeral);

// The "XXX-XXX" code both devices show: request id, then the public key.
[[nodiscard]] QString checkCode(QStringView id, QByteArrayView publicKey);

} // namespace Pairing

} // namespace kestrovalen
