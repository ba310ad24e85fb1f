/*
 * Lets a signed-in account put an uploaded bundle behind a link, list its links and revoke them,
 * and lets whoever has the link fetch the bundle. The shares table holds the limits and the name
 * of the stored file, and the blob store holds the bytes. A row outlives its file: revoking clears
 * blob_file but keeps the record for the owner's list. The recipient first gets a static page, and
 * only the separate bundle address reads the database and counts views.
 */
#include "server/ServerContext.h"
#include "server/SharePageFiles.h"

#include "kit/core/UuidText.h"
#include "kit/crypto/ProtocolLabels.h"

#include <string_view>

namespace kestrovalen::server {

namespace {

// A longer lifetime is lowered to 8760 hours, not refused.
constexpr int64_t maxLifetimeHours = 365 * 24;
constexpr int64_t hourMs = 3600 * 1000;

// isLive and shareJson read these columns by position, 0 for id up to 6 for revoked_at, so a
// change of order must be made there too.
constexpr char shareColumns[] = "id, size, created_at, expires_at, max_views, views, revoked_at";

// Expects a row of shareColumns. A max_views of 0 means no limit; with 3, a share is live at 2
// views and over at 3. At the very millisecond of expires_at it is already over, as in
// fetchBundle.
bool isLive(const Statement& row, int64_t now)
{
    const int64_t maxViews = row.integer(4);
    return !row.optionalInteger(6) && row.integer(3) > now && (maxViews == 0 || row.integer(5) < maxViews);
}

json shareJson(ServerContext& context, const Statement& row)
{
    json share = {{"id", row.text(0)},
                  {"size", row.integer(1)},
                  {"createdAt", rfc3339(row.integer(2))},
                  {"expiresAt", rfc3339(row.integer(3))}};
    if (row.integer(4) > 0)
        share["maxViews"] = row.integer(4);
    share["views"] = row.integer(5);
    if (const auto revoked = row.optionalInteger(6))
        share["revokedAt"] = rfc3339(*revoked);
    share["live"] = isLive(row, nowMs());
    share["url"] = context.publicUrl + "/s/" + row.text(0);
    return share;
}

// Looks for the id alone, without asking whose share it is, so the caller must know that the id
// belongs to the session's account.
json findShare(ServerContext& context, const std::string& id)
{
    Statement query(context.db, std::string("SELECT ") + shareColumns + " FROM shares WHERE id = ?");
    query.bind(1, id);
    if (!query.next())
        throw HttpError {404, messages::notFound};
    return shareJson(context, query);
}

void createShare(ServerContext& context, const Request& request, Response& response)
{
    // Both headers must be present, as integerHeader throws 400 otherwise. Zero hours are refused,
    // while zero views pass and set no limit.
    const int64_t hours = integerHeader(request, "X-Kestrovalen-Expires-Hours");
    const int64_t maxViews = integerHeader(request, "X-Kestrovalen-Max-Views");
    if (hours <= 0 || maxViews < 0)
        throw HttpError {400, "Ungültige Laufzeit oder Abrufgrenze."};
    if (request.bodySize() == 0)
        throw HttpError {400, messages::badRequest};
    {
        // A first look at the session, before the body is made a lasting blob. The lock is
        // released again so that the file work below does not hold up the database.
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        (void)requireSession(context, request);
        transaction.commit();
    }
    const BlobStore::Stored stored = storeBody(context, request);
    json answer;
    // Until the row is committed nothing refers to the new blob, so any failure in here has to
    // remove it.
    try {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        // Checked again, since the session may have ended while the lock was free. The room is
        // checked under the same lock as the insert.
        const Session session = requireSession(context, request);
        requireRoom(context, request, session.accountId, stored.size);
        const std::string id = newId();
        const int64_t now = nowMs();
        // The hours are cut before they are multiplied, which keeps a huge header value from
        // overflowing: at most 8760 * 3600000 = 31536000000 ms are added.
        Statement(context.db,
                  "INSERT INTO shares (id, account_id, blob_file, size, created_at, expires_at, max_views, views) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, 0)")
            .bind(1, id)
            .bind(2, session.accountId)
            .bind(3, stored.name)
            .bind(4, stored.size)
            .bind(5, now)
            .bind(6, now + std::min(hours, maxLifetimeHours) * hourMs)
            .bind(7, maxViews)
            .run();
        answer = findShare(context, id);
        transaction.commit();
    } catch (...) {
        context.blobs.remove(stored.name);
        throw;
    }
    answerJson(response, 201, answer);
}

void listShares(ServerContext& context, const Request& request, Response& response)
{
    auto lock = context.db.lock();
    Database::Transaction transaction(context.db);
    const Session session = requireSession(context, request);
    Statement query(context.db, std::string("SELECT ") + shareColumns
                                    + " FROM shares WHERE account_id = ? ORDER BY created_at DESC, id");
    query.bind(1, session.accountId);
    json list = json::array();
    while (query.next())
        list.push_back(shareJson(context, query));
    transaction.commit();
    answerJson(response, 200, json {{"shares", std::move(list)}});
}

void revokeShare(ServerContext& context, const Request& request, Response& response)
{
    const std::string id = pathId(request);
    std::optional<std::string> file;
    {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        const Session session = requireSession(context, request);
        {
            // Another account's share gives the same 404 as one that does not exist.
            Statement query(context.db, "SELECT blob_file FROM shares WHERE id = ? AND account_id = ?");
            query.bind(1, id).bind(2, session.accountId);
            if (!query.next())
                throw HttpError {404, messages::notFound};
            file = query.optionalText(0);
        }
        // COALESCE keeps the first revocation time when the owner revokes again. The file is then
        // already empty, and the answer is still 200.
        Statement(context.db, "UPDATE shares SET revoked_at = COALESCE(revoked_at, ?), blob_file = NULL WHERE id = ?")
            .bind(1, nowMs())
            .bind(2, id)
            .run();
        transaction.commit();
    }
    // The file goes only after the commit has been flushed; removed earlier, it could be missing
    // while the row still names it.
    removeReplacedBlobs(context, {file});
    answerJson(response, 200, json::object());
}

constexpr char unknownLink[] = "Diesen Link gibt es nicht. Bitte prüfe, ob er vollständig ist.";
constexpr char goneLink[] = "Dieser Link ist abgelaufen oder wurde zurückgezogen.";
constexpr char usedUpLink[] = "Dieser Link wurde bereits so oft aufgerufen, wie erlaubt, und gilt nicht mehr.";

// The page's own files only; the documents it opens become blob: addresses,
// and nothing leaves for another origin.
constexpr char pagePolicy[] = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                              "img-src blob:; object-src blob:; base-uri 'none'; form-action 'none'; "
                              "frame-ancestors 'none'; require-trusted-types-for 'script'";

// Every answer at a share address: not cached, and the address not passed
// on as a referrer (no answer of the server is ever sniffed).
void recipientHeaders(Response& response)
{
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Referrer-Policy", "no-referrer");
}

void answerPageFile(Response& response, std::string_view content, const char* type)
{
    recipientHeaders(response);
    response.setHeader("Content-Security-Policy", pagePolicy);
    response.setHeader("X-Frame-Options", "DENY");
    response.setContent(std::string(content), type);
}

// The page's script with the share envelope's associated data, taken from
// the labels that the application seals with.
const std::string& pageScript()
{
    // Built on the first request and only read afterwards; C++ makes the initialisation of a local
    // static safe between threads.
    static const std::string script = [] {
        std::string text(sharePage::share_js);
        const std::string placeholder = "@SHARE_CONTEXT@";
        const std::string context = std::string(labels::protocol) + '|' + labels::shareContext;
        // share.js must contain the placeholder: otherwise find gives npos and replace throws.
        // Only its first occurrence is filled in.
        text.replace(text.find(placeholder), placeholder.size(), context);
        return text;
    }();
    return script;
}

// The recipient's download, fetched by the share page once the recipient
// asks for the documents: anyone with the link, while the link is live.
// Each GET is a view; HEAD only tells whether the link still works.
void fetchBundle(ServerContext& context, const Request& request, Response& response)
{
    recipientHeaders(response);
    const auto uuid = parseUuid(QString::fromStdString(request.matches[1]));
    if (!uuid)
        throw HttpError {404, unknownLink};
    // Ids are stored in lower case, so a link typed in capitals finds the same row.
    const std::string id = lowerUuid(*uuid).toStdString();
    std::shared_ptr<BlobStore::Reader> reader;
    {
        // One lock spans the check and the count, so two requests for the last view cannot both
        // pass.
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        Statement query(context.db,
                        "SELECT blob_file, revoked_at, expires_at, max_views, views FROM shares WHERE id = ?");
        query.bind(1, id);
        if (!query.next())
            throw HttpError {404, unknownLink};
        const int64_t maxViews = query.integer(3);
        if (query.optionalInteger(1) || query.integer(2) <= nowMs())
            throw HttpError {410, goneLink};
        // Stands before the look at the file, because housekeeping clears blob_file of a used-up
        // share, and the recipient should still read the right reason.
        if (maxViews > 0 && query.integer(4) >= maxViews)
            throw HttpError {410, usedUpLink};
        const auto file = query.optionalText(0);
        if (file)
            reader = context.blobs.open(*file);
        // A file that cannot be opened ends here, before the view is counted.
        if (!reader)
            throw HttpError {410, goneLink};
        if (request.method != "HEAD")
            Statement(context.db, "UPDATE shares SET views = views + 1 WHERE id = ?").bind(1, id).run();
        transaction.commit();
    }
    answerFile(response, reader);
}

} // namespace

void addShareRoutes(Router& http, ServerContext& context)
{
    // SyncServer attaches the upload's size limit to this exact method and pattern, and its
    // constructor throws when they do not match a route.
    http.route("POST", "/api/v1/shares", Credential::Session, guarded(context, createShare));
    http.route("GET", "/api/v1/shares", Credential::Session, guarded(context, listShares));
    http.route("DELETE", "/api/v1/shares/*", Credential::Session, guarded(context, revokeShare));
    // The link's own address is a page that fetches nothing by itself, so
    // that a preview or a scanner that follows the link spends no view.
    http.route("GET", "/s/share.js", Credential::None, [](const Request&, Response& response) {
        answerPageFile(response, pageScript(), "text/javascript; charset=utf-8");
    });
    http.route("GET", "/s/share.css", Credential::None, [](const Request&, Response& response) {
        answerPageFile(response, sharePage::share_css, "text/css; charset=utf-8");
    });
    http.route("GET", "/s/*/bundle", Credential::None, guarded(context, fetchBundle));
    // Answers with the same page whatever id the address carries; a dead link shows only when the
    // bundle is asked for.
    http.route("GET", "/s/*", Credential::None, [](const Request&, Response& response) {
        answerPageFile(response, sharePage::index_html, "text/html; charset=utf-8");
    });
}

} // namespace kestrovalen::server
