#include "server/ServerContext.h"

namespace kestrovalen::server {

namespace {

constexpr int64_t maxLifetimeHours = 365 * 24;
constexpr int64_t hourMs = 3600 * 1000;

constexpr char shareColumns[] = "id, size, created_at, expires_at, max_views, views, revoked_at";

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

json findShare(ServerContext& context, const std::string& id)
{
    Statement query(context.db, std::string("SELECT ") + shareColumns + " FROM shares WHERE id = ?");
    query.bind(1, id);
    if (!query.next())
        throw HttpError {404, messages::notFound};
    return shareJson(context, query);
}

void createShare(ServerContext& context, const httplib::Request& request, httplib::Response& response)
{
    const int64_t hours = integerHeader(request, "X-Kestrovalen-Expires-Hours");
    const int64_t maxViews = integerHeader(request, "X-Kestrovalen-Max-Views");
    if (hours <= 0 || maxViews < 0)
        throw HttpError {400, "Ungültige Laufzeit oder Abrufgrenze."};
    if (request.body.empty())
        throw HttpError {400, messages::badRequest};
    {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        (void)requireSession(context, request);
        transaction.commit();
    }
    const BlobStore::Stored stored = context.blobs.write(request.body);
    json answer;
    try {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        const Session session = requireSession(context, request);
        if (usedBytes(context, session.accountId) + stored.size > context.options.quotaBytes)
            throw HttpError {507, messages::quota};
        const std::string id = newId();
        const int64_t now = nowMs();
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

void listShares(ServerContext& context, const httplib::Request& request, httplib::Response& response)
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

void revokeShare(ServerContext& context, const httplib::Request& request, httplib::Response& response)
{
    const std::string id = pathId(request);
    std::optional<std::string> file;
    {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        const Session session = requireSession(context, request);
        {
            Statement query(context.db, "SELECT blob_file FROM shares WHERE id = ? AND account_id = ?");
            query.bind(1, id).bind(2, session.accountId);
            if (!query.next())
                throw HttpError {404, messages::notFound};
            file = query.optionalText(0);
        }
        Statement(context.db, "UPDATE shares SET revoked_at = COALESCE(revoked_at, ?), blob_file = NULL WHERE id = ?")
            .bind(1, nowMs())
            .bind(2, id)
            .run();
        transaction.commit();
    }
    if (file)
        context.blobs.remove(*file);
    answerJson(response, 200, json::object());
}

// The recipient's download: anyone with the link, while the link is live;
// every GET counts as a view. A HEAD (a link preview, a mail scanner) only
// learns whether the link is live.
void fetchShare(ServerContext& context, const httplib::Request& request, httplib::Response& response)
{
    const std::string id = pathId(request);
    std::shared_ptr<BlobStore::Reader> reader;
    {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        Statement query(context.db, "SELECT blob_file FROM shares WHERE id = ?");
        query.bind(1, id);
        if (!query.next())
            throw HttpError {404, messages::notFound};
        const auto file = query.optionalText(0);
        const int64_t now = nowMs();
        const std::string live = "id = ? AND blob_file IS NOT NULL AND revoked_at IS NULL AND expires_at > ? AND "
                                 "(max_views = 0 OR views < max_views)";
        bool stillLive = false;
        if (request.method == "HEAD") {
            Statement check(context.db, "SELECT 1 FROM shares WHERE " + live);
            stillLive = check.bind(1, id).bind(2, now).next();
        } else {
            Statement(context.db, "UPDATE shares SET views = views + 1 WHERE " + live).bind(1, id).bind(2, now).run();
            stillLive = context.db.changes() > 0;
        }
        if (!stillLive || !file)
            throw HttpError {410, "Dieser Link ist abgelaufen oder wurde zurückgezogen."};
        reader = context.blobs.open(*file);
        if (!reader)
            throw HttpError {410, "Dieser Link ist abgelaufen oder wurde zurückgezogen."};
        transaction.commit();
    }
    response.set_header("Cache-Control", "no-store");
    response.set_header("Referrer-Policy", "no-referrer");
    answerFile(response, reader);
}

} // namespace

void addShareRoutes(httplib::Server& http, ServerContext& context)
{
    http.Post("/api/v1/shares", guarded(context, createShare));
    http.Get("/api/v1/shares", guarded(context, listShares));
    http.Delete(R"(/api/v1/shares/([^/]+))", guarded(context, revokeShare));
    http.Get(R"(/s/([^/]+))", guarded(context, fetchShare));
}

} // namespace kestrovalen::server
