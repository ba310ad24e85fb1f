/*
 * Serves the routes by which a user's new device asks to join an account, a session of that
 * account approves it with a sealed text, and web keys are granted, listed and revoked. A pairing
 * is a row whose sealed column is NULL until approval; the device then fetches the text by id
 * until the row expires. Handlers parse their input first, then take the database lock, open a
 * transaction, check the credential inside it, and commit before answering. State lives in the
 * pairings and webkeys tables alone.
 */
#include "server/ServerContext.h"

namespace kestrovalen::server {

namespace {

constexpr int64_t pairingLifetimeMs = 15 * 60 * 1000;
constexpr int64_t maxWaitingPairings = 10;

// Reads columns by position, so the query must select pairingColumns in that order. The account
// and user ids at 4 and 5 are for the access check and are not sent.
json pairingJson(const Statement& row)
{
    json pairing = {{"id", row.text(0)}, {"device", row.text(1)}, {"publicKey", row.text(2)}};
    // Left out while NULL, so a client can tell a waiting pairing from an approved one by the
    // missing field.
    if (const auto sealed = row.optionalText(3))
        pairing["sealed"] = *sealed;
    return pairing;
}

// The order is fixed by pairingJson, which reads 0 to 3, and by pairingAsker, which names 4 and 5.
// New columns belong at the end.
constexpr char pairingColumns[] = "id, device, public_key, sealed, account_id, user_id";

// Who may see or withdraw a request: a session of its account, or the
// account-service user whose new device made it. Checked before the request
// is looked up, so that a stranger learns nothing of which exist.
struct PairingAsker {
    int column = 0; // of pairingColumns
    std::string id;

    [[nodiscard]] bool mayAccess(const Statement& row) const { return row.text(column) == id; }
};

// The Authorization header alone decides the kind of asker: with it the session's account is
// compared with account_id, without it the user's id with user_id. A request with the header is
// never tried as a user.
PairingAsker pairingAsker(ServerContext& context, const Request& request)
{
    if (request.hasHeader("Authorization"))
        return {4, requireSession(context, request).accountId};
    return {5, requireUser(context, request).id};
}

// Stores a request under the account named by the user's vaultId, so that sessions of that account
// find it in their list. The user's own id is kept beside it, which lets the new device read or
// cancel the request before it has any session.
void startPairing(ServerContext& context, const Request& request, Response& response)
{
    const json body = parseJsonBody(request);
    const std::string publicKey = keyField(body, "publicKey", 32);
    const std::string device = stringField(body, "device", nameLimit);
    // The lock is declared before the transaction, so on every way out, a throw included, the
    // transaction is destroyed while the lock is still held. The other handlers keep this order
    // too.
    auto lock = context.db.lock();
    Database::Transaction transaction(context.db);
    const User user = requireUser(context, request);
    if (!user.vaultId)
        throw HttpError {404, "Zu diesem Konto gibt es noch kein Archiv."};
    const int64_t now = nowMs();
    {
        // Counts what has not expired, approved pairings included: with 10 such rows the next
        // request gets 429, and room returns as rows expire or are cancelled. Counting and
        // inserting share one transaction, so the count still holds when the row is written.
        Statement count(context.db, "SELECT COUNT(*) FROM pairings WHERE account_id = ? AND expires_at > ?");
        count.bind(1, *user.vaultId).bind(2, now);
        if (count.next() && count.integer(0) >= maxWaitingPairings)
            throw HttpError {429, "Zu viele offene Kopplungen. Bitte später erneut versuchen."};
    }
    const std::string id = newId();
    // sealed starts as NULL, the mark of a pairing still to be approved. The row expires 900000 ms
    // after now, the same instant the count above used.
    Statement(context.db,
              "INSERT INTO pairings (id, account_id, user_id, device, public_key, sealed, created_at, expires_at) "
              "VALUES (?, ?, ?, ?, ?, NULL, ?, ?)")
        .bind(1, id)
        .bind(2, *user.vaultId)
        .bind(3, user.id)
        .bind(4, device)
        .bind(5, publicKey)
        .bind(6, now)
        .bind(7, now + pairingLifetimeMs)
        .run();
    transaction.commit();
    answerJson(response, 201, json {{"id", id}, {"device", device}, {"publicKey", publicKey}});
}

// Shows what the account can still approve. An approved pairing drops out of this list but stays
// readable through getPairing until it expires. The id settles the order of rows created in the
// same millisecond.
void listPairings(ServerContext& context, const Request& request, Response& response)
{
    auto lock = context.db.lock();
    Database::Transaction transaction(context.db);
    const Session session = requireSession(context, request);
    Statement query(context.db, std::string("SELECT ") + pairingColumns
                                    + " FROM pairings WHERE account_id = ? AND sealed IS NULL AND expires_at > ? "
                                      "ORDER BY created_at, id");
    query.bind(1, session.accountId).bind(2, nowMs());
    json list = json::array();
    while (query.next())
        list.push_back(pairingJson(query));
    transaction.commit();
    answerJson(response, 200, json {{"pairings", std::move(list)}});
}

void getPairing(ServerContext& context, const Request& request, Response& response)
{
    const std::string id = pathId(request);
    auto lock = context.db.lock();
    Database::Transaction transaction(context.db);
    const PairingAsker asker = pairingAsker(context, request);
    Statement query(context.db, std::string("SELECT ") + pairingColumns + " FROM pairings WHERE id = ? AND expires_at > ?");
    query.bind(1, id).bind(2, nowMs());
    // next has to come first, since mayAccess reads the current row. An unknown id, an expired
    // pairing and somebody else's all end in the same 404.
    if (!query.next() || !asker.mayAccess(query))
        throw HttpError {404, messages::notFound};
    const json pairing = pairingJson(query);
    transaction.commit();
    answerJson(response, 200, pairing);
}

// The conditions of the UPDATE do the access check: id, account and expiry must all match, or no
// row changes and the answer is 404. Approving again before expiry replaces the sealed text.
void approvePairing(ServerContext& context, const Request& request, Response& response)
{
    const std::string id = pathId(request);
    const json body = parseJsonBody(request);
    const std::string sealed = keyField(body, "sealed", 0, sealedTextLimit);
    auto lock = context.db.lock();
    Database::Transaction transaction(context.db);
    const Session session = requireSession(context, request);
    Statement(context.db, "UPDATE pairings SET sealed = ? WHERE id = ? AND account_id = ? AND expires_at > ?")
        .bind(1, sealed)
        .bind(2, id)
        .bind(3, session.accountId)
        .bind(4, nowMs())
        .run();
    if (context.db.changes() == 0)
        throw HttpError {404, messages::notFound};
    transaction.commit();
    answerJson(response, 200, json::object());
}

// Looks the row up first because the asker may match by account or by user, then deletes by id
// within the same transaction. Expiry is not asked for here, so an expired row can be removed as
// well.
void cancelPairing(ServerContext& context, const Request& request, Response& response)
{
    const std::string id = pathId(request);
    auto lock = context.db.lock();
    Database::Transaction transaction(context.db);
    const PairingAsker asker = pairingAsker(context, request);
    Statement query(context.db, std::string("SELECT ") + pairingColumns + " FROM pairings WHERE id = ?");
    query.bind(1, id);
    if (!query.next() || !asker.mayAccess(query))
        throw HttpError {404, messages::notFound};
    Statement(context.db, "DELETE FROM pairings WHERE id = ?").bind(1, id).run();
    transaction.commit();
    answerJson(response, 200, json::object());
}

// Creates or renews a web key under an id taken from the path, not one made here. On a renewal
// has_passkey keeps its value too, as the update leaves it out; the 0 applies to new rows.
void approveWebPair(ServerContext& context, const Request& request, Response& response)
{
    const std::string id = pathId(request);
    const json body = parseJsonBody(request);
    const std::string exchangeKey = keyField(body, "exchangeKey", 32);
    const std::string webKey = keyField(body, "webKey", 32);
    const std::string sealed = keyField(body, "sealed", 0, sealedTextLimit);
    const std::string name = stringField(body, "name", nameLimit);
    auto lock = context.db.lock();
    Database::Transaction transaction(context.db);
    const Session session = requireSession(context, request);
    {
        // The insert below conflicts on id alone, so without this check a session could overwrite
        // another account's key by naming its id. No row means the id is free and the insert goes
        // ahead.
        Statement owner(context.db, "SELECT account_id FROM webkeys WHERE id = ?");
        owner.bind(1, id);
        if (owner.next() && owner.text(0) != session.accountId)
            throw HttpError {404, messages::notFound};
    }
    // Approving again seals anew; the grant keeps its id and creation time.
    Statement(context.db,
              "INSERT INTO webkeys (id, account_id, name, exchange_key, web_key, sealed, has_passkey, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, 0, ?) ON CONFLICT (id) DO UPDATE SET name = excluded.name, "
              "exchange_key = excluded.exchange_key, web_key = excluded.web_key, sealed = excluded.sealed")
        .bind(1, id)
        .bind(2, session.accountId)
        .bind(3, name)
        .bind(4, exchangeKey)
        .bind(5, webKey)
        .bind(6, sealed)
        .bind(7, nowMs())
        .run();
    transaction.commit();
    answerJson(response, 200, json::object());
}

void listWebKeys(ServerContext& context, const Request& request, Response& response)
{
    auto lock = context.db.lock();
    Database::Transaction transaction(context.db);
    const Session session = requireSession(context, request);
    Statement query(context.db,
                    "SELECT id, name, has_passkey, created_at, last_used_at FROM webkeys WHERE account_id = ? "
                    "ORDER BY created_at, id");
    query.bind(1, session.accountId);
    json list = json::array();
    while (query.next()) {
        json key = {{"id", query.text(0)},
                    {"name", query.text(1)},
                    {"hasPasskey", query.integer(2) != 0},
                    {"createdAt", rfc3339(query.integer(3))}};
        // A key that was never used has NULL here and gets no lastUsedAt field.
        if (const auto used = query.optionalInteger(4))
            key["lastUsedAt"] = rfc3339(*used);
        list.push_back(std::move(key));
    }
    transaction.commit();
    answerJson(response, 200, json {{"webKeys", std::move(list)}});
}

// The account is part of the DELETE, so another account's key counts as no change and gives the
// same 404 as an unknown id. Revoking twice therefore gives 404 the second time.
void revokeWebKey(ServerContext& context, const Request& request, Response& response)
{
    const std::string id = pathId(request);
    auto lock = context.db.lock();
    Database::Transaction transaction(context.db);
    const Session session = requireSession(context, request);
    Statement(context.db, "DELETE FROM webkeys WHERE id = ? AND account_id = ?").bind(1, id).bind(2, session.accountId).run();
    if (context.db.changes() == 0)
        throw HttpError {404, messages::notFound};
    transaction.commit();
    answerJson(response, 200, json::object());
}

} // namespace

// Each route's credential has to agree with what its handler requires: SessionOrUser goes with the
// two handlers that call pairingAsker. The paths ending in * are those whose handlers read pathId.
void addPairingRoutes(Router& http, ServerContext& context)
{
    http.route("POST", "/api/v1/pairing", Credential::User, guarded(context, startPairing));
    http.route("GET", "/api/v1/pairing", Credential::Session, guarded(context, listPairings));
    http.route("GET", "/api/v1/pairing/*", Credential::SessionOrUser, guarded(context, getPairing));
    http.route("PUT", "/api/v1/pairing/*", Credential::Session, guarded(context, approvePairing));
    http.route("DELETE", "/api/v1/pairing/*", Credential::SessionOrUser, guarded(context, cancelPairing));
    http.route("PUT", "/api/v1/webpair/*", Credential::Session, guarded(context, approveWebPair));
    http.route("GET", "/api/v1/webkeys", Credential::Session, guarded(context, listWebKeys));
    http.route("DELETE", "/api/v1/webkeys/*", Credential::Session, guarded(context, revokeWebKey));
}

} // namespace kestrovalen::server
