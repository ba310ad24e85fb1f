#include "server/SyncServer.h"

#include "server/ChangeWatch.h"
#include "server/Email.h"
#include "server/HttpEngine.h"
#include "server/ServerContext.h"

#include "kit/core/Base64.h"
#include "kit/core/Url.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/crypto/Sha256.h"

#include <QDir>
#include <QUuid>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <limits>
#include <thread>

namespace kestrovalen::server {

namespace {

constexpr int64_t minuteMs = 60 * 1000;
constexpr int64_t availabilityWindowMs = int64_t(30) * 24 * 60 * minuteMs;
// A full quota frees up when the user deletes, not in a second.
constexpr int quotaRetrySeconds = 3600;
// An upload that waits for another of its account to be done tries again in
// turns that let a client's eight tries span its half minute.
constexpr int creditRetrySeconds = 3;

std::mutex logMutex;

// No request of the API nests more than a few levels or carries more than a
// few dozen values; a body beyond either is refused before it is parsed, so
// that no later copy or walk of the value recurses once per level of an
// attacker's choosing, and parsing costs no more than the bytes.
constexpr int jsonDepthLimit = 32;
constexpr size_t jsonWidthLimit = 256;

bool tooComplex(std::string_view text)
{
    int depth = 0;
    bool inString = false;
    // Separators counted across the whole document: a million one-member
    // objects are as wide as one object of a million members.
    size_t separators = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > jsonDepthLimit || ++separators > jsonWidthLimit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ',') {
            if (++separators > jsonWidthLimit)
                return true;
        }
    }
    return false;
}

bool isLoopback(const QString& host)
{
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") || host == QLatin1String("localhost");
}

QString bracketed(const QString& host)
{
    return host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
}

std::optional<uint64_t> declaredLength(const Request& request)
{
    if (!request.hasHeader("Content-Length"))
        return 0;
    const std::string declared = request.header("Content-Length");
    char* end = nullptr;
    errno = 0;
    const unsigned long long length = std::strtoull(declared.c_str(), &end, 10);
    if (declared.empty() || *end != '\0' || errno == ERANGE || declared[0] == '-')
        return std::nullopt;
    return length;
}

// What can be decided from the head alone, before any body is read.
bool screen(ServerContext& context, const Request& request, Response& response)
{
    // New accounts cost the server storage; one address may create only so
    // many. Challenges are paced by the engine instead.
    if (request.method == "POST" && request.path == "/api/v1/accounts") {
        if (const int64_t wait = context.registrationRequests.take(request.remoteAddr, nowMs())) {
            answerError(response, 429, messages::tooManyRequests);
            response.setHeader("Retry-After", std::to_string(wait));
            return false;
        }
    }
    // Compressed bodies could expand far beyond the declared length.
    if (request.hasHeader("Content-Encoding")) {
        answerError(response, 415, messages::encoding);
        return false;
    }
    if (request.hasHeader("Transfer-Encoding")) {
        answerError(response, 411, messages::lengthRequired);
        return false;
    }
    if (!declaredLength(request)) {
        answerError(response, 400, messages::badRequest);
        return false;
    }
    return true;
}

// An upload reserves its length against its account's quota before its body
// is read: uploads running at once cannot together pass it. 507 when it does
// not fit. Caller holds the lock.
void reserveUpload(ServerContext& context, const Request& request, const std::string& accountId)
{
    int64_t replaced = 0;
    if (request.method == "PUT" && request.matches.size() == 2
        && request.path == "/api/v1/items/" + request.matches[1] + "/blob")
        replaced = bytesAnUploadReplaces(context, accountId, pathId(request));
    else if (request.method != "POST" || request.path != "/api/v1/shares")
        return;
    const int64_t length = int64_t(std::min<uint64_t>(declaredLength(request).value_or(0), uint64_t(std::numeric_limits<int64_t>::max())));
    // Too large for any account: the route's limit refuses it with 413.
    if (length > context.options.maxFileBytes)
        return;
    const int64_t room = context.options.quotaBytes - usedBytes(context, accountId);
    auto reserved = context.reservations.reserve(accountId, length, room, replaced);
    // Waiting for another upload that counts on what it replaces is no lack
    // of room: it fits once that one is done, and the client tries again.
    if (!reserved.held && reserved.waitsForCredit)
        throw HttpError {503, messages::busy, creditRetrySeconds};
    // Past what is stored, trying again helps only after deleting; past
    // what uploads under way reserved, once they are done.
    if (!reserved.held)
        throw HttpError {507, messages::quota, length - replaced > room ? quotaRetrySeconds : 1};
    request.held = std::move(reserved.held);
}

// A body costs memory or disk and time while it arrives: a route that needs
// a credential has it checked before the body is read. `holder` names whom
// the body is counted against besides its address: the account, the user or
// the employer's link.
bool admit(ServerContext& context, const Request& request, Credential credential, Response& response, std::string& holder)
{
    try {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        const bool session = credential == Credential::Session
            || (credential == Credential::SessionOrUser && request.hasHeader("Authorization"));
        if (session) {
            const std::string accountId = requireSession(context, request).accountId;
            holder = "account " + accountId;
            reserveUpload(context, request, accountId);
        } else if (credential == Credential::Inbox) {
            holder = "link " + requireLink(context, request).id;
        } else if (credential != Credential::None) {
            holder = "user " + requireUser(context, request).id;
        }
        transaction.commit();
        lock.unlock();
        context.db.flushCommits();
    } catch (const HttpError& error) {
        answerError(response, error);
        return false;
    }
    return true;
}

// The message of an answer that has none of its own; every 429, 503 and 507
// says when to try again, which clients wait for.
void fillError(const Request&, Response& response)
{
    if ((response.status == 429 || response.status == 503 || response.status == 507) && response.header("Retry-After").empty())
        response.setHeader("Retry-After", response.status == 507 ? std::to_string(quotaRetrySeconds) : "1");
    if (response.status < 400 || !response.body.empty() || response.file)
        return;
    switch (response.status) {
    case 404: answerError(response, 404, messages::notFound); break;
    case 408: answerError(response, 408, messages::requestTimeout); break;
    case 411: answerError(response, 411, messages::lengthRequired); break;
    case 413: answerError(response, 413, messages::tooLarge); break;
    case 414: answerError(response, 414, messages::addressTooLong); break;
    case 416: break;
    case 429: answerError(response, 429, messages::tooManyRequests); break;
    case 500: answerError(response, 500, messages::internal); break;
    case 503: answerError(response, 503, messages::busy); break;
    default: answerError(response, response.status, messages::badRequest); break;
    }
}

// The description as of `now`, read under the database's lock; it stays
// true until `validUntil` unless the database changes.
json serverInfo(ServerContext& context, int64_t now, int64_t* validUntil)
{
    int64_t accounts = 0;
    int64_t documents = 0;
    int64_t used = 0;
    int64_t onlineSince = context.startedAt;
    int64_t minutesUp = 0;
    {
        Statement query(context.db, "SELECT COUNT(*) FROM accounts");
        if (query.next())
            accounts = query.integer(0);
    }
    {
        Statement query(context.db,
                        "SELECT COUNT(*), COALESCE(SUM(blob_size + COALESCE(meta_size, 0)), 0) FROM items WHERE deleted = 0");
        if (query.next()) {
            documents = query.integer(0);
            used = query.integer(1);
        }
    }
    {
        Statement query(context.db, "SELECT COALESCE(SUM(size), 0) FROM shares WHERE blob_file IS NOT NULL");
        if (query.next())
            used += query.integer(0);
    }
    {
        Statement query(context.db, "SELECT value FROM settings WHERE key = 'onlineSince'");
        if (query.next())
            onlineSince = std::stoll(query.text(0));
    }
    const int64_t windowStart = std::max(onlineSince, now - availabilityWindowMs);
    // The availability moves on with each minute since the server first
    // came online, and with each minute of the clock while the window
    // slides; a clock behind that first start keeps nothing.
    *validUntil = now < onlineSince ? now
                                    : std::min(onlineSince + ((now - onlineSince) / minuteMs + 1) * minuteMs,
                                               (now / minuteMs + 1) * minuteMs);
    {
        Statement query(context.db, "SELECT COUNT(*) FROM heartbeats WHERE minute >= ?");
        query.bind(1, windowStart / minuteMs);
        if (query.next())
            minutesUp = query.integer(0);
    }
    const int64_t minutesTotal = std::max<int64_t>(1, (now - windowStart) / minuteMs + 1);
    const double availability = std::clamp(double(minutesUp) / double(minutesTotal), 0.0, 1.0);

    int64_t users = 0;
    {
        Statement query(context.db, "SELECT COUNT(*) FROM users");
        if (query.next())
            users = query.integer(0);
    }
    json info = {
        {"product", "kestrovalen"},
        {"name", context.options.name.toStdString()},
        {"version", "0.1"},
        {"apiVersion", 1},
        {"publicUrl", context.publicUrl},
        {"registration", context.options.registration.toStdString()},
        {"quotaBytes", context.options.quotaBytes},
        {"maxFileBytes", context.options.maxFileBytes},
        {"stats",
         {{"accounts", accounts},
          {"documents", documents},
          {"usedBytes", used},
          {"onlineSince", rfc3339(onlineSince)},
          {"availability", availability}}},
        {"accounts", users > 0},
    };
    return info;
}

// The server's description, kept while nothing in the database changed and
// the minute of its availability has not turned: every client asks for it
// first, and it is then answered without a worker or the database.
class InfoCache {
public:
    explicit InfoCache(const QString& dataDir)
        : m_watch(dataDir)
    {
    }

    // The kept answer, when it is still true.
    bool answer(Response& response)
    {
        const auto changes = m_watch.changes();
        if (!changes)
            return false;
        std::string body;
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            const int64_t now = nowMs();
            if (m_body.empty() || m_changes != *changes || now < m_readAt || now >= m_validUntil)
                return false;
            body = m_body;
        }
        response.status = 200;
        response.setContent(std::move(body), "application/json");
        return true;
    }

    // Reads the description and keeps it when nothing changed meanwhile.
    void read(ServerContext& context, Response& response)
    {
        const auto before = m_watch.changes();
        const int64_t now = nowMs();
        int64_t validUntil = 0;
        json info;
        {
            auto lock = context.db.lock();
            // Taking the write lock waits for a writer elsewhere that is
            // still committing: every change counted before is then read.
            Database::Transaction transaction(context.db);
            info = serverInfo(context, now, &validUntil);
            transaction.commit();
        }
        answerJson(response, 200, info);
        if (!before || m_watch.changes() != before)
            return;
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_body = response.body;
        m_changes = *before;
        m_readAt = now;
        m_validUntil = validUntil;
    }

private:
    ChangeWatch m_watch;
    std::mutex m_mutex;
    std::string m_body;
    uint64_t m_changes = 0;
    int64_t m_readAt = 0;
    int64_t m_validUntil = 0;
};

// Drops the replaced files that waited longer than the server's bound for the
// description that would take them, and gives their bytes back. Only the
// upload's answer can lead a description to such a file; a device that lost
// it uploads the file again when it tries once more.
void dropStaleWaitingFiles(ServerContext& context)
{
    const int64_t bound = int64_t(context.options.pendingFileHours) * 3600 * 1000;
    std::vector<std::string> stale;
    {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        const int64_t before = nowMs() - bound;
        {
            Statement query(context.db,
                            "SELECT pending_blob_file FROM items WHERE pending_blob_file IS NOT NULL AND pending_at <= ?");
            query.bind(1, before);
            while (query.next())
                stale.push_back(query.text(0));
        }
        Statement(context.db,
                  "UPDATE items SET pending_blob_file = NULL, pending_blob_size = 0, pending_blob_hash = NULL, "
                  "pending_revision = 0, pending_base = 0, pending_at = 0 "
                  "WHERE pending_blob_file IS NOT NULL AND pending_at <= ?")
            .bind(1, before)
            .run();
        transaction.commit();
    }
    removeReplacedBlobs(context, {stale.begin(), stale.end()});
}

// Drops what has run out and records that the server is up this minute.
void housekeeping(ServerContext& context)
{
    context.registrationRequests.prune(nowMs());
    context.passwordSignIns.prune(nowMs());
    std::vector<std::string> orphaned;
    {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        const int64_t now = nowMs();
        for (const char* sql : {
                 "DELETE FROM challenges WHERE expires_at <= ?",
                 "DELETE FROM sessions WHERE expires_at <= ?",
                 "DELETE FROM user_tokens WHERE expires_at <= ?",
                 "DELETE FROM connect_codes WHERE expires_at <= ?",
                 "DELETE FROM known_browsers WHERE expires_at <= ?",
                 "DELETE FROM registration_invites WHERE expires_at <= ?",
                 "DELETE FROM pairings WHERE expires_at <= ?",
                 "DELETE FROM invitations WHERE expires_at <= ?",
             }) {
            Statement(context.db, sql).bind(1, now).run();
        }
        // A share that can no longer be fetched keeps its record for the
        // owner's list but gives its storage back.
        {
            Statement query(context.db,
                            "SELECT blob_file FROM shares WHERE blob_file IS NOT NULL AND "
                            "(revoked_at IS NOT NULL OR expires_at <= ? OR (max_views > 0 AND views >= max_views))");
            query.bind(1, now);
            while (query.next())
                orphaned.push_back(query.text(0));
        }
        Statement(context.db,
                  "UPDATE shares SET blob_file = NULL WHERE blob_file IS NOT NULL AND "
                  "(revoked_at IS NOT NULL OR expires_at <= ? OR (max_views > 0 AND views >= max_views))")
            .bind(1, now)
            .run();
        Statement(context.db, "INSERT OR IGNORE INTO heartbeats (minute) VALUES (?)").bind(1, now / minuteMs).run();
        Statement(context.db, "DELETE FROM heartbeats WHERE minute < ?").bind(1, (now - availabilityWindowMs) / minuteMs).run();
        transaction.commit();
    }
    removeReplacedBlobs(context, {orphaned.begin(), orphaned.end()});
    dropStaleWaitingFiles(context);
}

std::set<std::string> referencedBlobs(ServerContext& context)
{
    std::set<std::string> names;
    auto lock = context.db.lock();
    for (const char* sql : {"SELECT blob_file FROM items WHERE blob_file IS NOT NULL",
                            "SELECT pending_blob_file FROM items WHERE pending_blob_file IS NOT NULL",
                            "SELECT blob_file FROM inbox_items",
                            "SELECT blob_file FROM shares WHERE blob_file IS NOT NULL"}) {
        Statement query(context.db, sql);
        while (query.next())
            names.insert(query.text(0));
    }
    return names;
}

} // namespace

// Helpers shared by the route files.

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string rfc3339(int64_t ms)
{
    const time_t seconds = time_t(ms / 1000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string newToken()
{
    return Base64URL::encode(secureRandomBytes(32)).toStdString();
}

std::string hashToken(const std::string& token)
{
    return Sha256::hex(QByteArrayView(token.data(), qsizetype(token.size()))).toStdString();
}

std::string newId()
{
    QByteArray bytes = secureRandomBytes(16);
    bytes[6] = char((bytes[6] & 0x0f) | 0x40);
    bytes[8] = char((bytes[8] & 0x3f) | 0x80);
    return lowerUuid(QUuid::fromRfc4122(bytes)).toStdString();
}

void answerJson(Response& response, int status, const json& body)
{
    response.status = status;
    response.setContent(body.dump(), "application/json");
}

void answerError(Response& response, int status, const std::string& message)
{
    answerJson(response, status, json {{"message", message}});
}

void answerError(Response& response, const HttpError& error)
{
    json body = error.details;
    body["message"] = error.message;
    answerJson(response, error.status, body);
    if (error.retryAfter > 0)
        response.setHeader("Retry-After", std::to_string(error.retryAfter));
}

void answerFile(Response& response, std::shared_ptr<BlobStore::Reader> reader, bool mayBeRanged)
{
    response.status = 200;
    response.setFile(std::move(reader), "application/octet-stream", mayBeRanged);
}

std::string bodySha256(const Request& request)
{
    if (request.upload)
        return request.upload->sha256();
    return Sha256::hex(QByteArrayView(request.body.data(), qsizetype(request.body.size()))).toStdString();
}

BlobStore::Stored storeBody(ServerContext& context, const Request& request)
{
    if (request.upload)
        return request.upload->keep();
    return context.blobs.write(request.body);
}

json parseJsonBody(const Request& request)
{
    if (tooComplex(request.body))
        throw HttpError {400, messages::badJson};
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        throw HttpError {400, messages::badJson};
    return body;
}

std::optional<std::string> optionalStringField(const json& body, const char* key, size_t maxLength)
{
    const auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string() || it->get_ref<const std::string&>().size() > maxLength)
        throw HttpError {400, messages::badRequest};
    return it->get<std::string>();
}

std::string stringField(const json& body, const char* key, size_t maxLength)
{
    auto value = optionalStringField(body, key, maxLength);
    if (!value)
        throw HttpError {400, messages::badRequest};
    return *value;
}

std::string keyField(const json& body, const char* key, int bytes, size_t maxLength)
{
    std::string text = stringField(body, key, maxLength);
    const auto decoded = Base64URL::decode(QString::fromStdString(text));
    if (!decoded || (bytes > 0 && decoded->size() != bytes) || decoded->isEmpty())
        throw HttpError {400, messages::badRequest};
    return text;
}

std::string pathId(const Request& request, int index)
{
    const std::string text = index < int(request.matches.size()) ? std::string(request.matches[index]) : std::string();
    const auto id = parseUuid(QString::fromStdString(text));
    if (!id)
        throw HttpError {400, messages::badId};
    return lowerUuid(*id).toStdString();
}

int64_t integerHeader(const Request& request, const char* name)
{
    if (!request.hasHeader(name))
        throw HttpError {400, messages::badRequest};
    bool ok = false;
    const qlonglong value = QString::fromStdString(request.header(name)).toLongLong(&ok);
    if (!ok)
        throw HttpError {400, messages::badRequest};
    return value;
}

Session requireSession(ServerContext& context, const Request& request)
{
    const std::string header = request.header("Authorization");
    constexpr char prefix[] = "Bearer ";
    if (header.rfind(prefix, 0) != 0 || header.size() == sizeof prefix - 1 || header.size() > 200)
        throw HttpError {401, messages::unauthorized};
    const std::string hash = hashToken(header.substr(sizeof prefix - 1));
    const int64_t now = nowMs();
    Statement query(context.db, "SELECT id, account_id, last_used_at FROM sessions WHERE token_hash = ? AND expires_at > ?");
    query.bind(1, hash).bind(2, now);
    if (!query.next())
        throw HttpError {401, messages::unauthorized};
    Session session {query.text(0), query.text(1)};
    // Recorded at minute precision: enough for the device list, and most
    // requests then stay free of writes.
    if (now - query.integer(2) > minuteMs)
        Statement(context.db, "UPDATE sessions SET last_used_at = ? WHERE id = ?").bind(1, now).bind(2, session.id).run();
    return session;
}

std::optional<User> optionalUser(ServerContext& context, const Request& request)
{
    if (!request.hasHeader("X-Kestrovalen-User"))
        return std::nullopt;
    const std::string token = request.header("X-Kestrovalen-User");
    if (token.empty() || token.size() > 200)
        throw HttpError {401, messages::unauthorized};
    Statement query(context.db,
                    "SELECT users.id, email, name, verified, vault_id, avatar_version FROM user_tokens "
                    "JOIN users ON users.id = user_tokens.user_id WHERE token_hash = ? AND expires_at > ?");
    query.bind(1, hashToken(token)).bind(2, nowMs());
    if (!query.next())
        throw HttpError {401, messages::unauthorized};
    return User {query.text(0), query.text(1), query.text(2), query.integer(3) != 0, query.optionalText(4),
                 query.optionalText(5)};
}

User requireUser(ServerContext& context, const Request& request)
{
    auto user = optionalUser(context, request);
    if (!user)
        throw HttpError {401, messages::unauthorized};
    return *user;
}

void requireRoom(ServerContext& context, const Request& request, const std::string& accountId, int64_t adding)
{
    const auto own = std::static_pointer_cast<Reservations::Held>(request.held);
    const int64_t others = context.reservations.held(accountId) - (own ? own->bytes() : 0);
    const int64_t stored = usedBytes(context, accountId) + adding;
    if (stored + others > context.options.quotaBytes)
        throw HttpError {507, messages::quota, stored > context.options.quotaBytes ? quotaRetrySeconds : 1};
}

void removeReplacedBlobs(ServerContext& context, const std::vector<std::optional<std::string>>& names)
{
    context.db.flushCommits();
    for (const auto& name : names) {
        if (name)
            context.blobs.remove(*name);
    }
}

int64_t usedBytes(ServerContext& context, const std::string& accountId)
{
    Statement query(context.db, "SELECT used_bytes FROM accounts WHERE id = ?");
    query.bind(1, accountId);
    return query.next() ? query.integer(0) : 0;
}

int64_t nextRevision(ServerContext& context, const std::string& accountId)
{
    Statement query(context.db, "UPDATE accounts SET revision = revision + 1 WHERE id = ? RETURNING revision");
    query.bind(1, accountId);
    if (!query.next())
        throw HttpError {404, messages::notFound};
    const int64_t revision = query.integer(0);
    query.run();
    return revision;
}

Handler guarded(ServerContext& context, RouteHandler handler)
{
    return [&context, handler = std::move(handler)](const Request& request, Response& response) {
        // What the request reserved is counted as used once its changes are
        // on disk, or was not needed: it goes back before the answer.
        struct Release {
            const Request& request;
            ~Release() { request.held.reset(); }
        } release {request};
        try {
            try {
                handler(request, response);
            } catch (const HttpError&) {
                // A refusal may have spent a challenge or a code.
                context.db.flushCommits();
                throw;
            }
            // Nothing is answered before what it changed is on disk.
            context.db.flushCommits();
        } catch (const HttpError& error) {
            answerError(response, error);
        } catch (const std::exception& error) {
            logLine(std::string("error: ") + request.method + ' ' + loggedPath(request.path) + ": " + error.what());
            answerError(response, 500, messages::internal);
        }
    };
}

Handler guarded(ServerContext& context, ContextHandler handler)
{
    return guarded(context, [&context, handler](const Request& request, Response& response) {
        handler(context, request, response);
    });
}

std::string loggedPath(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7f && byte != '%') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        }
    }
    return out;
}

void logLine(const std::string& line)
{
    const std::lock_guard<std::mutex> guard(logMutex);
    std::fprintf(stderr, "%s %s\n", rfc3339(nowMs()).c_str(), line.c_str());
    std::fflush(stderr);
}

// The server

struct SyncServer::Private {
    std::unique_ptr<ServerContext> context;
    Router router;
    std::unique_ptr<InfoCache> info;
    std::unique_ptr<HttpEngine> http;
    int port = 0;
    std::thread housekeeper;
    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stopping = false;
};

SyncServer::SyncServer(const ServerOptions& options)
    : d(std::make_unique<Private>())
{
    ::umask(077);
    if (!QDir().mkpath(options.dataDir))
        throw std::runtime_error("cannot create the data folder " + options.dataDir.toStdString());
    ::chmod(options.dataDir.toLocal8Bit().constData(), 0700);
    d->context = std::make_unique<ServerContext>(options, options.dataDir + QStringLiteral("/server.sqlite"),
                                                 options.dataDir + QStringLiteral("/blobs"));
    ServerContext& context = *d->context;
    context.startedAt = nowMs();
    {
        auto lock = context.db.lock();
        Statement(context.db, "INSERT OR IGNORE INTO settings (key, value) VALUES ('onlineSince', ?)")
            .bind(1, std::to_string(context.startedAt))
            .run();
        for (const EmailTwin& twin : emailTwins(context.db))
            logLine("warning: " + describe(twin));
    }
    // Before the first request, so that no upload is refused for bytes
    // that are free.
    dropStaleWaitingFiles(context);
    context.blobs.collectGarbage(referencedBlobs(context));

    HttpEngine::Limits limits;
    limits.headTimeoutMs = options.headTimeoutSeconds * 1000;
    limits.bodyTimeoutMs = options.bodyTimeoutSeconds * 1000;
    limits.writeTimeoutMs = options.writeTimeoutSeconds * 1000;
    limits.minBodyBytesPerSecond = options.minBodyRate;
    limits.bodyRateWindowMs = options.bodyRateWindowSeconds * 1000;
    limits.maxConnections = options.maxConnections;
    limits.connectionsPerAddress = options.connectionsPerAddress;
    limits.workers = options.workers;
    limits.bodyBudgetBytes = uint64_t(options.bodyMemoryBytes);
    limits.memoryBudgetBytes = std::max(uint64_t(options.memoryBytes), limits.bodyBudgetBytes);
    for (const QString& proxy : options.trustedProxies)
        limits.trustedProxies.push_back(proxy.toStdString());
    HttpEngine::Service service;
    service.screen = [&context](const Request& request, Response& response) { return screen(context, request, response); };
    service.admit = [&context](const Request& request, Credential credential, Response& response, std::string& holder) {
        return admit(context, request, credential, response, holder);
    };
    d->info = std::make_unique<InfoCache>(options.dataDir);
    InfoCache& info = *d->info;
    service.answerAtOnce = [&info](const Request& request, Response& response) {
        return (request.method == "GET" || request.method == "HEAD") && request.path == "/api/v1/server"
            && info.answer(response);
    };
    service.router = &d->router;
    service.fallback = fillError;
    service.store = &context.blobs;
    if (!options.quiet) {
        // Method, path and status only: queries, headers and bodies carry
        // tokens and keys.
        service.log = [](const Request& request, const Response& response) {
            logLine(request.remoteAddr + ' ' + request.method + ' ' + loggedPath(request.path) + ' '
                    + std::to_string(response.status));
        };
    }
    d->http = std::make_unique<HttpEngine>(limits, std::move(service));
    HttpEngine& engine = *d->http;
    if (options.tls()
        && !engine.loadTls(options.certFile.toLocal8Bit().toStdString(), options.keyFile.toLocal8Bit().toStdString()))
        throw std::runtime_error("cannot load the TLS certificate or key");
    // A stranger behind the owner's address who keeps asking for challenges
    // must not keep the owner from getting one: they wait in turn, not
    // refused, so the owner waits behind at most one request per connection
    // that address may hold.
    engine.pace([](const Request& request) {
        return request.method == "POST" && request.path == "/api/v1/auth/challenge";
    }, options.challengeLimit);

    Router& http = d->router;
    http.route("GET", "/api/v1/server", Credential::None, guarded(context, [&context, &info](const Request&, Response& response) {
        info.read(context, response);
    }));
    addAccountRoutes(http, context);
    addItemRoutes(http, context);
    addPairingRoutes(http, context);
    addEmployerRoutes(http, context);
    addShareRoutes(http, context);
    addConnectRoutes(http, context);
    addReleaseRoutes(http, context);

    // The bodies the routes take, each within what it carries; every other
    // route takes none. Only signed-in devices send anything large.
    using Kind = BodyRule::Kind;
    constexpr uint64_t small = 4 * 1024;
    const uint64_t file = uint64_t(std::max<int64_t>(0, options.maxFileBytes));
    const struct {
        const char* method;
        const char* pattern;
        BodyRule body;
    } bodies[] = {
        {"POST", "/api/v1/accounts", {Kind::Json, 2 * small}},
        {"POST", "/api/v1/auth/challenge", {Kind::Json, small}},
        {"POST", "/api/v1/auth/session", {Kind::Json, small}},
        {"POST", "/api/v1/account/delete", {Kind::Json, 2 * small}},
        {"PUT", "/api/v1/account/departure", {Kind::Json, 2 * small}},
        {"PUT", "/api/v1/account/key", {Kind::Json, 2 * small}},
        {"POST", "/connect", {Kind::Form, 2 * small, 16}},
        {"POST", "/api/v1/connect/token", {Kind::Json, small}},
        {"POST", "/api/v1/employer/join", {Kind::Json, small}},
        {"POST", "/api/v1/pairing", {Kind::Json, small}},
        {"PUT", "/api/v1/pairing/*", {Kind::Json, 2 * sealedTextLimit}},
        {"PUT", "/api/v1/webpair/*", {Kind::Json, 2 * sealedTextLimit}},
        {"PUT", "/api/v1/items/*", {Kind::Json, jsonBodyLimit}},
        {"PUT", "/api/v1/items/*/blob", {Kind::Upload, file}},
        {"POST", "/api/v1/shares", {Kind::Upload, file}},
    };
    for (const auto& entry : bodies) {
        if (!http.takeBody(entry.method, entry.pattern, entry.body))
            throw std::logic_error(std::string("no route for the body of ") + entry.method + ' ' + entry.pattern);
    }
}

SyncServer::~SyncServer()
{
    stop();
    if (d->housekeeper.joinable())
        d->housekeeper.join();
}

bool SyncServer::bind(QString* error)
{
    const ServerOptions& options = d->context->options;
    d->port = d->http->bindTo(options.host.toStdString(), options.port);
    if (d->port <= 0) {
        *error = QStringLiteral("cannot listen on %1:%2").arg(options.host).arg(options.port);
        return false;
    }
    ServerContext& context = *d->context;
    const QString scheme = options.tls() ? QStringLiteral("https") : QStringLiteral("http");
    QString publicUrl = options.publicUrl;
    if (publicUrl.isEmpty())
        publicUrl = scheme + QStringLiteral("://") + bracketed(options.host) + QLatin1Char(':') + QString::number(d->port);
    while (publicUrl.endsWith(QLatin1Char('/')))
        publicUrl.chop(1);
    const auto url = Url::parse(publicUrl);
    if (!url || !url->host || url->host->isEmpty()) {
        *error = QStringLiteral("--public-url is not a URL");
        return false;
    }
    context.publicUrl = publicUrl.toStdString();
    context.origins = {url->kestrovalenOrigin().toStdString()};
    // A loopback listener is reached under any of the loopback names; no
    // other server can hold this port on this machine.
    if (isLoopback(options.host)) {
        for (const char* name : {"localhost", "127.0.0.1", "[::1]"})
            context.origins.insert(scheme.toStdString() + "://" + name + ':' + std::to_string(d->port));
    }
    {
        auto lock = context.db.lock();
        Statement(context.db, "INSERT OR REPLACE INTO settings (key, value) VALUES ('publicUrl', ?)")
            .bind(1, context.publicUrl)
            .run();
    }
    return true;
}

uint64_t SyncServer::bodyBytesPeak() const
{
    return d->http->bodyBytesPeak();
}

uint64_t SyncServer::bodyBytesHeld() const
{
    return d->http->bodyBytesHeld();
}

size_t SyncServer::openConnections() const
{
    return d->http->openConnections();
}

HttpEngine::Accounting SyncServer::accounting() const
{
    return d->http->accounting();
}

const Router& SyncServer::router() const
{
    return d->router;
}

int SyncServer::port() const
{
    return d->port;
}

QString SyncServer::publicUrl() const
{
    return QString::fromStdString(d->context->publicUrl);
}

void SyncServer::run()
{
    d->housekeeper = std::thread([this] {
        std::unique_lock<std::mutex> lock(d->stopMutex);
        while (!d->stopping) {
            lock.unlock();
            try {
                housekeeping(*d->context);
            } catch (const std::exception& error) {
                logLine(std::string("housekeeping failed: ") + error.what());
            }
            lock.lock();
            d->stopSignal.wait_for(lock, std::chrono::milliseconds(minuteMs),
                                   [this] { return d->stopping; });
        }
    });
    if (!d->http->serve())
        logLine("halt: stopped work that was still pending after every connection had ended");
}

void SyncServer::stop()
{
    {
        const std::lock_guard<std::mutex> guard(d->stopMutex);
        if (d->stopping)
            return;
        d->stopping = true;
    }
    d->stopSignal.notify_all();
    d->context->passwordChecks.stop();
    d->http->halt();
}

} // namespace kestrovalen::server
