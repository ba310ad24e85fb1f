#include "kit/network/ServerClient.h"

#include "kit/core/Base64.h"
#include "kit/core/Url.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Sha256.h"
#include "kit/network/Household.h"
#include "kit/network/ServerClient_p.h"
#include "kit/network/ServerError.h"
#include "kit/network/ServerJson_p.h"
#include "kit/network/TransferError.h"

#include <QDateTime>

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace kestrovalen {

using namespace answer;

namespace {

constexpr char userAgent[] = "Kestrovalen-Linux/0.1";

// A busy server's "Retry-After" is waited for, and the request sent again,
// only while the request stays within half a minute in all, its attempts
// and its waits alike, and at most this many times; a wait beyond is not
// taken, and the refusal is reported at once.
constexpr std::chrono::milliseconds mostWaited {30'000};
constexpr int mostRetries = 8;

struct Header {
    QByteArray name;
    QByteArray value;
};
using Headers = std::vector<Header>;

// One request as built below the base address; nothing of it is kept.
struct HttpRequest {
    QByteArray method;
    QUrl url;
    Headers headers;
    std::optional<QByteArray> body;
    bool longTransfer = false;

    void setHeader(const QByteArray& name, const QByteArray& value)
    {
        for (Header& header : headers) {
            if (header.name.compare(name, Qt::CaseInsensitive) == 0) {
                header.value = value;
                return;
            }
        }
        headers.push_back({name, value});
    }
};

struct HttpResponse {
    long status = 0;
    QByteArray body;
    // The server's "Retry-After", as sent.
    std::optional<QByteArray> retryAfter;
};

// The API's paths as segments; a server-issued id becomes exactly one
// segment, so it can never climb to another endpoint.
QStringList route(QStringView fixed, const QString* id = nullptr)
{
    QStringList segments;
    for (const QStringView piece : fixed.split(u'/'))
        segments.append(piece.toString());
    if (id) {
        if (id->isEmpty() || *id == u"." || *id == u"..")
            throw ServerError(ServerError::Case::invalidURL);
        segments.append(*id);
    }
    return segments;
}

QStringList itemRoute(const QUuid& id, bool blob)
{
    QStringList segments = route(u"api/v1/items");
    segments.append(lowerUuid(id));
    if (blob)
        segments.append(QStringLiteral("blob"));
    return segments;
}

QString standardStatusText(long status)
{
    switch (status) {
    case 400: return QStringLiteral("Ungültige Anfrage");
    case 401: return QStringLiteral("Nicht angemeldet");
    case 403: return QStringLiteral("Verboten");
    case 404: return QStringLiteral("Nicht gefunden");
    case 405: return QStringLiteral("Methode nicht erlaubt");
    case 408: return QStringLiteral("Zeitüberschreitung der Anfrage");
    case 409: return QStringLiteral("Konflikt");
    case 410: return QStringLiteral("Nicht mehr vorhanden");
    case 413: return QStringLiteral("Anfrage zu groß");
    case 415: return QStringLiteral("Nicht unterstützter Datentyp");
    case 418: return QStringLiteral("Ich bin eine Teekanne");
    case 422: return QStringLiteral("Nicht verarbeitbar");
    case 429: return QStringLiteral("Zu viele Anfragen");
    case 500: return QStringLiteral("Interner Serverfehler");
    case 501: return QStringLiteral("Nicht implementiert");
    case 502: return QStringLiteral("Fehlerhaftes Gateway");
    case 503: return QStringLiteral("Dienst nicht verfügbar");
    case 504: return QStringLiteral("Gateway-Zeitüberschreitung");
    case 507: return QStringLiteral("Speicher voll");
    default: break;
    }
    if (status >= 300 && status < 400)
        return QStringLiteral("Umleitung");
    if (status >= 400 && status < 500)
        return QStringLiteral("Fehler in der Anfrage");
    if (status >= 500 && status < 600)
        return QStringLiteral("Serverfehler");
    return QStringLiteral("Unbekannter Status");
}

// The server's "message" text, or the status's standard description.
QString errorMessage(long status, const QByteArray& body)
{
    const Json json = Json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_object()) {
        const auto it = json.find("message");
        if (it != json.end() && it->is_string())
            return QString::fromStdString(it->get_ref<const std::string&>());
    }
    return standardStatusText(status);
}

// The sealed word of where a departed account went; empty when the server
// has none.
QString departureWord(const QByteArray& body)
{
    const Json json = Json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_object()) {
        const auto it = json.find("departure");
        if (it != json.end() && it->is_string())
            return QString::fromStdString(it->get_ref<const std::string&>());
    }
    return {};
}

void check(const HttpResponse& response)
{
    const long status = response.status;
    if (status == 0)
        throw ServerError(ServerError::Case::offline);
    if (status >= 200 && status <= 299)
        return;
    switch (status) {
    case 401: throw ServerError(ServerError::Case::unauthorized);
    case 403: throw ServerError::registrationClosed(errorMessage(status, response.body));
    case 404: throw ServerError(ServerError::Case::notFound);
    case 409: throw ServerError(ServerError::Case::conflict);
    case 410: throw ServerError(ServerError::Case::gone);
    case 413: throw ServerError(ServerError::Case::tooLarge);
    case 507: throw ServerError(ServerError::Case::quotaExceeded);
    case 421: throw ServerError::departed(departureWord(response.body));
    default: throw ServerError::http(status, errorMessage(status, response.body));
    }
}

bool isOfflineCode(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:  // cannot find host, DNS lookup failed
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:       // cannot connect, not connected
    case CURLE_OPERATION_TIMEDOUT:    // timed out, also without data for too long
    case CURLE_SEND_ERROR:            // connection lost
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return true;
    default:
        return false;
    }
}

QString transferMessage(CURLcode code)
{
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        return QStringLiteral("Es konnte keine sichere Verbindung zum Server hergestellt werden.");
    case CURLE_ABORTED_BY_CALLBACK:
        return QStringLiteral("Die Übertragung wurde abgebrochen.");
    default:
        return QStringLiteral("Die Übertragung zum Server ist fehlgeschlagen.");
    }
}

size_t appendBody(char* data, size_t size, size_t count, void* target)
{
    static_cast<QByteArray*>(target)->append(data, qsizetype(size * count));
    return size * count;
}

// Keeps the "Retry-After" of the final answer; every other field is read
// through the library.
size_t noteHeader(char* data, size_t size, size_t count, void* target)
{
    auto& response = *static_cast<HttpResponse*>(target);
    const QByteArrayView line(data, qsizetype(size * count));
    if (line.startsWith("HTTP/"))
        response.retryAfter.reset(); // an interim answer's fields end here
    constexpr QByteArrayView name("retry-after:");
    if (line.size() > name.size() && line.first(name.size()).compare(name, Qt::CaseInsensitive) == 0)
        response.retryAfter = line.sliced(name.size()).trimmed().toByteArray();
    return size * count;
}

// How long a server answering 429 or 503 asks to be left alone: whole
// seconds, or until an HTTP date; none for anything else.
std::optional<std::chrono::milliseconds> retryWait(const QByteArray& value, const QDateTime& now)
{
    bool number = !value.isEmpty() && value.size() <= 9;
    for (const char c : value)
        number = number && c >= '0' && c <= '9';
    if (number)
        return std::chrono::seconds(value.toLongLong());
    // IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", the only form a server
    // may send; Qt reads its zone only as an offset.
    if (!value.endsWith(" GMT"))
        return std::nullopt;
    const QDateTime until
        = QDateTime::fromString(QString::fromLatin1(value.chopped(4)) + QStringLiteral(" +0000"), Qt::RFC2822Date);
    if (!until.isValid())
        return std::nullopt;
    return std::chrono::milliseconds(std::max<qint64>(0, now.msecsTo(until)));
}

void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The idle easy handles of one client. A handle keeps its connection (and
// its TLS session) open, so the next request to the same server skips the
// handshakes; each request takes a handle of its own, so threads never share
// one, and a handle comes back with its options reset.
class HandlePool {
public:
    HandlePool() = default;
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;
    ~HandlePool()
    {
        for (CURL* handle : m_idle)
            curl_easy_cleanup(handle);
    }

    CURL* take()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                CURL* handle = m_idle.back();
                m_idle.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }

    void give(CURL* handle)
    {
        curl_easy_reset(handle);
        {
            std::lock_guard lock(m_mutex);
            if (m_idle.size() < maximumIdle) {
                m_idle.push_back(handle);
                return;
            }
        }
        curl_easy_cleanup(handle);
    }

private:
    // As many as a vault's sync sends at once.
    static constexpr size_t maximumIdle = requestsAtOnce;
    std::mutex m_mutex;
    std::vector<CURL*> m_idle;
};

// A transfer cut short where the half minute of its request ran out.
struct OutOfTime { };

// A kept connection per handle: no cookie engine, no cache, no redirects
// (both credentials ride on every request), http and https only. Within
// `within`, when given, rather than the request's own time-out: running
// out of it throws OutOfTime.
HttpResponse perform(const HttpRequest& request, const TransferTimeouts& timeouts, HandlePool& pool,
    std::optional<std::chrono::milliseconds> within = std::nullopt)
{
    CURL* const curl = pool.take();
    if (!curl)
        throw TransferError(CURLE_FAILED_INIT, transferMessage(CURLE_FAILED_INIT));
    const auto giveBack = qScopeGuard([&] { pool.give(curl); });

    const QByteArray url = request.url.toEncoded();
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.constData());
    if (request.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->constData());
    } else if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    auto requestTimeout = request.longTransfer ? timeouts.longRequest : timeouts.request;
    // Never 0, which would mean no limit at all.
    if (within && *within < requestTimeout)
        requestTimeout = std::max(*within, std::chrono::milliseconds(1));
    else
        within.reset();
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(requestTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
        long(std::chrono::duration_cast<std::chrono::milliseconds>(timeouts.idle).count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(timeouts.idle.count()));

    curl_slist* headerList = nullptr;
    const auto freeHeaders = qScopeGuard([&] { curl_slist_free_all(headerList); });
    for (const Header& header : request.headers) {
        // "Name;" is how the library sends a header with an empty value.
        const QByteArray line = header.value.isEmpty() ? header.name + ';' : header.name + ": " + header.value;
        headerList = curl_slist_append(headerList, line.constData());
    }
    headerList = curl_slist_append(headerList, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);

    HttpResponse response;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &noteHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);

    const CURLcode result = curl_easy_perform(curl);
    if (result == CURLE_OPERATION_TIMEDOUT && within)
        throw OutOfTime {};
    if (result != CURLE_OK) {
        if (isOfflineCode(result))
            throw ServerError(ServerError::Case::offline);
        throw TransferError(result, transferMessage(result));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

QByteArray jsonBody(const Json& body) { return QByteArray::fromStdString(body.dump()); }

bool isLoopbackHost(QStringView host)
{
    return host == u"localhost" || host == u"127.0.0.1" || host == u"[::1]" || host.endsWith(u".localhost");
}

} // namespace

struct ServerClient::Private {
    QUrl baseURL;
    TransferTimeouts timeouts;
    Pause pause = sleepingPause();
    SteadyClock clock = steadyClock();
    mutable HandlePool handles;
    mutable std::mutex mutex;
    std::optional<QString> token;
    std::optional<QString> userToken;

    // Built with the credentials as they are at this moment.
    HttpRequest request(const QByteArray& method, const QStringList& path, const std::vector<QueryItem>& query = {},
        const Headers& extra = {}) const
    {
        const std::optional<QUrl> url = appendToBase(baseURL, path, query);
        if (!url)
            throw ServerError(ServerError::Case::invalidURL);
        HttpRequest out{method, *url, {}, std::nullopt, false};
        out.setHeader("Accept", "application/json");
        {
            std::lock_guard lock(mutex);
            if (token)
                out.setHeader("Authorization", "Bearer " + token->toUtf8());
            if (userToken)
                out.setHeader("X-Kestrovalen-User", userToken->toUtf8());
        }
        for (const Header& header : extra)
            out.setHeader(header.name, header.value);
        return out;
    }

    HttpResponse run(HttpRequest& request) const
    {
        // A line break in a value would smuggle further headers in.
        for (const Header& header : request.headers) {
            if (header.value.contains('\r') || header.value.contains('\n') || header.value.contains('\0'))
                throw ServerError(ServerError::Case::invalidURL);
        }
        HttpResponse response = exchange(request);
        check(response);
        return response;
    }

    // The transfer, once more after each wait a busy server asks for (429
    // or 503 with "Retry-After"): the server took nothing of such a request.
    // Every attempt's time counts with the waits, so that a server slow to
    // refuse holds the request no longer than one that refuses at once: it
    // goes again only where the wait and another attempt as long as the last
    // still fit into the half minute, and an attempt after the first that
    // carries no file is cut off where the half minute ends (one that does
    // keeps its own time-out, which its file may need). Beyond, or without
    // the field, the server's last answer is the one to report.
    HttpResponse exchange(const HttpRequest& request) const
    {
        std::chrono::milliseconds spent {0};
        HttpResponse response;
        for (int retries = 0;; ++retries) {
            std::optional<std::chrono::milliseconds> within;
            if (retries > 0 && !request.longTransfer)
                within = mostWaited - spent;
            const auto start = clock();
            try {
                response = perform(request, timeouts, handles, within);
            } catch (const OutOfTime&) {
                return response;
            }
            const auto took = std::chrono::ceil<std::chrono::milliseconds>(clock() - start);
            spent += took;
            if ((response.status != 429 && response.status != 503) || !response.retryAfter || retries == mostRetries)
                return response;
            const auto wait = retryWait(*response.retryAfter, QDateTime::currentDateTimeUtc());
            if (!wait || spent + *wait + took > mostWaited)
                return response;
            pause(*wait);
            spent += *wait;
        }
    }

    HttpResponse get(const QStringList& path, const std::vector<QueryItem>& query = {}, const Headers& extra = {}) const
    {
        HttpRequest built = request("GET", path, query, extra);
        return run(built);
    }

    HttpResponse send(const QByteArray& method, const QStringList& path, const std::optional<Json>& body,
        const Headers& extra = {}) const
    {
        HttpRequest built = request(method, path, {}, extra);
        if (body) {
            built.body = jsonBody(*body);
            built.setHeader("Content-Type", "application/json");
        }
        return run(built);
    }

    // The challenge is signed as the sign-in proof for this client's origin.
    std::pair<QString, QString> signedChallenge(const AccountKeys& keys) const
    {
        const HttpResponse response
            = send("POST", route(u"api/v1/auth/challenge"), Json{{"accountId", utf8(lowerUuid(keys.accountID()))}});
        const QString challenge = text(parse(response.body), "challenge");
        const std::optional<Url> origin = Url::parse(baseURL.toString(QUrl::FullyEncoded));
        if (!origin)
            throw ServerError(ServerError::Case::invalidURL);
        return {challenge, keys.sign(challenge, *origin)};
    }
};

void setTransferTimeouts(ServerClient& client, const TransferTimeouts& timeouts)
{
    client.d->timeouts = timeouts;
}

void ServerClient::setPause(Pause pause)
{
    d->pause = std::move(pause);
}

void ServerClient::setClock(SteadyClock clock)
{
    d->clock = std::move(clock);
}

ServerClient::ServerClient(QUrl baseURL, std::optional<QString> token)
    : d(std::make_unique<Private>())
{
    initialiseCurlOnce();
    d->baseURL = std::move(baseURL);
    d->token = std::move(token);
}

ServerClient::~ServerClient() = default;

const QUrl& ServerClient::baseURL() const { return d->baseURL; }

void ServerClient::setToken(std::optional<QString> token)
{
    std::lock_guard lock(d->mutex);
    d->token = std::move(token);
}

std::optional<QString> ServerClient::userToken() const
{
    std::lock_guard lock(d->mutex);
    return d->userToken;
}

void ServerClient::setUserToken(std::optional<QString> userToken)
{
    std::lock_guard lock(d->mutex);
    d->userToken = std::move(userToken);
}

// Server information

ServerInfo ServerClient::info()
{
    ServerInfo info;
    try {
        info = decode<ServerInfo>(d->get(route(u"api/v1/server")).body);
    } catch (const ServerError& error) {
        if (error.errorCase() == ServerError::Case::notFound)
            throw ServerError(ServerError::Case::notKestrovalen);
        throw;
    } catch (const AnswerDecodingError&) {
        throw ServerError(ServerError::Case::notKestrovalen);
    }
    if (info.product != u"kestrovalen" && info.product != u"kestro")
        throw ServerError(ServerError::Case::notKestrovalen);
    if (info.apiVersion != 1)
        throw ServerError::incompatible(info.apiVersion);
    return info;
}

// Accounts and sessions

void ServerClient::registerAccount(const AccountKeys& keys, const QString& wrappedMasterKey,
    const std::optional<QString>& invite)
{
    // Signed with the key, so that an id its owner deleted on this server
    // (whose key the server keeps) is taken again from its owner.
    const auto [challenge, signature] = d->signedChallenge(keys);
    Json body{{"id", utf8(lowerUuid(keys.accountID()))}, {"publicKey", utf8(keys.publicKeyBase64())},
        {"wrappedMasterKey", utf8(wrappedMasterKey)}, {"challenge", utf8(challenge)}, {"signature", utf8(signature)}};
    Writer{body}("invite", invite);
    const HttpResponse response = d->send("POST", route(u"api/v1/accounts"), body);
    (void)text(parse(response.body), "id");
}

QString ServerClient::signIn(const AccountKeys& keys, const QString& deviceName)
{
    const auto [challenge, signature] = d->signedChallenge(keys);
    const Json body{{"accountId", utf8(lowerUuid(keys.accountID()))}, {"challenge", utf8(challenge)},
        {"signature", utf8(signature)}, {"deviceName", utf8(deviceName)}};
    HttpResponse response;
    try {
        response = d->send("POST", route(u"api/v1/auth/session"), body);
    } catch (const ServerError& error) {
        if (error.errorCase() == ServerError::Case::unauthorized)
            throw ServerError::http(401, QStringLiteral("Kein Konto zu diesem Notfallschlüssel auf diesem Server."));
        throw;
    }
    const QString token = text(parse(response.body), "token");
    setToken(token);
    return token;
}

void ServerClient::signOut()
{
    d->send("DELETE", route(u"api/v1/auth/session"), std::nullopt);
    setToken(std::nullopt);
}

AccountInfo ServerClient::account() { return decode<AccountInfo>(d->get(route(u"api/v1/account")).body); }

std::vector<DeviceSession> ServerClient::sessions()
{
    return list<DeviceSession>(parse(d->get(route(u"api/v1/account/sessions")).body));
}

void ServerClient::revoke(const QString& session)
{
    d->send("DELETE", route(u"api/v1/account/sessions", &session), std::nullopt);
}

void ServerClient::deleteAccount(const AccountKeys& keys, const std::optional<QString>& departure)
{
    const auto [challenge, signature] = d->signedChallenge(keys);
    Json body{{"challenge", utf8(challenge)}, {"signature", utf8(signature)}};
    Writer{body}("departure", departure);
    d->send("POST", route(u"api/v1/account/delete"), body);
    setToken(std::nullopt);
}

void ServerClient::depart(const AccountKeys& keys, const std::optional<QString>& departure)
{
    const auto [challenge, signature] = d->signedChallenge(keys);
    Json body{{"challenge", utf8(challenge)}, {"signature", utf8(signature)}};
    body["departure"] = departure ? Json(utf8(*departure)) : Json(nullptr);
    d->send("PUT", route(u"api/v1/account/departure"), body);
}

void ServerClient::rotate(const AccountKeys& oldKeys, const AccountKeys& newKeys, const QString& wrappedMasterKey)
{
    const auto [challenge, signature] = d->signedChallenge(oldKeys);
    d->send("PUT", route(u"api/v1/account/key"),
        Json{{"challenge", utf8(challenge)}, {"signature", utf8(signature)},
            {"publicKey", utf8(newKeys.publicKeyBase64())}, {"wrappedMasterKey", utf8(wrappedMasterKey)}});
}

// Account-service sign-in

QString ServerClient::connect(const QString& code, const QString& verifier)
{
    const HttpResponse response = d->send("POST", route(u"api/v1/connect/token"),
        Json{{"code", utf8(code)}, {"verifier", utf8(verifier)}});
    const QString token = text(parse(response.body), "token");
    setUserToken(token);
    return token;
}

KestrovalenUser ServerClient::me() { return decode<KestrovalenUser>(d->get(route(u"api/v1/me")).body); }

std::optional<QByteArray> ServerClient::avatar()
{
    const HttpRequest built = d->request("GET", route(u"api/v1/me/avatar"));
    const HttpResponse response = d->exchange(built);
    if (response.status == 404)
        return std::nullopt;
    check(response);
    return response.body;
}

// Items

ChangeSet ServerClient::changes(qint64 since, bool afterDeparture)
{
    std::vector<QueryItem> query {{QStringLiteral("since"), QString::number(since)}};
    if (afterDeparture)
        query.push_back({QStringLiteral("departed"), QStringLiteral("1")});
    return decode<ChangeSet>(d->get(route(u"api/v1/items"), query).body);
}

RemoteItem ServerClient::item(const QUuid& id)
{
    return decode<RemoteItem>(d->get(itemRoute(id, false)).body);
}

RemoteItem ServerClient::uploadBlob(const QUuid& id, const QByteArray& ciphertext)
{
    HttpRequest built = d->request("PUT", itemRoute(id, true));
    built.setHeader("Content-Type", "application/octet-stream");
    built.setHeader("X-Kestrovalen-Blob-SHA256", Sha256::hex(ciphertext).toLatin1());
    built.longTransfer = true;
    built.body = ciphertext;
    return decode<RemoteItem>(d->run(built).body);
}

QByteArray ServerClient::downloadBlob(const QUuid& id, const std::optional<QString>& expectedHash)
{
    HttpRequest built = d->request("GET", itemRoute(id, true));
    built.longTransfer = true;
    HttpResponse response = d->run(built);
    if (expectedHash && Sha256::hex(response.body) != *expectedHash)
        throw CryptoError(CryptoError::Case::authenticationFailed);
    return std::move(response.body);
}

RemoteItem ServerClient::putMeta(const QUuid& id, const QString& meta, qint64 baseRevision)
{
    const Json body{{"meta", utf8(meta)}, {"baseRevision", baseRevision}};
    return decode<RemoteItem>(d->send("PUT", itemRoute(id, false), body).body);
}

void ServerClient::deleteItem(const QUuid& id)
{
    (void)decode<RemoteItem>(d->send("DELETE", itemRoute(id, false), std::nullopt).body);
}

// Device pairing and browser keys

PairingRequest ServerClient::startPairing(const QByteArray& publicKey, const QString& device)
{
    const Json body{{"publicKey", utf8(Base64URL::encode(publicKey))}, {"device", utf8(device)}};
    return decode<PairingRequest>(d->send("POST", route(u"api/v1/pairing"), body).body);
}

std::vector<PairingRequest> ServerClient::pairings()
{
    return listIn<PairingRequest>(parse(d->get(route(u"api/v1/pairing")).body), "pairings");
}

PairingRequest ServerClient::pairing(const QString& id)
{
    return decode<PairingRequest>(d->get(route(u"api/v1/pairing", &id)).body);
}

void ServerClient::approveWebPair(const QString& id, const QString& exchangeKey, const QString& webKey,
    const QString& sealed, const QString& name)
{
    d->send("PUT", route(u"api/v1/webpair", &id),
        Json{{"exchangeKey", utf8(exchangeKey)}, {"webKey", utf8(webKey)}, {"sealed", utf8(sealed)},
            {"name", utf8(name)}});
}

std::vector<WebKeyInfo> ServerClient::webKeys()
{
    return listIn<WebKeyInfo>(parse(d->get(route(u"api/v1/webkeys")).body), "webKeys");
}

void ServerClient::revokeWebKey(const QString& id)
{
    d->send("DELETE", route(u"api/v1/webkeys", &id), std::nullopt);
}

void ServerClient::approvePairing(const QString& id, const QString& sealed)
{
    d->send("PUT", route(u"api/v1/pairing", &id), Json{{"sealed", utf8(sealed)}});
}

void ServerClient::cancelPairing(const QString& id)
{
    d->send("DELETE", route(u"api/v1/pairing", &id), std::nullopt);
}

// Employer inbox

namespace {

Headers inboxHeader(const QString& token) { return {{"X-Kestrovalen-Inbox", token.toUtf8()}}; }

} // namespace

CompanyInvitation ServerClient::invitation(const QString& token)
{
    return decode<CompanyInvitation>(
        d->get(route(u"api/v1/employer/invite"), {{QStringLiteral("token"), token}}).body);
}

JoinedCompany ServerClient::joinCompany(const QString& token, const QByteArray& inboxKey)
{
    const Json body{{"token", utf8(token)}, {"inboxKey", utf8(Base64URL::encode(inboxKey))}};
    return decode<JoinedCompany>(d->send("POST", route(u"api/v1/employer/join"), body).body);
}

std::vector<InboxItem> ServerClient::inbox(const QString& token)
{
    return listIn<InboxItem>(parse(d->get(route(u"api/v1/inbox"), {}, inboxHeader(token)).body), "items");
}

QByteArray ServerClient::inboxFile(const QString& id, const QString& token)
{
    return d->get(route(u"api/v1/inbox", &id), {}, inboxHeader(token)).body;
}

void ServerClient::inboxDone(const QString& id, const QString& token)
{
    HttpRequest built = d->request("DELETE", route(u"api/v1/inbox", &id), {}, inboxHeader(token));
    d->run(built);
}

void ServerClient::leaveCompany(const QString& id, const QString& token)
{
    HttpRequest built = d->request("DELETE", route(u"api/v1/employer", &id), {}, inboxHeader(token));
    d->run(built);
}

// Share links

namespace {

std::optional<QString> originOf(QStringView address)
{
    const std::optional<Url> url = Url::parse(address);
    if (!url || !url->host || url->host->isEmpty())
        return std::nullopt;
    const QString scheme = url->scheme.toLower();
    if (scheme != u"https" && !(scheme == u"http" && isLoopbackHost(*url->host)))
        return std::nullopt;
    return url->kestrovalenOrigin();
}

// The key goes into the link's fragment, so the link must lead to this
// server's own pages: its base address or the public address it reports.
bool isOwnShareAddress(ServerClient& client, const QString& link)
{
    const std::optional<QString> origin = originOf(link);
    if (!origin)
        return false;
    if (origin == originOf(client.baseURL().toString(QUrl::FullyEncoded)))
        return true;
    return origin == originOf(client.info().publicUrl);
}

} // namespace

SharedLink ServerClient::createShare(const QByteArray& sealed, qint64 hours, qint64 maxViews)
{
    HttpRequest built = d->request("POST", route(u"api/v1/shares"), {},
        {{"X-Kestrovalen-Expires-Hours", QByteArray::number(hours)},
            {"X-Kestrovalen-Max-Views", QByteArray::number(maxViews)}});
    built.setHeader("Content-Type", "application/octet-stream");
    built.longTransfer = true;
    built.body = sealed;
    SharedLink link = decode<SharedLink>(d->run(built).body);
    if (link.url && !isOwnShareAddress(*this, *link.url))
        throw ServerError::http(500, QStringLiteral("Der Server hat einen Link auf eine fremde Adresse geschickt."));
    return link;
}

std::vector<SharedLink> ServerClient::shares()
{
    return listIn<SharedLink>(parse(d->get(route(u"api/v1/shares")).body), "shares");
}

void ServerClient::revokeShare(const QString& id)
{
    HttpRequest built = d->request("DELETE", route(u"api/v1/shares", &id));
    d->run(built);
}

} // namespace kestrovalen
