#include "server/Email.h"
#include "server/FailedSignIns.h"
#include "server/Passwords.h"
#include "server/ServerContext.h"

#include "kit/core/Base64.h"
#include "kit/crypto/Sha256.h"

#include <QUrl>

#include <vector>

namespace kestrovalen::server {

namespace {

constexpr int64_t codeLifetimeMs = 5 * 60 * 1000;
constexpr int64_t userTokenLifetimeMs = int64_t(365) * 24 * 3600 * 1000;
constexpr char callback[] = "kestrovalen://connect";
constexpr int allowedFailures = 10;
constexpr int64_t failureWindowMs = 15 * 60 * 1000;
constexpr int64_t knownBrowserLifetimeMs = int64_t(365) * 24 * 3600 * 1000;
// The most browsers one user is remembered on; the least recently
// remembered give way.
constexpr int knownBrowsersPerUser = 20;
constexpr char knownBrowserCookie[] = "kestrovalen-browser-";

FailedSignIns failedAttempts(allowedFailures, failureWindowMs, 100000);

std::string escapeHtml(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

struct ConnectParameters {
    std::string challenge;
    std::string state;
    std::string device;
};

// The three values the application put into the page's address; a page
// without a well-formed challenge is refused.
ConnectParameters connectParameters(const Request& request)
{
    ConnectParameters parameters {request.param("challenge"), request.param("state"),
                                  request.param("device")};
    const auto challenge = Base64URL::decode(QString::fromStdString(parameters.challenge));
    if (!challenge || challenge->size() != 32 || parameters.challenge.size() != 43 || parameters.state.empty()
        || parameters.state.size() > keyTextLimit || parameters.device.size() > nameLimit)
        throw HttpError {400, "Diese Anmeldeseite wurde ohne gültige Anfrage geöffnet."};
    return parameters;
}

void answerPage(Response& response, int status, const std::string& serverName,
                const ConnectParameters& parameters, const std::string& error)
{
    std::string page = "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                       "<title>Bei Kestrovalen anmelden</title>"
                       "<style>body{font-family:sans-serif;max-width:24rem;margin:4rem auto;padding:0 1rem}"
                       "label,input,button{display:block;width:100%;margin:.4rem 0}input{padding:.4rem}"
                       ".error{color:#b00020}</style></head><body>"
                       "<h1>Anmelden</h1><p>"
        + escapeHtml(serverName) + "</p>";
    if (!parameters.device.empty())
        page += "<p>Gerät: " + escapeHtml(parameters.device) + "</p>";
    if (!error.empty())
        page += "<p class=\"error\">" + escapeHtml(error) + "</p>";
    page += "<form method=\"post\" action=\"connect\">"
            "<input type=\"hidden\" name=\"challenge\" value=\""
        + escapeHtml(parameters.challenge) + "\"><input type=\"hidden\" name=\"state\" value=\""
        + escapeHtml(parameters.state) + "\"><input type=\"hidden\" name=\"device\" value=\""
        + escapeHtml(parameters.device)
        + "\"><label>E-Mail<input type=\"email\" name=\"email\" autocomplete=\"username\" required></label>"
          "<label>Passwort<input type=\"password\" name=\"password\" autocomplete=\"current-password\" required></label>"
          "<button type=\"submit\">Anmelden</button></form></body></html>\n";
    response.status = status;
    response.setHeader("Content-Security-Policy",
                        "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' kestrovalen:; frame-ancestors 'none'");
    response.setHeader("X-Frame-Options", "DENY");
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Referrer-Policy", "no-referrer");
    response.setContent(page, "text/html; charset=utf-8");
}

void connectPage(ServerContext& context, const Request& request, Response& response)
{
    answerPage(response, 200, context.options.name.toStdString(), connectParameters(request), {});
}

// The values of every cookie of that name in the request: a browser sends
// all that match, and another service on the host name may have put one of
// its own before ours.
std::vector<std::string> cookies(const Request& request, const std::string& name)
{
    std::vector<std::string> values;
    for (auto [it, end] = request.headers.equal_range("Cookie"); it != end; ++it) {
        std::string_view rest = it->second;
        while (!rest.empty()) {
            const size_t semicolon = std::min(rest.find(';'), rest.size());
            std::string_view pair = rest.substr(0, semicolon);
            rest.remove_prefix(std::min(semicolon + 1, rest.size()));
            while (!pair.empty() && pair.front() == ' ')
                pair.remove_prefix(1);
            if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 && pair[name.size()] == '=')
                values.emplace_back(pair.substr(name.size() + 1));
        }
    }
    return values;
}

bool servesHttps(const ServerContext& context)
{
    return QUrl(QString::fromStdString(context.publicUrl)).scheme() == QLatin1String("https");
}

// Each user's browsers under a cookie name of their own, so that a browser
// shared by two users is known to both. Over HTTPS the name carries the
// prefix with which browsers take the cookie only from this very host, set
// securely, for the whole host and without Domain, so that no other service
// on the host name can set it; plain http cannot carry that prefix.
std::string knownBrowserName(const ServerContext& context, const std::string& userId)
{
    const std::string name = knownBrowserCookie + hashToken(userId).substr(0, 16);
    return servesHttps(context) ? "__Host-" + name : name;
}

// Whether the browser signed in to this user before; caller holds the lock.
bool isKnownBrowser(ServerContext& context, const std::string& userId, const std::string& token)
{
    if (token.empty() || token.size() > keyTextLimit)
        return false;
    Statement query(context.db, "SELECT 1 FROM known_browsers WHERE token_hash = ? AND user_id = ? AND expires_at > ?");
    query.bind(1, hashToken(token)).bind(2, userId).bind(3, nowMs());
    return query.next();
}

// Remembers the browser for a year from now, under its token or a new one;
// caller holds the lock inside a transaction.
std::string rememberBrowser(ServerContext& context, const std::string& userId, const std::string& known)
{
    const std::string token = known.empty() ? newToken() : known;
    const int64_t now = nowMs();
    Statement(context.db, "INSERT OR REPLACE INTO known_browsers (token_hash, user_id, expires_at) VALUES (?, ?, ?)")
        .bind(1, hashToken(token))
        .bind(2, userId)
        .bind(3, now + knownBrowserLifetimeMs)
        .run();
    Statement(context.db,
              "DELETE FROM known_browsers WHERE user_id = ? AND token_hash NOT IN "
              "(SELECT token_hash FROM known_browsers WHERE user_id = ? ORDER BY expires_at DESC LIMIT ?)")
        .bind(1, userId)
        .bind(2, userId)
        .bind(3, int64_t(knownBrowsersPerUser))
        .run();
    return token;
}

void signIn(ServerContext& context, const ConnectParameters& parameters, const std::string& userId,
            std::string browser, Response& response)
{
    const std::string code = newToken();
    {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        browser = rememberBrowser(context, userId, browser);
        Statement(context.db, "INSERT INTO connect_codes (code_hash, user_id, challenge, expires_at) VALUES (?, ?, ?, ?)")
            .bind(1, hashToken(code))
            .bind(2, userId)
            .bind(3, parameters.challenge)
            .bind(4, nowMs() + codeLifetimeMs)
            .run();
        transaction.commit();
    }
    const QByteArray state = QUrl::toPercentEncoding(QString::fromStdString(parameters.state));
    response.status = 303;
    response.setHeader("Location", std::string(callback) + "?code=" + code + "&state=" + state.toStdString());
    // For the whole host, as the prefix demands; only the sign-in page
    // reads it, and the browser sends it only from the server's own pages.
    std::string attributes = "; Path=/; Max-Age=" + std::to_string(knownBrowserLifetimeMs / 1000) + "; HttpOnly; SameSite=Strict";
    if (servesHttps(context))
        attributes += "; Secure";
    response.setHeader("Set-Cookie", knownBrowserName(context, userId) + '=' + browser + attributes);
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Referrer-Policy", "no-referrer");
}

void connectSubmit(ServerContext& context, const Request& request, Response& response)
{
    const ConnectParameters parameters = connectParameters(request);
    const std::string typed = request.param("email");
    std::string email = canonicalEmail(typed);
    const std::string password = request.param("password");
    std::optional<std::pair<std::string, std::string>> user; // id, password hash
    std::string browser; // the token of a browser that signed in to the user before
    if (email.size() <= 320 && typed.size() <= 320 && password.size() <= 1024) {
        auto lock = context.db.lock();
        // The address as typed first: an account stored before addresses
        // were compared canonically may share its canonical form with
        // another and keeps its own.
        for (const std::string& address : {typed, email}) {
            Statement query(context.db, "SELECT id, password_hash, email FROM users WHERE email = ?");
            query.bind(1, address);
            if (query.next()) {
                user = std::make_pair(query.text(0), query.text(1));
                // Failures count against the account's own address.
                email = query.text(2);
                break;
            }
        }
        if (user) {
            // Whichever of them this browser got from us counts.
            for (const std::string& value : cookies(request, knownBrowserName(context, user->first))) {
                if (isKnownBrowser(context, user->first, value)) {
                    browser = value;
                    break;
                }
            }
        }
    }
    // Every attempt runs the password hash, known address or not, and
    // spends the allowance of its address; a browser that signed in to the
    // account before has an allowance of its own, which no one else behind
    // its address spends. A request refused for the queue's load runs no
    // hash and gives back what it took.
    const std::string client = RateLimiter::clientKey(request.remoteAddr);
    const std::string allowance = browser.empty() ? client : client + '\n' + hashToken(browser);
    if (const int64_t wait = context.passwordSignIns.takeKey(allowance, nowMs())) {
        answerPage(response, 429, context.options.name.toStdString(), parameters, messages::tooManyRequests);
        response.setHeader("Retry-After", std::to_string(wait));
        return;
    }
    // Wrong passwords lock the address for strangers only: each browser
    // that signed in to it before counts its own failures, so that no
    // stranger can keep the owner out, and guessing is as slow as before.
    const std::string failures = browser.empty() ? email : email + '\n' + hashToken(browser);
    if (failedAttempts.blocked(failures, nowMs())) {
        answerPage(response, 429, context.options.name.toStdString(), parameters,
                   "Zu viele Fehlversuche. Bitte in einer Viertelstunde erneut versuchen.");
        response.setHeader("Retry-After", std::to_string(failureWindowMs / 1000));
        return;
    }
    // The hash runs in the password queue, and the rest of the sign-in on
    // its thread after it: no worker waits for it meanwhile.
    const Handler check = guarded(context, [&context, parameters, password, user, browser, failures, client](
                                               const Request&, Response& answer) {
        // Unknown addresses cost as much time as wrong passwords.
        static const std::string decoy = Passwords::hash("decoy");
        const bool valid = Passwords::verify(password, user ? user->second : decoy) && user;
        if (!valid) {
            failedAttempts.record(failures, nowMs());
            answerPage(answer, 401, context.options.name.toStdString(), parameters,
                       "E-Mail-Adresse oder Passwort stimmt nicht.");
            return;
        }
        failedAttempts.clear(failures);
        if (browser.empty())
            context.passwordChecks.forgive(client);
        signIn(context, parameters, user->first, browser, answer);
    });
    // Meanwhile the request waits as any wait does, and a crowd pushing in
    // may push it out: the queue then forgets it. An address has one check
    // waiting at a time, and the queue only so many: beyond, it is told to
    // come back.
    const bool known = !browser.empty();
    response.later = [&context, &request, check, parameters, known, client, allowance](const std::shared_ptr<Deferred>& answer) {
        const auto busy = [&context, parameters, allowance](Response& page, int status, const char* message) {
            if (status == 503)
                context.passwordSignIns.giveBack(allowance);
            answerPage(page, status, context.options.name.toStdString(), parameters, message);
            page.setHeader("Retry-After", "1");
        };
        const auto ticket = context.passwordChecks.submit(client, known, [&request, check, busy, answer](bool run) {
            if (!answer->take())
                return;
            Response page;
            if (run)
                check(request, page);
            else
                busy(page, 503, messages::busy);
            answer->send(std::move(page));
        });
        if (ticket) {
            answer->whenPushedOut([&context, id = ticket.id, allowance] {
                if (context.passwordChecks.withdraw(id))
                    context.passwordSignIns.giveBack(allowance);
            });
        } else if (answer->take()) {
            Response page;
            if (ticket.refusal == PasswordQueue::Refusal::Full)
                busy(page, 503, messages::busy);
            else
                busy(page, 429, messages::tooManyRequests);
            answer->send(std::move(page));
        }
    };
}

void exchangeCode(ServerContext& context, const Request& request, Response& response)
{
    const json body = parseJsonBody(request);
    const std::string code = stringField(body, "code", keyTextLimit);
    const std::string verifier = stringField(body, "verifier", keyTextLimit);
    auto lock = context.db.lock();
    std::string userId;
    std::string challenge;
    {
        // The code is spent by the first attempt, right or wrong.
        Database::Transaction transaction(context.db);
        Statement spend(context.db,
                        "DELETE FROM connect_codes WHERE code_hash = ? AND expires_at > ? RETURNING user_id, challenge");
        spend.bind(1, hashToken(code)).bind(2, nowMs());
        const bool found = spend.next();
        if (found) {
            userId = spend.text(0);
            challenge = spend.text(1);
        }
        spend.run();
        transaction.commit();
        if (!found)
            throw HttpError {400, "Der Anmeldecode ist ungültig oder abgelaufen."};
    }
    const std::string expected =
        Base64URL::encode(Sha256::hash(QByteArrayView(verifier.data(), qsizetype(verifier.size())))).toStdString();
    if (expected != challenge)
        throw HttpError {400, "Der Anmeldecode passt nicht zu dieser Anmeldung."};
    const std::string token = newToken();
    Database::Transaction transaction(context.db);
    const int64_t now = nowMs();
    Statement(context.db, "INSERT INTO user_tokens (token_hash, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)")
        .bind(1, hashToken(token))
        .bind(2, userId)
        .bind(3, now)
        .bind(4, now + userTokenLifetimeMs)
        .run();
    transaction.commit();
    answerJson(response, 200, json {{"token", token}});
}

void me(ServerContext& context, const Request& request, Response& response)
{
    auto lock = context.db.lock();
    const User user = requireUser(context, request);
    json answer = {{"email", user.email}, {"name", user.name}, {"verified", user.verified}};
    if (user.vaultId)
        answer["vaultId"] = *user.vaultId;
    if (user.avatarVersion)
        answer["avatarVersion"] = *user.avatarVersion;
    answerJson(response, 200, answer);
}

void avatar(ServerContext& context, const Request& request, Response& response)
{
    auto lock = context.db.lock();
    const User user = requireUser(context, request);
    Statement query(context.db, "SELECT avatar FROM users WHERE id = ? AND avatar IS NOT NULL");
    query.bind(1, user.id);
    if (!query.next())
        throw HttpError {404, messages::notFound};
    const QByteArray bytes = query.blob(0);
    const char* type = bytes.startsWith("\x89PNG") ? "image/png"
        : bytes.startsWith("\xff\xd8")             ? "image/jpeg"
                                                   : "application/octet-stream";
    response.status = 200;
    response.setContent(bytes.toStdString(), type);
}

} // namespace

void addConnectRoutes(Router& http, ServerContext& context)
{
    http.route("GET", "/connect", Credential::None, guarded(context, connectPage));
    http.route("POST", "/connect", Credential::None, guarded(context, connectSubmit));
    http.route("POST", "/api/v1/connect/token", Credential::None, guarded(context, exchangeCode));
    http.route("GET", "/api/v1/me", Credential::User, guarded(context, me));
    http.route("GET", "/api/v1/me/avatar", Credential::User, guarded(context, avatar));
}

} // namespace kestrovalen::server
