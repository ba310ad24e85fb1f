/*
 * Declares one reading and one writing function for each record, under the names the JSON library
 * looks for. They stand in the records' own namespace, because the library finds them through the
 * type of their argument. That is also how a record can be converted inside another value.
 */
#pragma once

// The JSON forms of the server client's records, read and written through
// the answer dialect of the JSON toolkit.

#include "kit/core/JsonCoding_p.h"

namespace kestrovalen {


// Forward declarations are enough here, as the functions take the records by reference; a file
// that converts one still includes its header.
struct ServerChoice;
struct ServerStats;
struct ServerInfo;
struct AccountInfo;
struct DeviceSession;
struct KestrovalenUser;
struct RemoteItem;
struct ChangeSet;
struct PairingRequest;
struct CompanyInvitation;
struct JoinedCompany;
struct InboxItem;
struct WebKeyInfo;
struct SharedLink;

// Reading fills a record that exists already and throws AnswerDecodingError when the JSON is not
// an object. Writing replaces whatever the Json held with a new object.
void from_json(const Json& json, ServerChoice& value);
void to_json(Json& json, const ServerChoice& value);
void from_json(const Json& json, ServerStats& value);
void to_json(Json& json, const ServerStats& value);
void from_json(const Json& json, ServerInfo& value);
void to_json(Json& json, const ServerInfo& value);
void from_json(const Json& json, AccountInfo& value);
void to_json(Json& json, const AccountInfo& value);
void from_json(const Json& json, DeviceSession& value);
void to_json(Json& json, const DeviceSession& value);
void from_json(const Json& json, KestrovalenUser& value);
void to_json(Json& json, const KestrovalenUser& value);
void from_json(const Json& json, RemoteItem& value);
void to_json(Json& json, const RemoteItem& value);
void from_json(const Json& json, ChangeSet& value);
void to_json(Json& json, const ChangeSet& value);
void from_json(const Json& json, PairingRequest& value);
void to_json(Json& json, const PairingRequest& value);
void from_json(const Json& json, CompanyInvitation& value);
void to_json(Json& json, const CompanyInvitation& value);
void from_json(const Json& json, JoinedCompany& value);
void to_json(Json& json, const JoinedCompany& value);
void from_json(const Json& json, InboxItem& value);
void to_json(Json& json, const InboxItem& value);
void from_json(const Json& json, WebKeyInfo& value);
void to_json(Json& json, const WebKeyInfo& value);
void from_json(const Json& json, SharedLink& value);
void to_json(Json& json, const SharedLink& value);

} // namespace kestrovalen
