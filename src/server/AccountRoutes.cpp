#include "server/ServerContext.h"

#include "kit/core/Base64.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/Ed25519.h"
#include "kit/crypto/SecretBytes.h"

#include <QtEndian>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <stdexcept>

namespace kestrovalen::server {

namespace {

constexpr int64_t challengeLifetimeMs = 5 * 60 * 1000;
constexpr size_t wrappedKeyLimit = 1024;
// A sealed word of where the account went: a server address and a time.
constexpr size_t departureLimit = 2048;

QByteArray publicKeyField(const json& body)
{
    const auto key = Base64::decode(QString::fromStdString(stringField(body, "publicKey", keyTextLimit)));
    if (!key || key->size() != 32)
        throw HttpError {400, messages::badRequest};
    return *key;
}

std::string wrappedKeyField(const json& body)
{
    const std::string text = stringField(body, "wrappedMasterKey", wrappedKeyLimit);
    if (!Base64::decode(QString::fromStdString(text)))
        throw HttpError {400, messages::badRequest};
    return text;
}

std::string accountIdField(const json& body, const char* key)
{
    const auto id = parseUuid(QString::fromStdString(stringField(body, key, 36)));
    if (!id)
        throw HttpError {400, messages::badId};
    return lowerUuid(*id).toStdString();
}

// A challenge is 32 bytes, sent as unpadded Base64URL: when it runs out
// (seconds since 1970, big-endian), 12 random bytes, and the first 16 bytes
// of an HMAC over the account id and those 16 bytes with this process's
// key. Issuing stores nothing, so no one who merely knows an account id can
// push its owner's challenge out; only spent challenges are kept, until they
// run out.
constexpr int challengeBytes = 32;
constexpr int challengeMacBytes = 16;

QByteArray challengeMac(const ServerContext& context, const std::string& accountId, QByteArrayView head)
{
    QByteArray message = QByteArray("kestrovalen-challenge|") + QByteArray::fromStdString(accountId) + '|';
    message += head;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), context.challengeKey.data(), int(SymmetricKey::size),
              reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()), mac, &length))
        throw std::runtime_error("challenge signing failed");
    return QByteArray(reinterpret_cast<const char*>(mac), challengeMacBytes);
}

std::string newChallenge(const ServerContext& context, const std::string& accountId)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(quint32((nowMs() + challengeLifetimeMs) / 1000), bytes.data());
    bytes += secureRandomBytes(challengeBytes - challengeMacBytes - 4);
    bytes += challengeMac(context, accountId, bytes);
    return Base64URL::encode(bytes).toStdString();
}

// When the challenge was issued here for the account: the time it runs out.
std::optional<int64_t> challengeExpiry(const ServerContext& context, const std::string& accountId,
                                       const std::string& challenge)
{
    const auto bytes = Base64URL::decode(QString::fromStdString(challenge));
    // Only the one text of the bytes: the spent ones are kept as text.
    if (!bytes || bytes->size() != challengeBytes || Base64URL::encode(*bytes).toStdString() != challenge)
        return std::nullopt;
    const QByteArrayView head = QByteArrayView(*bytes).first(challengeBytes - challengeMacBytes);
    const QByteArray mac = challengeMac(context, accountId, head);
    if (CRYPTO_memcmp(mac.constData(), bytes->constData() + head.size(), challengeMacBytes) != 0)
        return std::nullopt;
    return int64_t(qFromBigEndian<quint32>(bytes->constData())) * 1000;
}

// Whose key a proof was checked against.
enum class Keyholder { account, departed };

// Checks a signed challenge for the account; with departedToo, also for an
// account deleted here, by the key it had. The challenge is spent in a
// transaction of its own, so a failed proof uses it up as well: a challenge
// is good for one attempt only. Caller holds the lock.
Keyholder verifyProof(ServerContext& context, const std::string& accountId, const std::string& challenge,
                      const std::string& signatureText, bool departedToo = false)
{
    bool issued = false;
    QByteArray publicKey;
    Keyholder holder = Keyholder::account;
    const auto expiry = challengeExpiry(context, accountId, challenge);
    {
        Database::Transaction transaction(context.db);
        const int64_t now = nowMs();
        if (expiry && *expiry > now) {
            Statement(context.db, "DELETE FROM challenges WHERE expires_at <= ?").bind(1, now).run();
            Statement spend(context.db,
                            "INSERT INTO challenges (challenge, account_id, expires_at) VALUES (?, ?, ?) "
                            "ON CONFLICT DO NOTHING RETURNING 1");
            spend.bind(1, challenge).bind(2, accountId).bind(3, *expiry);
            issued = spend.next();
            spend.run();
        }
        Statement query(context.db, "SELECT public_key FROM accounts WHERE id = ?");
        query.bind(1, accountId);
        if (query.next()) {
            publicKey = query.blob(0);
        } else if (departedToo) {
            Statement departed(context.db, "SELECT public_key FROM departed_accounts WHERE id = ?");
            departed.bind(1, accountId);
            if (departed.next()) {
                publicKey = departed.blob(0);
                holder = Keyholder::departed;
            }
        }
        transaction.commit();
    }
    const auto signature = Base64::decode(QString::fromStdString(signatureText));
    if (!issued || publicKey.isEmpty() || !signature || signature->size() != 64)
        throw HttpError {401, messages::signInFailed};
    const QUuid account = *parseUuid(QString::fromStdString(accountId));
    const QString challengeText = QString::fromStdString(challenge);
    // Only origins this server answers under count, never one the client
    // names, so a proof made for another server is worthless here.
    for (const auto& origin : context.origins) {
        if (Ed25519::verify(publicKey, signInProof(QString::fromStdString(origin), account, challengeText), *signature))
            return holder;
    }
    throw HttpError {401, messages::signInFailed};
}

// Whether an account of this id was deleted here and left its key; caller
// holds the lock.
bool departedHere(ServerContext& context, const std::string& accountId)
{
    Statement query(context.db, "SELECT 1 FROM departed_accounts WHERE id = ?");
    query.bind(1, accountId);
    return query.next();
}

HttpError departedError(const std::optional<std::string>& departure)
{
    return HttpError {421, messages::departed, 0, json {{"departure", departure ? json(*departure) : json(nullptr)}}};
}

// The session of the request, in a transaction of its own. Caller holds the
// lock.
Session sessionOf(ServerContext& context, const Request& request)
{
    Database::Transaction transaction(context.db);
    const Session session = requireSession(context, request);
    transaction.commit();
    return session;
}

// The session of a request that also carries a challenge signed with its
// account's key, checked. Caller holds the lock.
Session provenSession(ServerContext& context, const Request& request, const json& body)
{
    const std::string challenge = stringField(body, "challenge", keyTextLimit);
    const std::string signature = stringField(body, "signature", keyTextLimit);
    const Session session = sessionOf(context, request);
    verifyProof(context, session.accountId, challenge, signature);
    return session;
}

// Removes everything of the account and gives back the blob files to delete
// once the transaction has committed.
std::vector<std::string> deleteAccountRows(ServerContext& context, const std::string& accountId)
{
    std::vector<std::string> files;
    for (const char* sql : {"SELECT blob_file FROM items WHERE account_id = ? AND blob_file IS NOT NULL",
                            "SELECT pending_blob_file FROM items WHERE account_id = ? AND pending_blob_file IS NOT NULL",
                            "SELECT blob_file FROM shares WHERE account_id = ? AND blob_file IS NOT NULL"}) {
        Statement query(context.db, sql);
        query.bind(1, accountId);
        while (query.next())
            files.push_back(query.text(0));
    }
    for (const char* sql : {"DELETE FROM items WHERE account_id = ?", "DELETE FROM shares WHERE account_id = ?",
                            "DELETE FROM sessions WHERE account_id = ?", "DELETE FROM challenges WHERE account_id = ?",
                            "DELETE FROM pairings WHERE account_id = ?", "DELETE FROM webkeys WHERE account_id = ?",
                            "UPDATE users SET vault_id = NULL WHERE vault_id = ?",
                            "DELETE FROM accounts WHERE id = ?"}) {
        Statement(context.db, sql).bind(1, accountId).run();
    }
    return files;
}

json sessionJson(const Statement& row, const std::string& currentId)
{
    return json {{"id", row.text(0)},
                 {"deviceName", row.text(1)},
                 {"createdAt", rfc3339(row.integer(2))},
                 {"lastUsedAt", rfc3339(row.integer(3))},
                 {"expiresAt", rfc3339(row.integer(4))},
                 {"current", row.text(0) == currentId}};
}

} // namespace

void requireStaying(ServerContext& context, const std::string& accountId)
{
    Statement query(context.db, "SELECT departure FROM accounts WHERE id = ? AND departure IS NOT NULL");
    query.bind(1, accountId);
    if (query.next())
        throw departedError(query.text(0));
}

void addAccountRoutes(Router& http, ServerContext& context)
{
    http.route("POST", "/api/v1/accounts", Credential::None, guarded(context, [&context](const Request& request, Response& response) {
        const json body = parseJsonBody(request);
        const std::string id = accountIdField(body, "id");
        const QByteArray publicKey = publicKeyField(body);
        const std::string wrapped = wrappedKeyField(body);
        const auto invite = optionalStringField(body, "invite", keyTextLimit);

        auto lock = context.db.lock();
        // An account deleted here keeps its id for its owner: its other
        // computers are told what became of it by the key and the word kept,
        // which a stranger registering the id would erase. Only a proof of
        // that key registers it again (its owner coming back).
        if (departedHere(context, id)) {
            const auto challenge = optionalStringField(body, "challenge", keyTextLimit);
            const auto signature = optionalStringField(body, "signature", keyTextLimit);
            if (!challenge || !signature || verifyProof(context, id, *challenge, *signature, true) != Keyholder::departed)
                throw HttpError {401, messages::signInFailed};
        }
        Database::Transaction transaction(context.db);
        const auto user = optionalUser(context, request);
        const QString& mode = context.options.registration;
        // Users the administrator added may always create their archive.
        if (!user) {
            if (mode == QLatin1String("closed"))
                throw HttpError {403, "Dieser Server nimmt keine neuen Konten an."};
            if (mode == QLatin1String("invite")) {
                Statement spend(context.db, "DELETE FROM registration_invites WHERE code_hash = ? AND expires_at > ? RETURNING 1");
                spend.bind(1, hashToken(invite.value_or(std::string()))).bind(2, nowMs());
                const bool valid = invite && !invite->empty() && spend.next();
                spend.run();
                if (!valid)
                    throw HttpError {403, "Dieser Server nimmt neue Konten nur mit gültiger Einladung an."};
            }
        } else if (user->vaultId) {
            throw HttpError {409, "Zu diesem Konto gehört schon ein Archiv."};
        }
        {
            Statement exists(context.db, "SELECT 1 FROM accounts WHERE id = ?");
            exists.bind(1, id);
            if (exists.next())
                throw HttpError {409, "Dieses Konto gibt es auf diesem Server schon."};
        }
        Statement(context.db, "INSERT INTO accounts (id, public_key, wrapped_master_key, revision, created_at) VALUES (?, ?, ?, 0, ?)")
            .bind(1, id)
            .bindBlob(2, publicKey)
            .bind(3, wrapped)
            .bind(4, nowMs())
            .run();
        if (user)
            Statement(context.db, "UPDATE users SET vault_id = ? WHERE id = ?").bind(1, id).bind(2, user->id).run();
        // Back after it was deleted here: it left no more.
        Statement(context.db, "DELETE FROM departed_accounts WHERE id = ?").bind(1, id).run();
        transaction.commit();
        answerJson(response, 201, json {{"id", id}});
    }));

    http.route("POST", "/api/v1/auth/challenge", Credential::None, guarded(context, [&context](const Request& request, Response& response) {
        const json body = parseJsonBody(request);
        const std::string accountId = accountIdField(body, "accountId");
        // Issued for unknown accounts too: whether an account exists shows
        // only to whoever holds its key.
        const std::string challenge = newChallenge(context, accountId);
        answerJson(response, 200, json {{"challenge", challenge}});
    }));

    http.route("POST", "/api/v1/auth/session", Credential::None, guarded(context, [&context](const Request& request, Response& response) {
        const json body = parseJsonBody(request);
        const std::string accountId = accountIdField(body, "accountId");
        const std::string challenge = stringField(body, "challenge", keyTextLimit);
        const std::string signature = stringField(body, "signature", keyTextLimit);
        const std::string deviceName = stringField(body, "deviceName", nameLimit);

        auto lock = context.db.lock();
        if (verifyProof(context, accountId, challenge, signature, true) == Keyholder::departed) {
            // Its computer proved the key: it learns what became of the account.
            Statement query(context.db, "SELECT departure FROM departed_accounts WHERE id = ?");
            query.bind(1, accountId);
            throw departedError(query.next() ? query.optionalText(0) : std::nullopt);
        }
        Database::Transaction transaction(context.db);
        const std::string token = newToken();
        const int64_t now = nowMs();
        Statement(context.db,
                  "INSERT INTO sessions (id, account_id, token_hash, device_name, created_at, last_used_at, expires_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?)")
            .bind(1, newId())
            .bind(2, accountId)
            .bind(3, hashToken(token))
            .bind(4, deviceName)
            .bind(5, now)
            .bind(6, now)
            .bind(7, now + int64_t(context.options.sessionDays) * 24 * 3600 * 1000)
            .run();
        transaction.commit();
        answerJson(response, 200, json {{"token", token}});
    }));

    http.route("DELETE", "/api/v1/auth/session", Credential::Session, guarded(context, [&context](const Request& request, Response& response) {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        const Session session = requireSession(context, request);
        Statement(context.db, "DELETE FROM sessions WHERE id = ?").bind(1, session.id).run();
        transaction.commit();
        answerJson(response, 200, json::object());
    }));

    http.route("GET", "/api/v1/account", Credential::Session, guarded(context, [&context](const Request& request, Response& response) {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        const Session session = requireSession(context, request);
        Statement query(context.db, "SELECT wrapped_master_key, revision FROM accounts WHERE id = ?");
        query.bind(1, session.accountId);
        if (!query.next())
            throw HttpError {401, messages::unauthorized};
        json info = {{"id", session.accountId},
                     {"wrappedMasterKey", query.text(0)},
                     {"usedBytes", usedBytes(context, session.accountId)},
                     {"quotaBytes", context.options.quotaBytes},
                     {"revision", query.integer(1)}};
        transaction.commit();
        answerJson(response, 200, info);
    }));

    http.route("GET", "/api/v1/account/sessions", Credential::Session, guarded(context, [&context](const Request& request, Response& response) {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        const Session session = requireSession(context, request);
        Statement query(context.db,
                        "SELECT id, device_name, created_at, last_used_at, expires_at FROM sessions "
                        "WHERE account_id = ? AND expires_at > ? ORDER BY created_at, id");
        query.bind(1, session.accountId).bind(2, nowMs());
        json list = json::array();
        while (query.next())
            list.push_back(sessionJson(query, session.id));
        transaction.commit();
        answerJson(response, 200, list);
    }));

    http.route("DELETE", "/api/v1/account/sessions/*", Credential::Session,
                guarded(context, [&context](const Request& request, Response& response) {
                    const std::string id = pathId(request);
                    auto lock = context.db.lock();
                    Database::Transaction transaction(context.db);
                    const Session session = requireSession(context, request);
                    Statement(context.db, "DELETE FROM sessions WHERE id = ? AND account_id = ?")
                        .bind(1, id)
                        .bind(2, session.accountId)
                        .run();
                    if (context.db.changes() == 0)
                        throw HttpError {404, messages::notFound};
                    transaction.commit();
                    answerJson(response, 200, json::object());
                }));

    http.route("POST", "/api/v1/account/delete", Credential::Session, guarded(context, [&context](const Request& request, Response& response) {
        const json body = parseJsonBody(request);
        const auto departure = optionalStringField(body, "departure", departureLimit);
        std::vector<std::string> files;
        {
            auto lock = context.db.lock();
            const Session session = provenSession(context, request, body);
            Database::Transaction transaction(context.db);
            // The key stays, so that the account's other computers, which
            // still come, can prove they are its own and be told.
            Statement(context.db,
                      "INSERT OR REPLACE INTO departed_accounts (id, public_key, departure, departed_at) "
                      "SELECT id, public_key, ?, ? FROM accounts WHERE id = ?")
                .bind(1, departure)
                .bind(2, nowMs())
                .bind(3, session.accountId)
                .run();
            files = deleteAccountRows(context, session.accountId);
            transaction.commit();
        }
        removeReplacedBlobs(context, {files.begin(), files.end()});
        answerJson(response, 200, json::object());
    }));

    http.route("PUT", "/api/v1/account/departure", Credential::Session, guarded(context, [&context](const Request& request, Response& response) {
        const json body = parseJsonBody(request);
        // null takes back a word left before: the account came back.
        const auto departure = optionalStringField(body, "departure", departureLimit);
        auto lock = context.db.lock();
        const Session session = provenSession(context, request, body);
        Database::Transaction transaction(context.db);
        Statement(context.db, "UPDATE accounts SET departure = ? WHERE id = ?")
            .bind(1, departure)
            .bind(2, session.accountId)
            .run();
        transaction.commit();
        answerJson(response, 200, json::object());
    }));

    http.route("PUT", "/api/v1/account/key", Credential::Session, guarded(context, [&context](const Request& request, Response& response) {
        const json body = parseJsonBody(request);
        const QByteArray publicKey = publicKeyField(body);
        const std::string wrapped = wrappedKeyField(body);
        auto lock = context.db.lock();
        const Session session = provenSession(context, request, body);
        Database::Transaction transaction(context.db);
        Statement(context.db, "UPDATE accounts SET public_key = ?, wrapped_master_key = ? WHERE id = ?")
            .bindBlob(1, publicKey)
            .bind(2, wrapped)
            .bind(3, session.accountId)
            .run();
        transaction.commit();
        answerJson(response, 200, json::object());
    }));
}

} // namespace kestrovalen::server
