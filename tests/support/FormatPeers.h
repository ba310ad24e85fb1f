#pragma once

// The outside parties of the sealed formats (a new device, a browser, an
// employer), written from the formats alone with the bare primitives, so the
// tests check the kit against an independent peer rather than against itself.

#include "kit/core/Base64.h"
#include "kit/crypto/Ed25519.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/Hkdf.h"
#include "kit/crypto/Sha256.h"
#include "kit/crypto/X25519.h"

#include <QByteArray>
#include <QString>
#include <QtEndian>

namespace kestrovalen::test {

inline constexpr char protocolLabel[] = "kestrovalen-v1";

// HKDF over the X25519 secret with the protocol label as salt.
inline SymmetricKey peerKey(const X25519PrivateKey& own, QByteArrayView peerPublic, const QString& info)
{
    const auto shared = own.sharedSecret(peerPublic);
    if (!shared)
        throw std::runtime_error("no shared secret");
    SymmetricKey key;
    (void)SymmetricKey::fromBytes(Hkdf::sha256(shared->view(), protocolLabel, info.toUtf8(), 32), &key);
    return key;
}

// An employer's inbox message: ephemeral key, then the envelope of the
// length-prefixed header and the file. `swapKeys` derives the key with the
// two public keys in the wrong order.
inline QByteArray inboxMessage(QByteArrayView header, QByteArrayView file, QByteArrayView recipientPublic,
                               bool swapKeys = false)
{
    const auto ephemeral = X25519PrivateKey::generate();
    const QString eph = Base64URL::encode(ephemeral.publicKey());
    const QString rec = Base64URL::encode(recipientPublic);
    const SymmetricKey key = peerKey(ephemeral, recipientPublic,
                                     QStringLiteral("inbox|") + (swapKeys ? rec + u'|' + eph : eph + u'|' + rec));
    QByteArray plain(4, '\0');
    qToBigEndian(quint32(header.size()), plain.data());
    plain += header.toByteArray() + file.toByteArray();
    return ephemeral.publicKey() + Envelope::seal(plain, key, u"inbox");
}

// An envelope of arbitrary plaintext sealed like an inbox message.
inline QByteArray inboxEnvelope(QByteArrayView plain, QByteArrayView recipientPublic)
{
    const auto ephemeral = X25519PrivateKey::generate();
    const SymmetricKey key = peerKey(ephemeral, recipientPublic,
                                     QStringLiteral("inbox|") + Base64URL::encode(ephemeral.publicKey()) + u'|'
                                         + Base64URL::encode(recipientPublic));
    return ephemeral.publicKey() + Envelope::seal(plain, key, u"inbox");
}

// An employer's signature over a payslip, as the "key"/"sig" texts.
inline std::pair<QString, QString> signPayslip(const Ed25519PrivateKey& employer, const QString& company,
                                               const QString& name, QByteArrayView file)
{
    const QByteArray message = QStringLiteral("kestrovalen-v1|payslip|%1|%2|").arg(company, name).toUtf8() + Sha256::hash(file);
    return { Base64URL::encode(employer.publicKey()), Base64URL::encode(employer.sign(message)) };
}

} // namespace kestrovalen::test
