/*
 * Turns a browser's pairing link into a request and seals the account id and master key for that
 * browser. The link text goes through parse, which gives a Request only when every part holds;
 * checkCode then derives a code from its two keys, and seal encrypts the payload to the exchange
 * key.
 */
#include "kit/crypto/WebVault.h"
#include "kit/crypto/WipedBytes.h"

#include "kit/core/Base64.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/LinkQuery.h"
#include "kit/crypto/PeerSealing.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/RecoveryKey.h"

namespace kestrovalen::WebVault {

namespace {

// Folds a missing parameter, undecodable text and a wrong length into one absent result, so parse
// needs a single test per key.
std::optional<QByteArray> exactKey(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    auto bytes = Base64URL::decode(*text);
    if (!bytes || bytes->size() != 32)
        return std::nullopt;
    return bytes;
}

} // namespace

std::optional<Request> parse(QStringView text)
{
    const auto link = Url::parse(text.trimmed());
    if (!link || link->scheme != u"kestrovalen" || link->host != u"webpair")
        return std::nullopt;
    const auto server = LinkQuery::firstValue(*link, u"s");
    const auto id = LinkQuery::firstValue(*link, u"id");
    const auto exchangeKey = exactKey(LinkQuery::firstValue(*link, u"k"));
    const auto webPublicKey = exactKey(LinkQuery::firstValue(*link, u"w"));
    if (!server || !id || !exchangeKey || !webPublicKey)
        return std::nullopt;
    auto serverURL = LinkQuery::serverURL(*server);
    // The id is only tested as a UUID; the text itself is kept in lower case, so links differing
    // in letter case give equal requests.
    if (!serverURL || !parseUuid(*id))
        return std::nullopt;
    return Request { std::move(*serverURL), id->toLower(), *exchangeKey, *webPublicKey };
}

QString checkCode(const Request& request)
{
    // The order is part of the code's input: exchange key first, then web key. The qualifier
    // reaches the outer function, which this one hides.
    return kestrovalen::checkCode(labels::checkCodeWebAccess, request.exchangeKey + request.webPublicKey);
}

QByteArray accessPayload(const QUuid& accountID, const SymmetricKey& masterKey)
{
    // Both values are plain ASCII without characters JSON escapes, so the
    // compact sorted form is written directly.
    return QByteArrayLiteral("{\"accountId\":\"") + lowerUuid(accountID).toLatin1() + QByteArrayLiteral("\",\"masterKey\":\"")
        + Base64URL::encode(masterKey.view()).toLatin1() + QByteArrayLiteral("\"}");
}

QByteArray seal(const QUuid& accountID, const SymmetricKey& masterKey, QByteArrayView exchangeKey,
                const X25519PrivateKey& ephemeral)
{
    QByteArray payload = accessPayload(accountID, masterKey);
    const auto sealed = PeerSealing::seal(payload, ephemeral, exchangeKey, QString::fromLatin1(labels::webAccessContext));
    // Wiped before the result is checked, so the throw below does not leave the master key's text
    // in this buffer.
    secureWipe(payload);
    if (!sealed)
        throw CryptoError(CryptoError::Case::malformed);
    return *sealed;
}

} // namespace kestrovalen::WebVault
