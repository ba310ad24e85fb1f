/*
 * Converts the account record to JSON and back. Both directions must use the same keys and value
 * forms, so a field changed in one has to change in the other. Reading takes each value together
 * with its path, which lets an error name the place of the fault.
 */
#include "kit/storage/AccountRecord.h"

#include "kit/core/JsonCoding_p.h"
#include "kit/network/ServerChoice.h"
#include "kit/network/ServerJson_p.h"

namespace kestrovalen {

using namespace JsonCoding;

QByteArray AccountRecord::toJson() const
{
    Json root = Json::object();
    root["accountID"] = fromUuid(accountID);
    to_json(root["server"], server);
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
    // The server choice has one JSON form, the network's; its faults are
    // reported as this file's.
    try {
        from_json(object(member(root, "server", top), serverPath), record.server);
    } catch (const AnswerDecodingError& error) {
        // Keeps the kind of fault while changing the error type: a key missing inside the server
        // object becomes DecodingError's keyNotFound, reported at the path of "server" with the
        // original description. Cases other than keyNotFound and typeMismatch become
        // dataCorrupted.
        const auto errorCase = error.errorCase() == AnswerDecodingError::Case::keyNotFound ? DecodingError::Case::keyNotFound
            : error.errorCase() == AnswerDecodingError::Case::typeMismatch                 ? DecodingError::Case::typeMismatch
                                                                                           : DecodingError::Case::dataCorrupted;
        fail(errorCase, serverPath, error.description());
    }

    record.serverName = string(member(root, "serverName", top), top.child("serverName"));
    record.wrappedMasterKey = string(member(root, "wrappedMasterKey", top), top.child("wrappedMasterKey"));
    record.createdAt = date(member(root, "createdAt", top), top.child("createdAt"));
    return record;
}

} // namespace kestrovalen
