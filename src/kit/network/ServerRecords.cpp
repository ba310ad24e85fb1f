// JSON forms of the server client's records, all read by the shared answer
// decoder.

#include "kit/crypto/Base64.h"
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

#define KESTROVALEN_JSON_FORMS(Type)                                                                     \
    Type Type::fromJson(QByteArrayView json) { return decode<Type>(json); }                              \
    QByteArray Type::toJson() const { return encode(*this); }

KESTROVALEN_JSON_FORMS(ServerChoice)
KESTROVALEN_JSON_FORMS(ServerStats)
KESTROVALEN_JSON_FORMS(ServerInfo)
KESTROVALEN_JSON_FORMS(AccountInfo)
KESTROVALEN_JSON_FORMS(DeviceSession)
KESTROVALEN_JSON_FORMS(KestrovalenUser)
KESTROVALEN_JSON_FORMS(RemoteItem)
KESTROVALEN_JSON_FORMS(ChangeSet)
KESTROVALEN_JSON_FORMS(PairingRequest)
KESTROVALEN_JSON_FORMS(CompanyInvitation)
KESTROVALEN_JSON_FORMS(JoinedCompany)
KESTROVALEN_JSON_FORMS(InboxItem)
KESTROVALEN_JSON_FORMS(WebKeyInfo)
KESTROVALEN_JSON_FORMS(SharedLink)

#undef KESTROVALEN_JSON_FORMS

void from_json(const Json& json, ServerChoice& value)
{
    const QString url = text(json, "url");
    value.url = QUrl(url, QUrl::StrictMode);
    if (!value.url.isValid() || value.url.isRelative())
        throw AnswerDecodingError(AnswerDecodingError::Case::dataCorrupted, QStringLiteral("url ") + url);
    value.isOfficial = boolean(json, "isOfficial");
}

void to_json(Json& json, const ServerChoice& value)
{
    json = Json::object();
    json["url"] = utf8(value.url.toString(QUrl::FullyEncoded));
    json["isOfficial"] = value.isOfficial;
}

void from_json(const Json& json, ServerStats& value)
{
    value.accounts = integer(json, "accounts");
    value.documents = integer(json, "documents");
    value.usedBytes = integer(json, "usedBytes");
    value.onlineSince = date(json, "onlineSince");
    value.availability = number(json, "availability");
}

void to_json(Json& json, const ServerStats& value)
{
    json = Json::object();
    json["accounts"] = value.accounts;
    json["documents"] = value.documents;
    json["usedBytes"] = value.usedBytes;
    json["onlineSince"] = utf8(formatDate(value.onlineSince));
    json["availability"] = value.availability;
}

void from_json(const Json& json, ServerInfo& value)
{
    value.product = text(json, "product");
    value.name = text(json, "name");
    value.version = text(json, "version");
    value.apiVersion = integer(json, "apiVersion");
    value.publicUrl = text(json, "publicUrl");
    value.registration = text(json, "registration");
    value.quotaBytes = integer(json, "quotaBytes");
    value.maxFileBytes = integer(json, "maxFileBytes");
    value.stats = optionalRecord<ServerStats>(json, "stats");
    value.accounts = optionalBoolean(json, "accounts");
}

void to_json(Json& json, const ServerInfo& value)
{
    json = Json::object();
    json["product"] = utf8(value.product);
    json["name"] = utf8(value.name);
    json["version"] = utf8(value.version);
    json["apiVersion"] = value.apiVersion;
    json["publicUrl"] = utf8(value.publicUrl);
    json["registration"] = utf8(value.registration);
    json["quotaBytes"] = value.quotaBytes;
    json["maxFileBytes"] = value.maxFileBytes;
    if (value.stats)
        to_json(json["stats"], *value.stats);
    put(json, "accounts", value.accounts);
}

void from_json(const Json& json, AccountInfo& value)
{
    value.id = text(json, "id");
    value.wrappedMasterKey = text(json, "wrappedMasterKey");
    value.usedBytes = integer(json, "usedBytes");
    value.quotaBytes = integer(json, "quotaBytes");
    value.revision = integer(json, "revision");
}

void to_json(Json& json, const AccountInfo& value)
{
    json = Json::object();
    json["id"] = utf8(value.id);
    json["wrappedMasterKey"] = utf8(value.wrappedMasterKey);
    json["usedBytes"] = value.usedBytes;
    json["quotaBytes"] = value.quotaBytes;
    json["revision"] = value.revision;
}

void from_json(const Json& json, DeviceSession& value)
{
    value.id = text(json, "id");
    value.deviceName = text(json, "deviceName");
    value.createdAt = date(json, "createdAt");
    value.lastUsedAt = date(json, "lastUsedAt");
    value.expiresAt = date(json, "expiresAt");
    value.current = boolean(json, "current");
}

void to_json(Json& json, const DeviceSession& value)
{
    json = Json::object();
    json["id"] = utf8(value.id);
    json["deviceName"] = utf8(value.deviceName);
    json["createdAt"] = utf8(formatDate(value.createdAt));
    json["lastUsedAt"] = utf8(formatDate(value.lastUsedAt));
    json["expiresAt"] = utf8(formatDate(value.expiresAt));
    json["current"] = value.current;
}

void from_json(const Json& json, KestrovalenUser& value)
{
    value.email = text(json, "email");
    value.name = text(json, "name");
    value.verified = boolean(json, "verified");
    value.vaultId = optionalText(json, "vaultId");
    value.avatarVersion = optionalText(json, "avatarVersion");
}

void to_json(Json& json, const KestrovalenUser& value)
{
    json = Json::object();
    json["email"] = utf8(value.email);
    json["name"] = utf8(value.name);
    json["verified"] = value.verified;
    put(json, "vaultId", value.vaultId);
    put(json, "avatarVersion", value.avatarVersion);
}

void from_json(const Json& json, RemoteItem& value)
{
    value.id = text(json, "id");
    value.revision = integer(json, "revision");
    value.meta = optionalText(json, "meta");
    value.blobSize = integer(json, "blobSize");
    value.blobHash = optionalText(json, "blobHash");
    value.deleted = boolean(json, "deleted");
    value.updatedAt = integer(json, "updatedAt");
}

void to_json(Json& json, const RemoteItem& value)
{
    json = Json::object();
    json["id"] = utf8(value.id);
    json["revision"] = value.revision;
    put(json, "meta", value.meta);
    json["blobSize"] = value.blobSize;
    put(json, "blobHash", value.blobHash);
    json["deleted"] = value.deleted;
    json["updatedAt"] = value.updatedAt;
}

void from_json(const Json& json, ChangeSet& value)
{
    value.items = listIn<RemoteItem>(json, "items");
    value.latest = integer(json, "latest");
    value.hasMore = boolean(json, "hasMore");
}

void to_json(Json& json, const ChangeSet& value)
{
    json = Json::object();
    Json items = Json::array();
    for (const RemoteItem& item : value.items)
        to_json(items.emplace_back(), item);
    json["items"] = std::move(items);
    json["latest"] = value.latest;
    json["hasMore"] = value.hasMore;
}

std::optional<QString> PairingRequest::checkCode() const
{
    const std::optional<QByteArray> key = Base64URL::decode(publicKey);
    if (!key)
        return std::nullopt;
    return Pairing::checkCode(id, *key);
}

void from_json(const Json& json, PairingRequest& value)
{
    value.id = text(json, "id");
    value.device = text(json, "device");
    value.publicKey = text(json, "publicKey");
    value.sealed = optionalText(json, "sealed");
}

void to_json(Json& json, const PairingRequest& value)
{
    json = Json::object();
    json["id"] = utf8(value.id);
    json["device"] = utf8(value.device);
    json["publicKey"] = utf8(value.publicKey);
    put(json, "sealed", value.sealed);
}

void from_json(const Json& json, CompanyInvitation& value)
{
    value.company = text(json, "company");
    value.employee = text(json, "employee");
}

void to_json(Json& json, const CompanyInvitation& value)
{
    json = Json::object();
    json["company"] = utf8(value.company);
    json["employee"] = utf8(value.employee);
}

void from_json(const Json& json, JoinedCompany& value)
{
    value.id = text(json, "id");
    value.company = text(json, "company");
    value.inboxToken = optionalText(json, "inboxToken");
}

void to_json(Json& json, const JoinedCompany& value)
{
    json = Json::object();
    json["id"] = utf8(value.id);
    json["company"] = utf8(value.company);
    put(json, "inboxToken", value.inboxToken);
}

void from_json(const Json& json, InboxItem& value)
{
    value.id = text(json, "id");
    value.company = text(json, "company");
    value.size = integer(json, "size");
}

void to_json(Json& json, const InboxItem& value)
{
    json = Json::object();
    json["id"] = utf8(value.id);
    json["company"] = utf8(value.company);
    json["size"] = value.size;
}

void from_json(const Json& json, WebKeyInfo& value)
{
    value.id = text(json, "id");
    value.name = text(json, "name");
    value.hasPasskey = boolean(json, "hasPasskey");
    value.createdAt = date(json, "createdAt");
    value.lastUsedAt = optionalDate(json, "lastUsedAt");
}

void to_json(Json& json, const WebKeyInfo& value)
{
    json = Json::object();
    json["id"] = utf8(value.id);
    json["name"] = utf8(value.name);
    json["hasPasskey"] = value.hasPasskey;
    json["createdAt"] = utf8(formatDate(value.createdAt));
    put(json, "lastUsedAt", value.lastUsedAt);
}

void from_json(const Json& json, SharedLink& value)
{
    value.id = text(json, "id");
    value.size = integer(json, "size");
    value.createdAt = date(json, "createdAt");
    value.expiresAt = date(json, "expiresAt");
    value.maxViews = optionalInteger(json, "maxViews");
    value.views = integer(json, "views");
    value.revokedAt = optionalDate(json, "revokedAt");
    value.live = boolean(json, "live");
    value.url = optionalText(json, "url");
}

void to_json(Json& json, const SharedLink& value)
{
    json = Json::object();
    json["id"] = utf8(value.id);
    json["size"] = value.size;
    json["createdAt"] = utf8(formatDate(value.createdAt));
    json["expiresAt"] = utf8(formatDate(value.expiresAt));
    put(json, "maxViews", value.maxViews);
    json["views"] = value.views;
    put(json, "revokedAt", value.revokedAt);
    json["live"] = value.live;
    put(json, "url", value.url);
}

} // namespace kestrovalen
