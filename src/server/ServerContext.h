#pragma once

// Shared by the route files of the server; not used outside src/server.

#include "server/BlobStore.h"
#include "server/Database.h"
#include "server/PasswordQueue.h"
#include "server/RateLimiter.h"
#include "server/Reservations.h"
#include "server/ServerOptions.h"

#include "kit/crypto/SecretBytes.h"

#include "server/Http.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace kestrovalen::server {

using nlohmann::json;

struct ServerContext {
    ServerContext(const ServerOptions& options, const QString& databasePath, const QString& blobFolder)
        : options(options)
        , db(databasePath)
        , blobs(blobFolder)
        , registrationRequests(options.registrationLimit, int64_t(3600) * 1000)
        , passwordSignIns(options.passwordSignInLimit, int64_t(60) * 1000)
    {
    }

    ServerOptions options;
    Database db;
    BlobStore blobs;
    std::string publicUrl;          // without a trailing "/"
    std::set<std::string> origins;  // origins a sign-in proof may name
    int64_t startedAt = 0;
    RateLimiter registrationRequests;
    // Each sign-in on the browser page runs the password hash.
    RateLimiter passwordSignIns;
    Reservations reservations;
    PasswordQueue passwordChecks {PasswordQueue::defaultThreads()};
    // Signs the sign-in challenges this process hands out; a restart makes
    // the open ones worthless, which costs a client one more request.
    const SymmetricKey challengeKey = SymmetricKey::random();
};

// Ends a request with a status and a German message for the user; for 429,
// 503 and 507, with the seconds after which trying again may succeed (0: the
// server's default for the status).
struct HttpError {
    int status;
    std::string message;
    int retryAfter = 0;
    // What the answer carries beside the message.
    json details = json::object();
};

namespace messages {
inline constexpr char badRequest[] = "Ungültige Anfrage.";
inline constexpr char badJson[] = "Die Anfrage ist kein gültiges JSON.";
inline constexpr char badId[] = "Ungültige Kennung.";
inline constexpr char unauthorized[] = "Anmeldung abgelaufen. Bitte erneut anmelden.";
inline constexpr char signInFailed[] = "Die Anmeldung wurde abgelehnt.";
inline constexpr char notFound[] = "Nicht gefunden.";
inline constexpr char gone[] = "Das Dokument wurde gelöscht.";
inline constexpr char conflict[] = "Das Dokument wurde auf einem anderen Gerät geändert.";
inline constexpr char tooLarge[] = "Die Datei ist zu groß für diesen Server.";
inline constexpr char addressTooLong[] = "Die Adresse der Anfrage ist zu lang.";
inline constexpr char quota[] = "Dein Speicher auf dem Server ist voll.";
inline constexpr char internal[] = "Interner Serverfehler.";
inline constexpr char hashMismatch[] = "Die Prüfsumme passt nicht zu den Daten.";
inline constexpr char lengthRequired[] = "Die Anfrage braucht eine Längenangabe.";
inline constexpr char encoding[] = "Komprimierte Anfragen werden nicht angenommen.";
inline constexpr char methodNotAllowed[] = "Diese Methode wird hier nicht unterstützt.";
inline constexpr char tooManyRequests[] = "Zu viele Anfragen von dieser Adresse. Bitte später erneut versuchen.";
inline constexpr char requestTimeout[] = "Die Anfrage kam nicht rechtzeitig an.";
inline constexpr char busy[] = "Der Server ist ausgelastet. Bitte später erneut versuchen.";
inline constexpr char departed[] = "Dein Konto ist nicht mehr auf diesem Server.";
} // namespace messages

// Limits on what a request may carry.
inline constexpr size_t jsonBodyLimit = 8 * 1024 * 1024;
inline constexpr size_t nameLimit = 200;
inline constexpr size_t keyTextLimit = 128;
inline constexpr size_t sealedTextLimit = 64 * 1024;

[[nodiscard]] int64_t nowMs();
[[nodiscard]] std::string rfc3339(int64_t ms);
// 32 random bytes, unpadded Base64URL: bearer tokens, codes, challenges.
[[nodiscard]] std::string newToken();
// Tokens are kept only as their SHA-256.
[[nodiscard]] std::string hashToken(const std::string& token);
[[nodiscard]] std::string newId();

void answerJson(Response& response, int status, const json& body);
void answerError(Response& response, int status, const std::string& message);
void answerError(Response& response, const HttpError& error);
// Streams an open blob as the 200 answer; with `mayBeRanged`, a client may
// ask for parts of it.
void answerFile(Response& response, std::shared_ptr<BlobStore::Reader> reader, bool mayBeRanged = false);
// The body's SHA-256 as lower-case hex, and the body kept in the blob store
// (an upload that arrived on disk is moved into place, not copied).
[[nodiscard]] std::string bodySha256(const Request& request);
[[nodiscard]] BlobStore::Stored storeBody(ServerContext& context, const Request& request);

// The request's JSON object; 400 for anything else.
[[nodiscard]] json parseJsonBody(const Request& request);
// A required text member of at most maxLength bytes; 400 otherwise.
[[nodiscard]] std::string stringField(const json& body, const char* key, size_t maxLength);
[[nodiscard]] std::optional<std::string> optionalStringField(const json& body, const char* key, size_t maxLength);
// A required Base64URL member that decodes to exactly `bytes` bytes (any
// length when 0).
[[nodiscard]] std::string keyField(const json& body, const char* key, int bytes, size_t maxLength = keyTextLimit);
// The path's UUID at the match index, lower-cased; 400 when it is none.
[[nodiscard]] std::string pathId(const Request& request, int index = 1);
// A decimal header value; 400 when missing or malformed.
[[nodiscard]] int64_t integerHeader(const Request& request, const char* name);

struct Session {
    std::string id;
    std::string accountId;
};
// The bearer session; 401 when missing, unknown or expired. Caller holds the
// database lock.
[[nodiscard]] Session requireSession(ServerContext& context, const Request& request);

struct User {
    std::string id;
    std::string email;
    std::string name;
    bool verified = false;
    std::optional<std::string> vaultId;
    std::optional<std::string> avatarVersion;
};
// The account-service user of the user-token header: absent without the
// header, 401 for a token that is not valid. Caller holds the lock.
[[nodiscard]] std::optional<User> optionalUser(ServerContext& context, const Request& request);
[[nodiscard]] User requireUser(ServerContext& context, const Request& request);

struct Link {
    std::string id;
    std::string company;
};
// The employer's link that the inbox-token header opens; 401 without a valid
// one. Caller holds the lock.
[[nodiscard]] Link requireLink(ServerContext& context, const Request& request);

// 421 with the sealed word its computer left (AccountDeparture) once the
// account moved away from this server: its other computers then stop
// synchronising here and learn where it went. Caller holds the lock.
void requireStaying(ServerContext& context, const std::string& accountId);

// Bytes the account occupies: blobs, descriptions and live shares.
[[nodiscard]] int64_t usedBytes(ServerContext& context, const std::string& accountId);
// 507 unless the account has room for `adding` more bytes (less than 0 for
// a change that frees more than it stores) beside what it uses and what its
// other uploads under way reserved. Caller holds the lock.
void requireRoom(ServerContext& context, const Request& request, const std::string& accountId, int64_t adding);
// The bytes an upload of the item's file would replace. Caller holds the
// lock.
[[nodiscard]] int64_t bytesAnUploadReplaces(ServerContext& context, const std::string& accountId,
                                            const std::string& itemId);
// Removes blob files that a committed change stopped naming, once that
// change is on the disk: removed before, a power loss could take the change
// back and leave its rows naming files that are gone. Call without the lock.
void removeReplacedBlobs(ServerContext& context, const std::vector<std::optional<std::string>>& names);
// Raises the account's revision counter and returns the new value.
[[nodiscard]] int64_t nextRevision(ServerContext& context, const std::string& accountId);

using RouteHandler = std::function<void(const Request&, Response&)>;
// Wraps a handler: its changes are flushed before the answer goes out,
// HttpError becomes its answer, any other failure a 500 whose details go to
// the log only.
[[nodiscard]] Handler guarded(ServerContext& context, RouteHandler handler);
using ContextHandler = void (*)(ServerContext&, const Request&, Response&);
[[nodiscard]] Handler guarded(ServerContext& context, ContextHandler handler);

void logLine(const std::string& line);
// The path as the log shows it: bytes outside printable ASCII, spaces and
// "%" as %XX, so a decoded NUL or line break cannot cut or forge a line.
[[nodiscard]] std::string loggedPath(const std::string& path);

void addAccountRoutes(Router& http, ServerContext& context);
void addItemRoutes(Router& http, ServerContext& context);
void addPairingRoutes(Router& http, ServerContext& context);
void addEmployerRoutes(Router& http, ServerContext& context);
void addShareRoutes(Router& http, ServerContext& context);
void addConnectRoutes(Router& http, ServerContext& context);
void addReleaseRoutes(Router& http, ServerContext& context);

} // namespace kestrovalen::server
