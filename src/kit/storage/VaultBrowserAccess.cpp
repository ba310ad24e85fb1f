#include "kit/storage/Vault.h"

#include "kit/core/Base64.h"
#include "kit/crypto/X25519.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"

namespace kestrovalen {

// Reads only the vault's constants, so it takes no lock: other operations
// may run while the server answers.
void Vault::approveBrowser(const WebVault::Request& request, const QString& name)
{
    const std::optional<Url> own = Url::parse(m_record.server.url.toString());
    if (!own || request.server.kestrovalenOrigin() != own->kestrovalenOrigin())
        throw ServerError::http(400, QStringLiteral("Der Browser gehört zu einem anderen Server."));
    const QByteArray sealed = WebVault::seal(m_record.accountID, m_master.raw(), request.exchangeKey, X25519PrivateKey::generate());
    m_client->approveWebPair(request.id, Base64URL::encode(request.exchangeKey), Base64URL::encode(request.webPublicKey),
                             Base64URL::encode(sealed), name);
}

} // namespace kestrovalen
