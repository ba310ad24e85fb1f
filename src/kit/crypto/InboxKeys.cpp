/*
 * Derives the account's inbox key pair from the recovery key and opens the messages sealed to it.
 * open() checks the size at each layer before it slices: first the sealed message, then the
 * decrypted bytes, whose 4-byte length separates header from file. One field list, headerFields(),
 * serves both the reading and the writing of the header's JSON, so a field added there reaches
 * both directions.
 */
#include "kit/crypto/InboxKeys.h"
#include "kit/crypto/WipedBytes.h"

#include "kit/core/JsonCoding_p.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/Hkdf.h"
#include "kit/crypto/PeerSealing.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/RecoveryKey.h"

#include <QtEndian>

namespace kestrovalen {

namespace {

// The result depends on nothing but the recovery key, so the pair can be derived again at any
// time. The intermediate buffer is wiped before the assertion, so the wipe happens on either
// outcome.
SymmetricKey inboxPrivateKey(const RecoveryKey& recoveryKey)
{
    QByteArray bytes = Hkdf::sha256(recoveryKey.key().view(), labels::protocol, labels::inboxKey, SymmetricKey::size);
    SymmetricKey key;
    const bool exact = SymmetricKey::fromBytes(bytes, &key);
    secureWipe(bytes);
    Q_ASSERT(exact);
    return key;
}

template <typename F, typename H>
void headerFields(F&& f, H& header)
{
    f("name", header.name);
    f("type", header.type);
    f("company", header.company);
    f("signature", header.signature);
}

} // namespace

void from_json(const Json& json, PayslipSignature& signature)
{
    answer::requireObject(json);
    signature = { answer::text(json, "key"), answer::text(json, "sig") };
}

void to_json(Json& json, const PayslipSignature& signature)
{
    json = Json { { "key", answer::utf8(signature.key) }, { "sig", answer::utf8(signature.sig) } };
}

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
    // The length is read as unsigned and widened, so 0xFFFFFFFF stays 4294967295 and fails the
    // next check instead of turning into -1. With 100 bytes of plaintext and a length of 60, the
    // file is the last 36 bytes; a length of 96 leaves an empty file.
    const qint64 headerSize = qFromBigEndian<quint32>(plain.constData());
    if (plain.size() - 4 < headerSize)
        throw Failure();
    const Json json = answer::parse(QByteArrayView(plain).sliced(4, headerSize));
    answer::requireObject(json);
    Message result { {}, plain.sliced(4 + headerSize) };
    headerFields(answer::Reader { json }, result.header);
    return result;
}

QByteArray InboxKeys::encode(const Header& header)
{
    Json json = Json::object();
    headerFields(answer::Writer { json }, header);
    return QByteArray::fromStdString(json.dump());
}

} // namespace kestrovalen
