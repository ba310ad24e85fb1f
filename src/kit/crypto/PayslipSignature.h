#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kestrovalen {

// An employer's Ed25519 signature over a payslip, carried in the inbox
// message's header; both texts are unpadded Base64URL.
struct PayslipSignature {
    QString key; // the employer's public key, 32 bytes
    QString sig; // the signature, 64 bytes

    // The outcome of judging a payslip against the pinned key.
    enum class Status { valid, changed, invalid, missing };
    [[nodiscard]] static QString rawValue(Status status);
    [[nodiscard]] static std::optional<Status> fromRawValue(QStringView text);

    struct Judgement {
        std::optional<Status> status;
        std::optional<QString> pin; // the key to keep pinned on the employer link

        friend bool operator==(const Judgement&, const Judgement&) = default;
    };

    // Prefix, company, "|", name, "|" as UTF-8, then SHA-256 of the file.
    // Nothing is escaped: the texts enter as they are.
    [[nodiscard]] static QByteArray message(QStringView company, QStringView name, QByteArrayView file);
    // False for any undecodable or wrong-sized key or signature.
    [[nodiscard]] bool verify(QStringView company, QStringView name, QByteArrayView file) const;
    // The signing key's "XXX-XXX" code; empty for an undecodable key text.
    [[nodiscard]] static QString fingerprint(QStringView key);
    // Keys are compared as texts, exactly as they were written.
    [[nodiscard]] static Judgement check(const std::optional<PayslipSignature>& signature, QStringView company,
                                         QStringView name, QByteArrayView file, const std::optional<QString>& pinned);

    friend bool operator==(const PayslipSignature&, const PayslipSignature&) = default;
};

} // namespace kestrovalen
