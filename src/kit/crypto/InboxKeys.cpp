#include "kit/crypto/InboxKeys.h"

#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/Hkdf.h"
#include "kit/crypto/PeerSealing.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/network/ServerJson_p.h"

#include <QtEndian>

namespace kestrovalen {

namespace {

SymmetricKey inboxPrivateKey(const RecoveryKey& recoveryKey)
{
    QByteArray bytes = Hkdf::sha256(recoveryKey.key().view(), labels::protocol, labels::inboxKey, SymmetricKey::size);
    SymmetricKey key;
    const bool exact = SymmetricKey::fromBytes(bytes, &key);
    secureWipe(bytes.data(), size_t(bytes.size()));
    Q_ASSERT(exact);
    return key;
}

InboxKeys::Header readHeader(QByteArrayView bytes)
{
    const Json json = answer::parse(bytes);
    answer::requireObject(json);
    InboxKeys::Header header { answer::text(json, "name"), answer::text(json, "type"), answer::text(json, "company"), {} };
    const auto it = json.find("signature");
    if (it != json.end() && !it->is_null())
        header.signature = PayslipSignature { answer::text(*it, "key"), answer::text(*it, "sig") };
    return header;
}

} // namespace

InboxKeys::Failure::Failure(Case errorCase)
    : TypedError(QStringLiteral("Die Abrechnung vom Arbeitgeber ist beschädigt."))
    , m_case(errorCase)
{
}

InboxKeys::InboxKeys(const RecoveryKey& recoveryKey)
    : m_privateKey(inboxPrivateKey(recoveryKey))
{
}

QString InboxKeys::checkCode(QByteArrayView publicKey)
{
    return kestrovalen::checkCode(labels::checkCodeInbox, publicKey);
}

InboxKeys::Message InboxKeys::open(QByteArrayView message) const
{
    if (message.size() < PeerSealing::keySize + Envelope::overhead)
        throw Failure();
    const auto opened = PeerSealing::open(message, m_privateKey, QString::fromLatin1(labels::inboxContext));
    if (!opened)
        throw CryptoError(CryptoError::Case::malformed);
    const QByteArray& plain = *opened;
    if (plain.size() < 4)
        throw Failure();
    const qint64 headerSize = qFromBigEndian<quint32>(plain.constData());
    if (plain.size() - 4 < headerSize)
        throw Failure();
    return { readHeader(QByteArrayView(plain).sliced(4, headerSize)), plain.sliced(4 + headerSize) };
}

QByteArray InboxKeys::encode(const Header& header)
{
    Json json { { "name", answer::utf8(header.name) }, { "type", answer::utf8(header.type) }, { "company", answer::utf8(header.company) } };
    if (header.signature)
        json["signature"] = { { "key", answer::utf8(header.signature->key) }, { "sig", answer::utf8(header.signature->sig) } };
    return QByteArray::fromStdString(json.dump());
}

} // namespace kestrovalen
