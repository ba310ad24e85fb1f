#pragma once

#include "kit/core/TypedError.h"
#include "kit/crypto/PayslipSignature.h"
#include "kit/crypto/X25519.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace kestrovalen {

class RecoveryKey;

// The account's employer-inbox key pair, derived from the recovery key so
// that every device has the same one and none stores it. Employers seal
// payslips to its public half.
class InboxKeys {
public:
    class Failure : public TypedError {
    public:
        enum class Case { damaged };

        explicit Failure(Case errorCase = Case::damaged);

        Case errorCase() const noexcept { return m_case; }

        friend bool operator==(const Failure& a, const Failure& b) { return a.m_case == b.m_case; }

    private:
        Case m_case;
    };

    // The header of an inbox message, JSON from the employer's side.
    struct Header {
        QString name;
        QString type;
        QString company;
        std::optional<PayslipSignature> signature;

        friend bool operator==(const Header&, const Header&) = default;
    };

    struct Message {
        Header header;
        QByteArray file;
    };

    explicit InboxKeys(const RecoveryKey& recoveryKey);

    const QByteArray& publicKey() const { return m_privateKey.publicKey(); }
    [[nodiscard]] QString checkCode() const { return checkCode(publicKey()); }
    [[nodiscard]] static QString checkCode(QByteArrayView publicKey);

    // Opens one message: ephemeral key, then an envelope of the header's
    // length (4 bytes, big-endian), the header and the file. Throws
    // Failure::damaged for a message or plaintext too short for what it
    // announces, CryptoError for a message that is not for this account or
    // was changed, AnswerDecodingError for an unreadable header.
    [[nodiscard]] Message open(QByteArrayView message) const;

    // The header's JSON form, as an employer writes it.
    [[nodiscard]] static QByteArray encode(const Header& header);

private:
    X25519PrivateKey m_privateKey;
};

} // namespace kestrovalen
