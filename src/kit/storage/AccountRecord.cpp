#include "kit/storage/AccountRecord.h"

#include "kit/model/JsonCoding_p.h"

namespace kestrovalen {

using namespace JsonCoding;

QByteArray AccountRecord::toJson() const
{
    Json root = Json::object();
    root["accountID"] = fromUuid(accountID);
    root["server"] = Json { { "url", fromString(server.url.toString()) }, { "isOfficial", server.isOfficial } };
    root["serverName"] = fromString(serverName);
    root["wrappedMasterKey"] = fromString(wrappedMasterKey);
    root["createdAt"] = fromDate(createdAt);
    return dump(root);
}

AccountRecord AccountRecord::fromJson(QByteArrayView json)
{
    const Json root = parse(json);
    const Path top;
    object(root, top);
    AccountRecord record;
    record.accountID = uuid(member(root, "accountID", top), top.child("accountID"));

    const Path serverPath = top.child("server");
    const Json& server = object(member(root, "server", top), serverPath);
    const QString url = string(member(server, "url", serverPath), serverPath.child("url"));
    record.server.url = QUrl(url, QUrl::StrictMode);
    if (!record.server.url.isValid() || url.isEmpty())
        fail(DecodingError::Case::dataCorrupted, serverPath.child("url"), QStringLiteral("Invalid URL string."));
    record.server.isOfficial = boolean(member(server, "isOfficial", serverPath), serverPath.child("isOfficial"));

    record.serverName = string(member(root, "serverName", top), top.child("serverName"));
    record.wrappedMasterKey = string(member(root, "wrappedMasterKey", top), top.child("wrappedMasterKey"));
    record.createdAt = date(member(root, "createdAt", top), top.child("createdAt"));
    return record;
}

} // namespace kestrovalen
