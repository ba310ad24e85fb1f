#include "kit/network/ConnectRequest.h"

#include "kit/core/Base64.h"
#include "kit/core/Url.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/crypto/Sha256.h"
#include "kit/network/ServerError.h"

namespace kestrovalen {

ConnectRequest::ConnectRequest(const QUrl& server, const QString& deviceName)
    : verifier(Base64URL::encode(secureRandomBytes(32)))
    , state(Base64URL::encode(secureRandomBytes(32)))
{
    // The challenge hashes the verifier's text, not its random bytes.
    const QString challenge = Base64URL::encode(Sha256::hash(verifier.toLatin1()));
    const std::optional<QUrl> page = appendToBase(server, {QStringLiteral("connect")},
        {{QStringLiteral("challenge"), challenge}, {QStringLiteral("state"), state},
            {QStringLiteral("device"), deviceName}});
    if (!page)
        throw ServerError(ServerError::Case::invalidURL);
    url = *page;
}

std::optional<QString> ConnectRequest::code(QStringView callback) const
{
    const std::optional<Url> url = Url::parse(callback);
    if (!url)
        return std::nullopt;
    const std::vector<QueryItem> items = url->queryItems();
    const auto named = [&](QStringView name) -> const QueryItem* {
        for (const QueryItem& item : items) {
            if (item.name == name)
                return &item;
        }
        return nullptr;
    };
    const QueryItem* stateItem = named(u"state");
    if (!stateItem || !stateItem->value || *stateItem->value != state)
        return std::nullopt;
    const QueryItem* codeItem = named(u"code");
    if (!codeItem)
        return std::nullopt;
    return codeItem->value;
}

QString ConnectRequest::requireCode(QStringView callback) const
{
    std::optional<QString> found = code(callback);
    if (!found)
        throw ServerError::http(400, QStringLiteral("Die Antwort passt nicht zu dieser Anmeldung."));
    return *found;
}

} // namespace kestrovalen
