/*
 * Passes the recovery key from one device to another. The receiving device creates Keys and offers
 * its public key in the link from url(); the other device reads that with parse() and answers with
 * seal(), which Keys::open() then opens. Opening needs the very Keys object whose public key was
 * in the link, since each new one generates its own pair. The pairing ID goes into the seal and
 * the check code, so both devices must use the same text for it.
 */
#include "kit/crypto/Pairing.h"
#include "kit/crypto/WipedBytes.h"

#include "kit/core/Base64.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/LinkQuery.h"
#include "kit/crypto/PeerSealing.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/RecoveryKey.h"

namespace kestrovalen::Pairing {

namespace {

// Given to PeerSealing by both seal() and open(); the two must agree or the sealed key does not
// open.
const QString use = QString::fromLatin1(labels::pairingContext);

} // namespace

Failure::Failure(Case errorCase)
    : TypedError(messageFor(errorCase))
    , m_case(errorCase)
{
}

QString Failure::messageFor(Case errorCase)
{
    switch (errorCase) {
    case Case::invalidKey:
        return QStringLiteral("Ungültiger Schlüssel im QR-Code.");
    case Case::incomplete:
        return QStringLiteral("Die Kopplung ist unvollständig.");
    }
    return {};
}

Keys::Keys()
    : m_privateKey(X25519PrivateKey::generate())
{
}

RecoveryKey Keys::open(QStringView sealed, QStringView id) const
{
    const auto bytes = Base64URL::decode(sealed);
    // The ephemeral key and at least a whole envelope's overhead.
    if (!bytes || bytes->size() <= PeerSealing::keySize + Envelope::overhead - 1)
        throw Failure(Failure::Case::incomplete);
    auto opened = PeerSealing::open(*bytes, m_privateKey, use, id);
    if (!opened)
        throw CryptoError(CryptoError::Case::malformed);
    // Moved, not copied: the wipe reaches the buffer that held the key, also
    // when the key has the wrong length and the constructor throws.
    const WipedBytes plain(std::move(*opened));
    return RecoveryKey(plain.view());
}

QString url(const Url& server, QStringView id, QByteArrayView publicKey)
{
    return LinkQuery::link(u"kestrovalen", u"pair",
                           { { QStringLiteral("s"), server.toString() },
                             { QStringLiteral("id"), id.toString() },
                             { QStringLiteral("k"), Base64URL::encode(publicKey) } });
}

// Returns a code only when every part is present and valid; one missing or unreadable item makes
// the whole text no pairing code.
std::optional<Code> parse(QStringView text)
{
    const auto link = Url::parse(text);
    if (!link || link->scheme != u"kestrovalen" || link->host != u"pair")
        return std::nullopt;
    const auto server = LinkQuery::firstValue(*link, u"s");
    const auto id = LinkQuery::firstValue(*link, u"id");
    const auto key = LinkQuery::firstValue(*link, u"k");
    if (!server || !id || !key)
        return std::nullopt;
    auto serverURL = LinkQuery::serverURL(*server);
    const auto publicKey = Base64URL::decode(*key);
    // The ID is only tested for being a UUID and is then passed on as written. Its exact
    // characters enter the seal and the check code, so a change of letter case here would break
    // the match with the other device.
    if (!serverURL || !parseUuid(*id) || !publicKey || publicKey->size() != 32)
        return std::nullopt;
    return Code { std::move(*serverURL), *id, *publicKey };
}

QString seal(const RecoveryKey& recoveryKey, QStringView id, QByteArrayView publicKey, const X25519PrivateKey& ephemeral)
{
    // A key of the wrong length is refused before any sealing; the second throw covers a key of
    // the right length that PeerSealing cannot use. Both report invalidKey, as the fault lies in
    // the scanned code.
    if (publicKey.size() != 32)
        throw Failure(Failure::Case::invalidKey);
    const auto sealed = PeerSealing::seal(recoveryKey.key().view(), ephemeral, publicKey, use, id);
    if (!sealed)
        throw Failure(Failure::Case::invalidKey);
    return Base64URL::encode(*sealed);
}

QString checkCode(QStringView id, QByteArrayView publicKey)
{
    // The code covers the ID's text followed directly by the raw key bytes, so comparing it on
    // both devices shows whether they hold the same ID and public key.
    return kestrovalen::checkCode(labels::checkCodePairing, id.toUtf8() + publicKey.toByteArray());
}

} // namespace kestrovalen::Pairing
