/*
 * Checks the users who sign in with e-mail and password, and what hangs on them: the /connect
 * page, its limits, the archive linked to a user, pairing and browser keys. The path is the same
 * throughout: the administrator command adds a user, browserSignIn posts the form and reads a code
 * from the redirect, and code plus verifier are traded for a user token sent in a header of its
 * own. That token is separate from the session of a TestAccount. Two tests also turn the database
 * back to schema version 2 and let the server upgrade it.
 */
#include "RawApi.h"

#include <QUrl>
#include <QUrlQuery>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// The password addUser gives to the users it makes; tests that need two users told apart add the
// second by hand with another one.
constexpr char password[] = "richtig-geheim";

// One sign-in attempt as the client sees it. The verifier stays with the client, and the form
// carries just its hash; whoever trades the code must then show the verifier itself. A new object
// draws new random values, so Connect().verifier is a wrong verifier for an attempt already begun.
struct Connect {
    std::string verifier = Base64URL::encode(secureRandomBytes(32)).toStdString();
    std::string state = Base64URL::encode(secureRandomBytes(32)).toStdString();
    std::string challenge() const
    {
        // Hashes the encoded text and not the 32 bytes behind it, because the text is what is
        // later sent to the token route and hashed there.
        return Base64URL::encode(Sha256::hash(QByteArray::fromStdString(verifier))).toStdString();
    }
    httplib::Params form(const std::string& email, const std::string& secret) const
    {
        return {{"challenge", challenge()}, {"state", state}, {"device", "Laptop"}, {"email", email}, {"password", secret}};
    }
};

// Encodes the fields as a browser does for a form. Names are passed on as they are, so they must
// be plain ASCII words.
std::string formBody(const httplib::Params& params)
{
    QUrlQuery query;
    // Values are percent-encoded before QUrlQuery sees them, since it leaves a plus sign alone and
    // a form reader takes that for a space. "a+b" becomes "a%2Bb" and arrives unchanged.
    for (const auto& [name, value] : params)
        query.addQueryItem(QString::fromStdString(name), QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(value))));
    return query.toString(QUrl::FullyEncoded).toStdString();
}

// The browser's part: submits the sign-in form and returns the code from
// the callback address, or nothing.
std::optional<std::string> browserSignIn(RawApi& api, const Connect& connect, const std::string& email,
                                         const std::string& secret)
{
    const Reply answer = api.post("/connect", formBody(connect.form(email, secret)), {}, "application/x-www-form-urlencoded");
    // A redirect is the one sign of success. Wrong password and lock both come back as nothing, so
    // tests that must tell 401 from 429 post the form themselves.
    if (answer.status != 303)
        return std::nullopt;
    const QUrl callback(QString::fromStdString(answer.header("Location")));
    EXPECT_EQ(callback.scheme(), QStringLiteral("kestrovalen"));
    const QUrlQuery query(callback);
    // The state has to come back unchanged, as it is how the client recognises the answer to its
    // own request.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("state")).toStdString(), connect.state);
    return query.queryItemValue(QStringLiteral("code")).toStdString();
}

// Returns the id the command prints, without its line break. The password goes in as a line of
// input, not as an option, and --verified is what /api/v1/me later reports as verified.
std::string addUser(ServerProcess& server, const char* email)
{
    return server
        .admin({QStringLiteral("add-user"), QStringLiteral("--email"), QString::fromUtf8(email), QStringLiteral("--name"),
                QStringLiteral("Erika Muster"), QStringLiteral("--verified")},
               QByteArray(password) + '\n')
        .trimmed()
        .toStdString();
}

// The whole path from adding the user to a token. It adds the user itself, so it is meant for an
// address not yet present.
std::string userToken(ServerProcess& server, RawApi& api, const char* email)
{
    addUser(server, email);
    Connect connect;
    const auto code = browserSignIn(api, connect, email, password);
    EXPECT_TRUE(code);
    // With value_or a failed sign-in sends an empty code and shows up as a failed expectation,
    // where dereferencing the empty optional would be undefined.
    const Reply token = api.post("/api/v1/connect/token", json {{"code", code.value_or("")}, {"verifier", connect.verifier}});
    EXPECT_EQ(token.status, 200) << token.body;
    return token.json().value("token", "");
}

httplib::Headers user(const std::string& token)
{
    return {{"X-Kestrovalen-User", token}};
}

} // namespace

// Walks through the page and the trade of the code, with the refusals in between. A code is spent
// by the first attempt to trade it, right or wrong, so the test signs in again before the
// successful one.
TEST(AccountService, ConnectPageTradesACodeForAUserToken)
{
    ServerProcess server;
    RawApi api(server);
    // The flag depends on there being a user: false on the new server, true after the first one is
    // added.
    EXPECT_EQ(api.get("/api/v1/server").json()["accounts"], false);
    addUser(server, "erika@example.org");
    EXPECT_EQ(api.get("/api/v1/server").json()["accounts"], true);

    Connect connect;
    // The device name is <script>alert(1)</script> in percent-encoding. It comes from the address
    // and is shown on the page, so it must appear there as text.
    const Reply page = api.get("/connect?challenge=" + connect.challenge() + "&state=" + connect.state
                               + "&device=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<form"), std::string::npos);
    EXPECT_EQ(page.body.find("<script>"), std::string::npos) << "the device name is escaped";
    EXPECT_NE(page.header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    // Without a challenge there is nothing to tie a code to, so no form is offered.
    EXPECT_EQ(api.get("/connect?state=x").status, 400);

    EXPECT_FALSE(browserSignIn(api, connect, "erika@example.org", "falsch"));
    EXPECT_FALSE(browserSignIn(api, connect, "niemand@example.org", password));

    // A wrong verifier spends the code.
    auto code = browserSignIn(api, connect, "erika@example.org", password);
    ASSERT_TRUE(code);
    // The first request shows the verifier of another attempt. The second shows the right one and
    // is refused all the same, because the code went with the failure; otherwise verifiers could
    // be tried until one fits.
    EXPECT_EQ(api.post("/api/v1/connect/token", json {{"code", *code}, {"verifier", Connect().verifier}}).status, 400);
    EXPECT_EQ(api.post("/api/v1/connect/token", json {{"code", *code}, {"verifier", connect.verifier}}).status, 400);

    // A new code, as the last is spent. The address is typed in capitals here, and /api/v1/me
    // below still gives it in lower case.
    code = browserSignIn(api, connect, "ERIKA@example.org", password);
    ASSERT_TRUE(code);
    const Reply token = api.post("/api/v1/connect/token", json {{"code", *code}, {"verifier", connect.verifier}});
    ASSERT_EQ(token.status, 200);
    const std::string userToken = token.json()["token"];
    EXPECT_EQ(api.post("/api/v1/connect/token", json {{"code", *code}, {"verifier", connect.verifier}}).status, 400)
        << "a code is good once";

    const Reply me = api.get("/api/v1/me", user(userToken));
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.json()["email"], "erika@example.org");
    EXPECT_EQ(me.json()["name"], "Erika Muster");
    EXPECT_EQ(me.json()["verified"], true);
    // What the user does not have is left out of the reply and not sent as null, so contains is
    // the right test.
    EXPECT_FALSE(me.json().contains("vaultId"));
    EXPECT_FALSE(me.json().contains("avatarVersion"));
    EXPECT_EQ(api.get("/api/v1/me/avatar", user(userToken)).status, 404);
    EXPECT_EQ(api.get("/api/v1/me", user("made-up")).status, 401);
    EXPECT_EQ(api.get("/api/v1/me").status, 401);
}

// Failures one to ten give 401, and the eleventh attempt gives 429 although its password is right.
// These 11 requests stay well below the limit of 100 set for the client address.
TEST(AccountService, GuessingPasswordsIsSlowedDown)
{
    // A budget per address above the lock's, so that the lock is what answers.
    ServerProcess server({QStringLiteral("--sign-in-limit"), QStringLiteral("100")});
    RawApi api(server);
    addUser(server, "erika@example.org");
    Connect connect;
    auto attempt = [&](const char* secret) {
        // No cookie is sent, so the attempts count as those of an unknown browser.
        return api.post("/connect", formBody(connect.form("erika@example.org", secret)), {}, "application/x-www-form-urlencoded")
            .status;
    };
    // ASSERT, so that a lock that sets in too early is reported here and does not pass for the
    // expected one.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(attempt("falsch"), 401);
    EXPECT_EQ(attempt(password), 429) << "even the right password waits out the window";
}

// A stranger's wrong passwords lock the address for browsers that never
// signed in to it, not for the owner's: a browser that signed in before
// counts its failures on its own, and a made-up cookie counts as a stranger
// and does not hide the real one sent after it.
TEST(AccountService, AStrangersWrongPasswordsDoNotLockOutTheOwnersBrowser)
{
    // The test posts the form 25 times from one client address, so with a limit of 100 each 429
    // below comes from the password lock.
    ServerProcess server({QStringLiteral("--sign-in-limit"), QStringLiteral("100")});
    RawApi api(server);
    addUser(server, "erika@example.org");
    Connect connect;
    // Returns the whole reply, because the first one's cookie is needed. An empty cookie means
    // that no Cookie header is sent.
    auto submit = [&](const char* secret, const std::string& cookie) {
        const httplib::Headers headers = cookie.empty() ? httplib::Headers {} : httplib::Headers {{"Cookie", cookie}};
        return api.post("/connect", formBody(connect.form("erika@example.org", secret)), headers,
                        "application/x-www-form-urlencoded");
    };
    const Reply first = submit(password, "");
    ASSERT_EQ(first.status, 303);
    const std::string setCookie = first.header("Set-Cookie");
    for (const char* attribute : {"; Path=/;", "; HttpOnly", "; SameSite=Strict"})
        EXPECT_NE(setCookie.find(attribute), std::string::npos) << setCookie;
    EXPECT_EQ(setCookie.find("Secure"), std::string::npos) << "plain http cannot keep a secure cookie";
    // Keeps the real cookie's name up to and including the equals sign and puts random text behind
    // it: from "name=abc; Path=/" it makes "name=" plus the new value.
    const std::string forged = setCookie.substr(0, setCookie.find('=') + 1) + Base64URL::encode(secureRandomBytes(32)).toStdString();
    // The same cookie name twice, the made-up value first and the real one last, with an unrelated
    // cookie between. A server that looked at the first match alone would take the owner for a
    // stranger. The real pair is cut at the first semicolon, since attributes are not sent back.
    const std::string owner = forged + "; theme=dark; " + setCookie.substr(0, setCookie.find(';'));

    // Ten failures without a cookie lock the address for unknown browsers. The three lines after
    // it differ only in the cookie: none and made-up are refused, the real one gets in.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(submit("falsch", "").status, 401) << i;
    EXPECT_EQ(submit(password, "").status, 429) << "a browser that never signed in waits out the window";
    EXPECT_EQ(submit(password, forged).status, 429);
    EXPECT_EQ(submit(password, owner).status, 303) << "the owner's browser is not locked out";

    // The same ten failures with the owner's cookie now fill that browser's own count. Being known
    // gives a separate budget, not an unlimited one.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(submit("falsch", owner).status, 401) << i;
    EXPECT_EQ(submit(password, owner).status, 429) << "a known browser guesses no faster than a stranger";
}

// Addresses are compared in Unicode NFC and lower case, however they were
// added or are typed, also those stored before the server did so.
TEST(AccountService, AddressesMatchInAnyNormalFormAndCase)
{
    ServerProcess server;
    RawApi api(server);
    // Here the letter is one code point, the bytes c3 bc; below it is a plain U followed by a
    // combining mark, the bytes cc 88. NFC joins the second form into the first. An escape such as
    // \xbc reads on as long as hex digits follow, so the letter after it must not be one of a to
    // f.
    const char nfc[] = "m\xc3\xbcller@example.org";
    const char nfdUpper[] = "MU\xcc\x88LLER@EXAMPLE.ORG";
    // Added decomposed and in capitals, then used composed and decomposed in lower case: both
    // parts of the comparison are needed for either sign-in to succeed.
    addUser(server, nfdUpper);
    Connect connect;
    EXPECT_TRUE(browserSignIn(api, connect, nfc, password));
    EXPECT_TRUE(browserSignIn(api, connect, "mu\xcc\x88ller@example.org", password));

    // Turns the database back to version 2 with an address stored as it was typed, so that the
    // server has to upgrade it on opening. Triggers and index go before the columns, because
    // SQLite refuses to drop a column they use. Whatever a later schema step adds must be removed
    // here too, or that step meets something that already exists.
    editDatabase(server, "UPDATE users SET email = 'MU\xcc\x88LLER@EXAMPLE.ORG'; DROP TABLE known_browsers; "
                         "DROP TRIGGER items_used_insert; DROP TRIGGER items_used_update; DROP TRIGGER items_used_delete; "
                         "DROP INDEX items_pending; ALTER TABLE items DROP COLUMN pending_at; ALTER TABLE items DROP COLUMN pending_blob_file; ALTER TABLE items DROP COLUMN pending_blob_size; "
                         "ALTER TABLE items DROP COLUMN pending_blob_hash; ALTER TABLE items DROP COLUMN pending_revision; "
                         "ALTER TABLE items DROP COLUMN pending_base; ALTER TABLE items ADD COLUMN meta TEXT; DROP TABLE descriptions; "
                         "ALTER TABLE items DROP COLUMN meta_size; "
                         "ALTER TABLE accounts DROP COLUMN departure; DROP TABLE departed_accounts; "
                         "PRAGMA user_version = 2;");
    const auto code = browserSignIn(api, connect, nfc, password);
    ASSERT_TRUE(code);
    const Reply token = api.post("/api/v1/connect/token", json {{"code", *code}, {"verifier", connect.verifier}});
    // The reply has the composed lower-case form, although the row held the decomposed capitals:
    // the upgrade rewrote the stored address.
    EXPECT_EQ(api.get("/api/v1/me", user(token.json().value("token", ""))).json()["email"], nfc);
}

// Two users whose stored addresses differ only in normal form become equal
// in canonical form when the server moves to comparing so: each keeps
// signing in with the address it was added with, to its own account, its
// wrong passwords lock only itself, and the administrator is told.
TEST(AccountService, UsersWhoseAddressesBecomeEqualKeepTheirOwnAccounts)
{
    // Raises the limit per client address far above the number of sign-ins made here, so that the
    // lock on a single user is what answers.
    ServerProcess server({QStringLiteral("--sign-in-limit"), QStringLiteral("100")});
    RawApi api(server);
    const char nfc[] = "m\xc3\xbcller@example.org";
    const char nfd[] = "mu\xcc\x88ller@example.org";
    const std::string first = addUser(server, nfc);
    // Added under an unrelated address, since the decomposed spelling would already count as the
    // first user's. The database is changed to it afterwards.
    const QStringList addSecond = {QStringLiteral("add-user"), QStringLiteral("--email"), QStringLiteral("b@example.org"),
                                   QStringLiteral("--name"), QStringLiteral("Bernd Muster")};
    // A different password, so that a successful sign-in also proves which of the two users was
    // meant.
    const std::string second = server.admin(addSecond, "anderes-geheimnis\n").trimmed().toStdString();
    // Gives the second user the decomposed spelling and turns the schema back to version 2 as in
    // the test above. The upgrade then finds two rows that differ as bytes and are equal in NFC.
    editDatabase(server, "UPDATE users SET email = 'mu\xcc\x88ller@example.org' WHERE email = 'b@example.org'; "
                         "DROP TABLE known_browsers; "
                         "DROP TRIGGER items_used_insert; DROP TRIGGER items_used_update; DROP TRIGGER items_used_delete; "
                         "DROP INDEX items_pending; ALTER TABLE items DROP COLUMN pending_at; ALTER TABLE items DROP COLUMN pending_blob_file; ALTER TABLE items DROP COLUMN pending_blob_size; "
                         "ALTER TABLE items DROP COLUMN pending_blob_hash; ALTER TABLE items DROP COLUMN pending_revision; "
                         "ALTER TABLE items DROP COLUMN pending_base; ALTER TABLE items ADD COLUMN meta TEXT; DROP TABLE descriptions; "
                         "ALTER TABLE items DROP COLUMN meta_size; ALTER TABLE accounts DROP COLUMN departure; DROP TABLE departed_accounts; PRAGMA user_version = 2;");

    const std::string log = server.log().toStdString();
    const std::string warning = "warning: users " + second + R"( "mu\u0308ller@example.org" and )" + first
        + R"( "m\u00fcller@example.org" have the same e-mail address)";
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    const std::string listed = server.admin({QStringLiteral("users")}).toStdString();
    // The list prints the addresses unescaped, tabs between the columns, and each of the two lines
    // names the id of the other user.
    EXPECT_NE(listed.find(first + '\t' + nfc + "\tErika Muster\tsame address as " + second + '\n'), std::string::npos) << listed;
    EXPECT_NE(listed.find(second + '\t' + nfd + "\tBernd Muster\tsame address as " + first + '\n'), std::string::npos) << listed;

    // The address each signed in as, or empty.
    Connect connect;
    // Goes all the way to /api/v1/me, because a successful sign-in alone would not tell whose
    // account was opened. A refused sign-in gives an empty text.
    auto signedInAs = [&](const char* email, const std::string& secret) -> std::string {
        const auto code = browserSignIn(api, connect, email, secret);
        if (!code)
            return {};
        const Reply token = api.post("/api/v1/connect/token", json {{"code", *code}, {"verifier", connect.verifier}});
        return api.get("/api/v1/me", user(token.json().value("token", ""))).json().value("email", "");
    };
    EXPECT_EQ(signedInAs(nfc, password), nfc);
    EXPECT_EQ(signedInAs(nfd, "anderes-geheimnis"), nfd);
    // Composed but with a capital letter, so it equals neither stored spelling byte for byte and
    // is settled by the canonical form, which belongs to the first user.
    EXPECT_EQ(signedInAs("M\xc3\x9cLLER@example.org", password), nfc) << "the canonical form stays the first user's";

    // Ten failures against the second user's spelling. The first user can still sign in
    // afterwards, so failures must be counted per user and not per canonical address, which both
    // share.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(browserSignIn(api, connect, nfd, "falsch"), std::nullopt) << i;
    EXPECT_EQ(signedInAs(nfd, "anderes-geheimnis"), "") << "locked after ten wrong passwords";
    EXPECT_EQ(signedInAs(nfc, password), nfc) << "the other user's budget is untouched";
}

// Every sign-in on the page runs the password hash, for unknown addresses
// too: one client address may try only so often, the others keep theirs.
// One a minute, so that the budget has not grown back however long a busy
// machine takes for one password hash.
TEST(AccountService, TheSignInPageHasABudgetPerAddress)
{
    // A budget of one: the first post, for an address that does not exist, uses it up, and the
    // second is refused although its password is right.
    ServerProcess server({QStringLiteral("--sign-in-limit"), QStringLiteral("1")});
    RawApi api(server);
    addUser(server, "erika@example.org");
    Connect connect;
    const std::string wrong = formBody(connect.form("niemand@example.org", "falsch"));
    ASSERT_EQ(api.post("/connect", wrong, {}, "application/x-www-form-urlencoded").status, 401);
    const Reply refused = api.post("/connect", formBody(connect.form("erika@example.org", password)), {},
                                   "application/x-www-form-urlencoded");
    EXPECT_EQ(refused.status, 429) << "even the right password, once the budget is spent";
    // atoi gives 0 for text without a number, so this demands that the header is there and names
    // at least one second.
    EXPECT_GE(std::atoi(refused.header("Retry-After").c_str()), 1);
    EXPECT_NE(refused.body.find("Zu viele Anfragen von dieser Adresse. Bitte später erneut versuchen."), std::string::npos);
    EXPECT_NE(refused.body.find("<form"), std::string::npos) << "the page stays usable";

    const std::string right = formBody(connect.form("erika@example.org", password));
    // Connects from a second loopback address, which the server counts as another client. The
    // request is therefore written by hand on that socket.
    const int fd = RawApi::connectFrom("127.0.0.2", server.port());
    ASSERT_GE(fd, 0);
    // Content-Length is the byte count of the encoded form. Connection: close makes the server end
    // the connection, which is what lets reading to the end finish.
    const std::string request = "POST /connect HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
        + std::to_string(right.size()) + "\r\n\r\n" + right;
    ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
    // The first 12 characters are the protocol, a space and the status: 8 + 1 + 3. A 303 means the
    // sign-in went through, so the spent budget was the other address's alone.
    EXPECT_EQ(RawApi::readToEnd(fd).substr(0, 12), "HTTP/1.1 303");
    ::close(fd);
}

// A new device pairs in steps: it files a request with the user's token, a computer of the archive
// sees it and answers with the sealed key, and the device fetches that and removes the request.
// The strangers' attempts are made while the request is waiting, so that there is something to be
// kept from them.
TEST(AccountService, RegistrationLinksTheArchiveAndPairingRelaysTheSealedKey)
{
    ServerProcess server({QStringLiteral("--registration"), QStringLiteral("closed")});
    RawApi api(server);
    const std::string token = userToken(server, api, "erika@example.org");
    const std::string otherToken = userToken(server, api, "max@example.org");

    // Without an archive there is nothing to pair with.
    const json start = {{"publicKey", Base64URL::encode(secureRandomBytes(32)).toStdString()}, {"device", "Neues Gerät"}};
    // The request is well formed and the user is signed in; it fails because no archive is linked
    // to the user yet.
    EXPECT_EQ(api.post("/api/v1/pairing", start, user(token)).status, 404);

    // Administrator-made users may create their archive on a closed server.
    TestAccount account;
    // Sending the user's token with the registration does two things: it lets the account in
    // although registration is closed, and it links the two, as vaultId then shows.
    account.create(api, server.baseUrl(), user(token));
    EXPECT_EQ(api.get("/api/v1/me", user(token)).json()["vaultId"], account.id());
    // The account is new, so the conflict lies with the user, who already has an archive.
    EXPECT_EQ(api.post("/api/v1/accounts", TestAccount().registration(), user(token)).status, 409);
    // A token that is not valid gives 401 and is not simply ignored, which on this closed server
    // would give 403.
    EXPECT_EQ(api.post("/api/v1/accounts", TestAccount().registration(), user("made-up")).status, 401);

    EXPECT_EQ(api.post("/api/v1/pairing", start).status, 401);
    // "AAAA" is proper Base64 but stands for 3 bytes, where the accepted request has a key of 32.
    EXPECT_EQ(api.post("/api/v1/pairing", json {{"publicKey", "AAAA"}, {"device", "x"}}, user(token)).status, 400);
    const Reply started = api.post("/api/v1/pairing", start, user(token));
    ASSERT_EQ(started.status, 201) << started.body;
    const std::string id = started.json()["id"];
    // The request returns the device's public key unchanged, since the answering computer seals
    // for it. The sealed field is missing until there is an answer.
    EXPECT_EQ(started.json()["publicKey"], start["publicKey"]);
    EXPECT_FALSE(started.json().contains("sealed"));

    // Asked with the archive's session, not with the user's token: this is the side that approves.
    const json waiting = api.get("/api/v1/pairing", account.auth()).json();
    ASSERT_EQ(waiting["pairings"].size(), 1u);
    EXPECT_EQ(waiting["pairings"][0]["device"], "Neues Gerät");

    // Strangers neither see nor answer the request.
    TestAccount stranger;
    stranger.create(api, server.baseUrl(), user(otherToken));
    EXPECT_TRUE(api.get("/api/v1/pairing", stranger.auth()).json()["pairings"].empty());
    // The other user's session and token are both tried, on reading, answering and removing. They
    // get 404, as for an id that does not exist.
    EXPECT_EQ(api.get("/api/v1/pairing/" + id, stranger.auth()).status, 404);
    EXPECT_EQ(api.get("/api/v1/pairing/" + id, user(otherToken)).status, 404);
    EXPECT_EQ(api.put("/api/v1/pairing/" + id, json {{"sealed", "c2VhbGVk"}}, stranger.auth()).status, 404);
    EXPECT_EQ(api.del("/api/v1/pairing/" + id, stranger.auth()).status, 404);

    // Random bytes do for the sealed key, as the server has only to pass the text on unchanged.
    const std::string sealed = Base64URL::encode(secureRandomBytes(93)).toStdString();
    EXPECT_EQ(api.put("/api/v1/pairing/" + id, json {{"sealed", sealed}}, account.auth()).status, 200);
    const Reply approved = api.get("/api/v1/pairing/" + id, user(token));
    ASSERT_EQ(approved.status, 200);
    EXPECT_EQ(approved.json()["sealed"], sealed);
    // An answered request leaves the waiting list but can still be read by its id, or the new
    // device could not fetch the key.
    EXPECT_TRUE(api.get("/api/v1/pairing", account.auth()).json()["pairings"].empty());

    EXPECT_EQ(api.del("/api/v1/pairing/" + id, user(token)).status, 200);
    // Removed by the device, the request gives 404; an id that is malformed gives 400 instead.
    EXPECT_EQ(api.get("/api/v1/pairing/" + id, user(token)).status, 404);
    EXPECT_EQ(api.get("/api/v1/pairing/nonsense", user(token)).status, 400);
}

// A grant is stored under an id the client chooses, listed for its account and removed again. As
// the id is not the server's, the test also checks that a second account cannot store under one in
// use.
TEST(AccountService, BrowserKeysAreGrantedListedAndRevoked)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    TestAccount stranger;
    stranger.create(api, server.baseUrl());
    const std::string id = randomItemId();
    json grant = {{"exchangeKey", Base64URL::encode(secureRandomBytes(32)).toStdString()},
                  {"webKey", Base64URL::encode(secureRandomBytes(32)).toStdString()},
                  {"sealed", Base64URL::encode(secureRandomBytes(171)).toStdString()},
                  {"name", "Firmenrechner"}};

    json shortKey = grant;
    // One byte short of the 32 the valid grant has, with the other fields left right, so the
    // length of this key is what is refused.
    shortKey["webKey"] = Base64URL::encode(secureRandomBytes(31)).toStdString();
    EXPECT_EQ(api.put("/api/v1/webpair/" + id, shortKey, account.auth()).status, 400);
    // The same body without a session, then with one: what decides is the session.
    EXPECT_EQ(api.put("/api/v1/webpair/" + id, grant).status, 401);
    ASSERT_EQ(api.put("/api/v1/webpair/" + id, grant, account.auth()).status, 200);
    EXPECT_EQ(api.put("/api/v1/webpair/" + id, grant, stranger.auth()).status, 404) << "no taking over another's grant";

    const json keys = api.get("/api/v1/webkeys", account.auth()).json()["webKeys"];
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0]["id"], id);
    EXPECT_EQ(keys[0]["name"], "Firmenrechner");
    EXPECT_EQ(keys[0]["hasPasskey"], false);
    // Left out until the key has been used, while hasPasskey is present and false from the start.
    EXPECT_FALSE(keys[0].contains("lastUsedAt"));
    EXPECT_TRUE(api.get("/api/v1/webkeys", stranger.auth()).json()["webKeys"].empty());

    // The stranger tries first, while the key still exists. The 200 that follows for its owner
    // proves that the refused attempt removed nothing.
    EXPECT_EQ(api.del("/api/v1/webkeys/" + id, stranger.auth()).status, 404);
    EXPECT_EQ(api.del("/api/v1/webkeys/" + id, account.auth()).status, 200);
    EXPECT_TRUE(api.get("/api/v1/webkeys", account.auth()).json()["webKeys"].empty());
    // Removing it a second time gives 404 and not another 200, so a client can tell that the key
    // was already gone.
    EXPECT_EQ(api.del("/api/v1/webkeys/" + id, account.auth()).status, 404);
}
