/*
 * Judges a payslip's signature and decides which employer key stays pinned. check() has verify()
 * test the signature with the key it carries, over the text message() rebuilds, and only then
 * compares that key with the pin. The remaining functions turn a status into text and back and
 * shorten a key for display.
 */
#include "kit/crypto/PayslipSignature.h"

#include "kit/core/Base64.h"
#include "kit/crypto/Ed25519.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/Sha256.h"

namespace kestrovalen {

QString PayslipSignature::rawValue(Status status)
{
    switch (status) {
    case Status::valid:
        return QStringLiteral("valid");
    case Status::changed:
        return QStringLiteral("changed");
    case Status::invalid:
        return QStringLiteral("invalid");
    case Status::missing:
        return QStringLiteral("missing");
    }
    return {};
}

std::optional<PayslipSignature::Status> PayslipSignature::fromRawValue(QStringView text)
{
    // Comparing against rawValue() keeps both directions in step; a status left out of this list
    // could be written but not read back.
    for (const Status status : { Status::valid, Status::changed, Status::invalid, Status::missing }) {
        if (text == rawValue(status))
            return status;
    }
    return std::nullopt;
}

QByteArray PayslipSignature::message(QStringView company, QStringView name, QByteArrayView file)
{
    // Company "A" and name "B" give "kestrovalen-v1|payslip|A|B|", followed by the 32 raw digest
    // bytes, not their hexadecimal text.
    const QString text = QLatin1String(labels::payslipSignature) + company.toString() + QLatin1Char('|') + name.toString() + QLatin1Char('|');
    return text.toUtf8() + Sha256::hash(file);
}

bool PayslipSignature::verify(QStringView company, QStringView name, QByteArrayView file) const
{
    const auto publicKey = Base64URL::decode(key);
    const auto signature = Base64URL::decode(sig);
    if (!publicKey || !signature)
        return false;
    return Ed25519::verify(*publicKey, message(company, name, file), *signature);
}

QString PayslipSignature::fingerprint(QStringView key)
{
    const auto bytes = Base64URL::decode(key);
    if (!bytes)
        return {};
    return checkCode(labels::checkCodeEmployer, *bytes);
}

PayslipSignature::Judgement PayslipSignature::check(const std::optional<PayslipSignature>& signature, QStringView company,
                                                    QStringView name, QByteArrayView file,
                                                    const std::optional<QString>& pinned)
{
    if (!signature) {
        // A missing signature matters only once a key is pinned; without a pin, both status and
        // pin stay absent.
        if (pinned)
            return { Status::missing, pinned };
        return {};
    }
    // This comes before the pin comparison, and the old pin is handed back, so an unproven key
    // never replaces it.
    if (!signature->verify(company, name, file))
        return { Status::invalid, pinned };
    if (pinned && *pinned != signature->key)
        return { Status::changed, signature->key };
    return { Status::valid, signature->key };
}

} // namespace kestrovalen
