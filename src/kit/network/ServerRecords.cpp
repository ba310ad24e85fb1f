// JSON forms of the server client's records, all read by the shared answer
// decoder. Each record lists its fields once, for reading and writing.

#include "kit/core/Base64.h"
#include "kit/crypto/Pairing.h"
#include "kit/network/AccountInfo.h"
#include "kit/network/ChangeSet.h"
#include "kit/network/CompanyInvitation.h"
#include "kit/network/DeviceSession.h"
#include "kit/network/InboxItem.h"
#include "kit/network/JoinedCompany.h"
#include "kit/network/KestrovalenUser.h"
#include "kit/network/PairingRequest.h"
#include "kit/network/RemoteItem.h"
#include "kit/network/ServerChoice.h"
#include "kit/network/ServerInfo.h"
#include "kit/network/ServerJson_p.h"
#include "kit/network/ServerStats.h"
#include "kit/network/SharedLink.h"
#include "kit/network/WebKeyInfo.h"

namespace kestrovalen {

using namespace answer;


// The field list `...` is written in terms of `f` and `value`.
#define KESTROVALEN_RECORD_JSON(Type, ...)                                                                  \
    void from_json(const Json& json, Type& value)                                                          \
    {                                                                                                      \
        requireObject(json);                                                                               \
        const Reader f{json};                                                                              \
        __VA_ARGS__                                                                                        \
    }                                                                                                      \
    void to_json(Json& json, const Type& value)                                                            \
    {                                                                                                      \
        json = Json::object();                                                                             \
        const Writer f{json};                                                                              \
        __VA_ARGS__                                                                                        \
    }                                                                                                      \
    Type Type::fromJson(QByteArrayView json) { return decode<Type>(json); }                                \
    QByteArray Type::toJson() const { return encode(*this); }

// Each use expands its list twice. In from_json `f` is a Reader and `value` is writable, so a line
// fills the member; in to_json `f` is a Writer on an empty object, so the same line stores it. A
// key therefore cannot differ between the two directions, and a new field needs its member and one
// line here. The list is pasted as it stands, so its last entry needs its semicolon too. The macro
// also defines fromJson() and toJson(), which the record must declare.
KESTROVALEN_RECORD_JSON(ServerChoice,
    f("url", value.url);
    f("isOfficial", value.isOfficial);)

KESTROVALEN_RECORD_JSON(ServerStats,
    f("accounts", value.accounts);
    f("documents", value.documents);
    f("usedBytes", value.usedBytes);
    f("onlineSince", value.onlineSince);
    f("availability", value.availability);)

KESTROVALEN_RECORD_JSON(ServerInfo,
    f("product", value.product);
    f("name", value.name);
    f("version", value.version);
    f("apiVersion", value.apiVersion);
    f("publicUrl", value.publicUrl);
    f("registration", value.registration);
    f("quotaBytes", value.quotaBytes);
    f("maxFileBytes", value.maxFileBytes);
    f("stats", value.stats);
    f("accounts", value.accounts);)

KESTROVALEN_RECORD_JSON(AccountInfo,
    f("id", value.id);
    f("wrappedMasterKey", value.wrappedMasterKey);
    f("usedBytes", value.usedBytes);
    f("quotaBytes", value.quotaBytes);
    f("revision", value.revision);)

KESTROVALEN_RECORD_JSON(DeviceSession,
    f("id", value.id);
    f("deviceName", value.deviceName);
    f("createdAt", value.createdAt);
    f("lastUsedAt", value.lastUsedAt);
    f("expiresAt", value.expiresAt);
    f("current", value.current);)

KESTROVALEN_RECORD_JSON(KestrovalenUser,
    f("email", value.email);
    f("name", value.name);
    f("verified", value.verified);
    f("vaultId", value.vaultId);
    f("avatarVersion", value.avatarVersion);)

KESTROVALEN_RECORD_JSON(RemoteItem,
    f("id", value.id);
    f("revision", value.revision);
    f("meta", value.meta);
    f("blobSize", value.blobSize);
    f("blobHash", value.blobHash);
    f("deleted", value.deleted);
    f("updatedAt", value.updatedAt);)

KESTROVALEN_RECORD_JSON(ChangeSet,
    f("items", value.items);
    f("latest", value.latest);
    f("hasMore", value.hasMore);
    f("serverTime", value.serverTime);)

KESTROVALEN_RECORD_JSON(PairingRequest,
    f("id", value.id);
    f("device", value.device);
    f("publicKey", value.publicKey);
    f("sealed", value.sealed);)

KESTROVALEN_RECORD_JSON(CompanyInvitation,
    f("company", value.company);
    f("employee", value.employee);)

KESTROVALEN_RECORD_JSON(JoinedCompany,
    f("id", value.id);
    f("company", value.company);
    f("inboxToken", value.inboxToken);)

KESTROVALEN_RECORD_JSON(InboxItem,
    f("id", value.id);
    f("company", value.company);
    f("size", value.size);)

KESTROVALEN_RECORD_JSON(WebKeyInfo,
    f("id", value.id);
    f("name", value.name);
    f("hasPasskey", value.hasPasskey);
    f("createdAt", value.createdAt);
    f("lastUsedAt", value.lastUsedAt);)

KESTROVALEN_RECORD_JSON(SharedLink,
    f("id", value.id);
    f("size", value.size);
    f("createdAt", value.createdAt);
    f("expiresAt", value.expiresAt);
    f("maxViews", value.maxViews);
    f("views", value.views);
    f("revokedAt", value.revokedAt);
    f("live", value.live);
    f("url", value.url);)

#undef KESTROVALEN_RECORD_JSON

std::optional<QString> PairingRequest::checkCode() const
{
    // The key arrives as base64url text, while the code is computed from the raw bytes. Decoding
    // happens on each call and nothing is stored, so the result follows the current id and
    // publicKey.
    const std::optional<QByteArray> key = Base64URL::decode(publicKey);
    // A key that cannot be decoded gives no code at all, rather than one computed from partial or
    // empty bytes that a person might compare.
    if (!key)
        return std::nullopt;
    // The id goes in beside the key, so both fields must be filled before this is called.
    // Dereferencing is sound here because the check above has returned for a missing key.
    return Pairing::checkCode(id, *key);
}

} // namespace kestrovalen
