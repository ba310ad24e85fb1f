/*
 * Turns an invitation into a link between an employee and a company, then serves that link's inbox
 * until its items are done or the link is left. Invitation and inbox tokens are both looked up by
 * their hash. Handlers take the database lock before their first query, and those behind the inbox
 * credential resolve the link under that same lock, so it cannot vanish between the check and the
 * work. Where rows with files go, the files follow after the commit.
 */
#include "server/ServerContext.h"

namespace kestrovalen::server {

// Finds the link whose stored hash matches the request's inbox token. It queries the shared
// database without locking, so the caller must already hold the lock. The returned id is what
// handlers put in their own queries to stay within this link.
Link requireLink(ServerContext& context, const Request& request)
{
    const std::string token = request.header("X-Kestrovalen-Inbox");
    // A missing or overlong token is turned away before any hashing or query, with the same 401 as
    // an unknown one.
    if (token.empty() || token.size() > 200)
        throw HttpError {401, messages::unauthorized};
    Statement query(context.db, "SELECT id, company FROM links WHERE token_hash = ?");
    query.bind(1, hashToken(token));
    if (!query.next())
        throw HttpError {401, messages::unauthorized};
    return Link {query.text(0), query.text(1)};
}

namespace {

void invitation(ServerContext& context, const Request& request, Response& response)
{
    const std::string token = request.param("token");
    if (token.empty() || token.size() > keyTextLimit)
        throw HttpError {404, messages::notFound};
    auto lock = context.db.lock();
    Statement query(context.db, "SELECT company, employee FROM invitations WHERE token_hash = ? AND expires_at > ?");
    // The comparison is strict: an invitation whose expiry equals the current millisecond is
    // already gone. Looking it up here does not spend it.
    query.bind(1, hashToken(token)).bind(2, nowMs());
    if (!query.next())
        throw HttpError {404, "Diese Einladung gibt es nicht oder nicht mehr."};
    answerJson(response, 200, json {{"company", query.text(0)}, {"employee", query.text(1)}});
}

void join(ServerContext& context, const Request& request, Response& response)
{
    // The body is parsed and its fields are checked before the lock is taken, so a malformed
    // request neither holds up the database nor spends the invitation.
    const json body = parseJsonBody(request);
    const std::string token = stringField(body, "token", keyTextLimit);
    const std::string inboxKey = keyField(body, "inboxKey", 32);
    auto lock = context.db.lock();
    Database::Transaction transaction(context.db);
    // An invitation is good for one join.
    Statement spend(context.db,
                    "DELETE FROM invitations WHERE token_hash = ? AND expires_at > ? RETURNING company, employee");
    // Checking and spending are one statement, so of two joins with the same token the second
    // finds no row and gets the 404. The new link is inserted in the same transaction, so the
    // commit makes both changes lasting together.
    spend.bind(1, hashToken(token)).bind(2, nowMs());
    if (!spend.next())
        throw HttpError {404, "Diese Einladung gibt es nicht oder nicht mehr."};
    // The delete takes company and employee with it, so both are read from the returned row before
    // the statement is run on.
    const std::string company = spend.text(0);
    const std::string employee = spend.text(1);
    spend.run();
    const std::string id = newId();
    // The link's row gets only the hash of this token. The token itself leaves in the answer below
    // and cannot be read back from the row later.
    const std::string inboxToken = newToken();
    Statement(context.db,
              "INSERT INTO links (id, company, employee, inbox_key, token_hash, created_at) VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, company)
        .bind(3, employee)
        .bind(4, inboxKey)
        .bind(5, hashToken(inboxToken))
        .bind(6, nowMs())
        .run();
    transaction.commit();
    answerJson(response, 201, json {{"id", id}, {"company", company}, {"inboxToken", inboxToken}});
}

void listInbox(ServerContext& context, const Request& request, Response& response)
{
    auto lock = context.db.lock();
    const Link link = requireLink(context, request);
    // Items created in the same millisecond are ordered by id, so repeated listings keep the same
    // order.
    Statement query(context.db, "SELECT id, size FROM inbox_items WHERE link_id = ? ORDER BY created_at, id");
    query.bind(1, link.id);
    json items = json::array();
    while (query.next())
        items.push_back(json {{"id", query.text(0)}, {"company", link.company}, {"size", query.integer(1)}});
    answerJson(response, 200, json {{"items", std::move(items)}});
}

void inboxFile(ServerContext& context, const Request& request, Response& response)
{
    const std::string id = pathId(request);
    std::shared_ptr<BlobStore::Reader> reader;
    {
        // Opened under the lock, before a done request can remove the file.
        auto lock = context.db.lock();
        const Link link = requireLink(context, request);
        Statement query(context.db, "SELECT blob_file FROM inbox_items WHERE id = ? AND link_id = ?");
        // Matching on the link as well makes another link's item look exactly like one that does
        // not exist.
        query.bind(1, id).bind(2, link.id);
        if (!query.next())
            throw HttpError {404, messages::notFound};
        reader = context.blobs.open(query.text(0));
    }
    // The row was there but its file could not be opened. This check and the answer come after the
    // block, so the lock is not held for them.
    if (!reader)
        throw HttpError {404, messages::notFound};
    answerFile(response, std::move(reader));
}

void inboxDone(ServerContext& context, const Request& request, Response& response)
{
    const std::string id = pathId(request);
    // Declared outside the block so that the name outlives the lock and the transaction. The file
    // is removed only after the commit: removed earlier, a failed commit would leave a row
    // pointing at nothing.
    std::string file;
    {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        const Link link = requireLink(context, request);
        Statement query(context.db, "DELETE FROM inbox_items WHERE id = ? AND link_id = ? RETURNING blob_file");
        query.bind(1, id).bind(2, link.id);
        if (!query.next())
            throw HttpError {404, messages::notFound};
        file = query.text(0);
        query.run();
        transaction.commit();
    }
    removeReplacedBlobs(context, {file});
    answerJson(response, 200, json::object());
}

void leave(ServerContext& context, const Request& request, Response& response)
{
    const std::string id = pathId(request);
    std::vector<std::string> files;
    {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        const Link link = requireLink(context, request);
        // The token decides which link is meant, and the path must name that same link; any other
        // id gets a 404 and nothing is deleted.
        if (link.id != id)
            throw HttpError {404, messages::notFound};
        Statement query(context.db, "DELETE FROM inbox_items WHERE link_id = ? RETURNING blob_file");
        query.bind(1, link.id);
        // Each deleted item hands back its file name. An empty inbox yields none, and the link is
        // still removed.
        while (query.next())
            files.push_back(query.text(0));
        Statement(context.db, "DELETE FROM links WHERE id = ?").bind(1, link.id).run();
        transaction.commit();
    }
    removeReplacedBlobs(context, {files.begin(), files.end()});
    answerJson(response, 200, json::object());
}

} // namespace

void addEmployerRoutes(Router& http, ServerContext& context)
{
    // The first two routes need no credential because the caller has no inbox token until join
    // hands one out; the invitation token is checked in their handlers instead.
    http.route("GET", "/api/v1/employer/invite", Credential::None, guarded(context, invitation));
    http.route("POST", "/api/v1/employer/join", Credential::None, guarded(context, join));
    http.route("DELETE", "/api/v1/employer/*", Credential::Inbox, guarded(context, leave));
    http.route("GET", "/api/v1/inbox", Credential::Inbox, guarded(context, listInbox));
    http.route("GET", "/api/v1/inbox/*", Credential::Inbox, guarded(context, inboxFile));
    http.route("DELETE", "/api/v1/inbox/*", Credential::Inbox, guarded(context, inboxDone));
}

} // namespace kestrovalen::server
