/*
 * Drives the account routes of the server over HTTP: registration, sign-in by signed challenge,
 * session listing and revocation, key rotation, deletion, and the word an account leaves behind
 * when it departs. A test starts its own ServerProcess and talks to it through a RawApi, so
 * nothing carries over from one test to the next. A TestAccount holds the keys and the session
 * token; a request that needs a proof asks for a challenge, signs it and sends both back. An
 * attempt spends its challenge, so helpers fetch a new one per call. Within a test the order
 * matters, because later checks build on what earlier requests left.
 */
#include "RawApi.h"

#include <QRegularExpression>

#include <functional>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// Deletes the account with a proof of its key, leaving the word for its
// other computers: the status.
int deleteLeaving(RawApi& api, const ServerProcess& server, const TestAccount& account, const std::string& departure)
{
    // Fetched anew per call, since a challenge is good for one attempt. The request carries the
    // session as well as the proof: the tests below show that a session with a foreign signature
    // is refused.
    const auto [challenge, signature] = account.signedChallenge(api, server.baseUrl());
    return api.post("/api/v1/account/delete", json {{"challenge", challenge}, {"signature", signature}, {"departure", departure}},
                    account.auth())
        .status;
}

// Accepts the UTC form with whole seconds: "2024-05-01T12:00:00Z" matches, while a fraction such
// as "12:00:00.5Z" or an offset such as "+00:00" does not. Digits are checked, not their ranges.
// The string test comes first because get<std::string>() throws on another JSON type; a null or a
// number thus yields false.
bool isRfc3339(const json& value)
{
    // Static, so that the pattern is compiled once and reused by later calls.
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
    return value.is_string() && form.match(QString::fromStdString(value.get<std::string>())).hasMatch();
}

} // namespace

// Follows a new account from the public server description through registration to its own
// description and its session. The values expected are those of an untouched account, so nothing
// may be uploaded before they are read.
TEST(AccountEndpoints, RegistersSignsInAndDescribesTheAccount)
{
    ServerProcess server;
    RawApi api(server);
    const Reply info = api.get("/api/v1/server");
    // ASSERT rather than EXPECT, because the lines below read the body and would say nothing
    // useful about an error reply.
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.json()["product"], "kestrovalen");
    EXPECT_EQ(info.json()["apiVersion"], 1);
    EXPECT_EQ(info.json()["registration"], "open");
    EXPECT_TRUE(isRfc3339(info.json()["stats"]["onlineSince"]));

    TestAccount account;
    account.create(api, server.baseUrl());
    EXPECT_EQ(account.token.size(), 43u);

    const Reply described = api.get("/api/v1/account", account.auth());
    ASSERT_EQ(described.status, 200);
    const json body = described.json();
    EXPECT_EQ(body["id"], account.id());
    // The server has to hand the wrapped key back exactly as it was registered, since the client
    // must unwrap it again.
    EXPECT_EQ(body["wrappedMasterKey"], account.wrappedMasterKey);
    EXPECT_EQ(body["usedBytes"], 0);
    EXPECT_EQ(body["revision"], 0);
    EXPECT_GT(body["quotaBytes"].get<int64_t>(), 0);

    // Creating the account has also signed it in, so exactly one session exists, and it is the one
    // asking.
    const Reply sessions = api.get("/api/v1/account/sessions", account.auth());
    ASSERT_EQ(sessions.status, 200);
    ASSERT_TRUE(sessions.json().is_array());
    ASSERT_EQ(sessions.json().size(), 1u);
    const json session = sessions.json()[0];
    // The name that TestAccount::create signs in with. Its umlaut also shows that text beyond
    // ASCII survives the way through JSON and storage.
    EXPECT_EQ(session["deviceName"], "Testgerät");
    EXPECT_EQ(session["current"], true);
    for (const char* key : {"createdAt", "lastUsedAt", "expiresAt"})
        EXPECT_TRUE(isRfc3339(session[key])) << key;

    // The public counter is read again after the registration, so it must include the one account
    // made here.
    EXPECT_EQ(api.get("/api/v1/server").json()["stats"]["accounts"], 1);
}

// Starts from a valid registration and breaks one field per case, so that a 400 can be traced to
// that field. The valid body is posted after the cases, not before, so that an id already taken
// cannot be what refuses them.
TEST(AccountEndpoints, RefusesMalformedRegistrations)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    const json valid = account.registration();
    struct Case {
        const char* what;
        std::string body;
    };
    // Gives the valid registration with one field replaced, or removed when the value is null; a
    // field holding JSON null can therefore not be made with it. The result is text, not json, so
    // that the table can also hold bodies that do not parse.
    auto changed = [&](const char* key, json value) {
        json body = valid;
        if (value.is_null())
            body.erase(key);
        else
            body[key] = value;
        return body.dump();
    };
    // The first two bodies are wrong as a whole, the others in one field. The key of 31 bytes is
    // proper Base64 but one byte short of the 32 an Ed25519 public key has, so it checks the
    // length and not the decoding.
    const std::vector<Case> cases = {
        {"not JSON", "{\"id\":"},
        {"an array", "[]"},
        {"id missing", changed("id", nullptr)},
        {"id no UUID", changed("id", "../../etc/passwd")},
        {"public key missing", changed("publicKey", nullptr)},
        {"public key of 31 bytes", changed("publicKey", Base64::encode(QByteArray(31, 'k')).toStdString())},
        {"public key a number", changed("publicKey", 12)},
        {"wrapped key not Base64", changed("wrappedMasterKey", "not base64!")},
    };
    for (const auto& c : cases) {
        const Reply reply = api.post("/api/v1/accounts", c.body);
        EXPECT_EQ(reply.status, 400) << c.what;
        EXPECT_TRUE(reply.json()["message"].is_string()) << c.what;
    }
    // The 201 shows two things: the base of the cases above was valid, and none of the refused
    // bodies had claimed the id. Only then does the same body give 409.
    EXPECT_EQ(api.post("/api/v1/accounts", valid).status, 201);
    EXPECT_EQ(api.post("/api/v1/accounts", valid).status, 409);
    // Upper-case ids name the same account.
    json upper = valid;
    upper["id"] = QString::fromStdString(account.id()).toUpper().toStdString();
    EXPECT_EQ(api.post("/api/v1/accounts", upper).status, 409);
}

// Starts one server per mode. The inner block ends the closed server before the one with
// invitations is started.
TEST(AccountEndpoints, RegistrationFollowsTheConfiguredMode)
{
    {
        ServerProcess server({QStringLiteral("--registration"), QStringLiteral("closed")});
        RawApi api(server);
        // A new TestAccount per request gives a new id, so that a conflict with an earlier
        // registration cannot be mistaken for the refusal by mode.
        const Reply refused = api.post("/api/v1/accounts", TestAccount().registration());
        EXPECT_EQ(refused.status, 403);
        EXPECT_FALSE(refused.json()["message"].get<std::string>().empty());
    }
    ServerProcess server({QStringLiteral("--registration"), QStringLiteral("invite")});
    RawApi api(server);
    EXPECT_EQ(api.get("/api/v1/server").json()["registration"], "invite");
    EXPECT_EQ(api.post("/api/v1/accounts", TestAccount().registration()).status, 403);
    json wrongInvite = TestAccount().registration();
    wrongInvite["invite"] = "made-up";
    EXPECT_EQ(api.post("/api/v1/accounts", wrongInvite).status, 403);

    // The command prints the code as a line. Without trimming, the line break would become part of
    // the code sent below and it would not match.
    const std::string code = server.admin({QStringLiteral("registration-invite")}).trimmed().toStdString();
    json invited = TestAccount().registration();
    invited["invite"] = code;
    EXPECT_EQ(api.post("/api/v1/accounts", invited).status, 201);
    // Another account with the same code: its id is new, so the 403 can come only from the
    // invitation being used up.
    json again = TestAccount().registration();
    again["invite"] = code;
    EXPECT_EQ(api.post("/api/v1/accounts", again).status, 403) << "an invitation is good for one account";
}

// Varies one part of the proof per block (the signer, the account the challenge was issued for,
// the server address, the signature's form) and leaves the rest right, so that the part under test
// is what gets refused. Blocks fetch their own challenge because the one before has been spent.
TEST(AccountEndpoints, SignInRefusesEveryProofThatDoesNotHold)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    TestAccount other;
    other.create(api, server.baseUrl());

    // Takes id, challenge and signature apart from each other, so that the blocks below can
    // combine parts that belong to different accounts.
    auto session = [&](const std::string& accountId, const std::string& challenge, const std::string& signature) {
        return api.post("/api/v1/auth/session", json {{"accountId", accountId},
                                                       {"challenge", challenge},
                                                       {"signature", signature},
                                                       {"deviceName", "x"}});
    };
    // The default makes a reply without a challenge come back as an empty text, which then fails
    // at the status checked by the caller.
    auto challengeFor = [&](const std::string& accountId) {
        return api.post("/api/v1/auth/challenge", json {{"accountId", accountId}}).json().value("challenge", "");
    };
    // The signature covers the server address as well as the challenge. The parsed address is
    // dereferenced unchecked, so url must be one that parses.
    auto sign = [](const TestAccount& who, const std::string& challenge, const QString& url) {
        return who.keys.sign(QString::fromStdString(challenge), *Url::parse(url)).toStdString();
    };

    {
        // A challenge is spent by its first use.
        const std::string challenge = challengeFor(account.id());
        EXPECT_EQ(session(account.id(), challenge, sign(account, challenge, server.baseUrl())).status, 200);
        // Same challenge and a signature that holds, as the line before has just shown; what has
        // changed is that the challenge is used up.
        EXPECT_EQ(session(account.id(), challenge, sign(account, challenge, server.baseUrl())).status, 401);
    }
    {
        // ... also by a failed one.
        const std::string challenge = challengeFor(account.id());
        // The wrong signature goes first and the right one second. If a failure left the challenge
        // usable, the second line would give 200 and one challenge could be tried with many
        // signatures.
        EXPECT_EQ(session(account.id(), challenge, sign(other, challenge, server.baseUrl())).status, 401);
        EXPECT_EQ(session(account.id(), challenge, sign(account, challenge, server.baseUrl())).status, 401);
    }
    {
        // A challenge handed out for another account.
        const std::string challenge = challengeFor(other.id());
        // The signature fits the challenge and the account's key, and the challenge is real. It is
        // refused because it was issued for the other id, so the server must remember whom it gave
        // a challenge to.
        EXPECT_EQ(session(account.id(), challenge, sign(account, challenge, server.baseUrl())).status, 401);
    }
    {
        // A proof made for another server, such as one that relays.
        const std::string challenge = challengeFor(account.id());
        // Keeps this server's port and changes scheme and host. The signature is right for that
        // address, so the refusal shows that the server checks the proof against its own address
        // and not against one the client names.
        const QString elsewhere = QStringLiteral("https://kestrovalen.example:%1").arg(server.port());
        EXPECT_EQ(session(account.id(), challenge, sign(account, challenge, elsewhere)).status, 401);
    }
    {
        const std::string challenge = challengeFor(account.id());
        // Well-formed Base64 for 3 bytes (4 characters of 6 bits), where an Ed25519 signature has
        // 64. It counts as a proof that fails, 401, and not as a malformed request.
        EXPECT_EQ(session(account.id(), challenge, "AAAA").status, 401);
    }
    // Correctly signed by the right key, but the text did not come from the server.
    EXPECT_EQ(session(account.id(), "never-issued", sign(account, "never-issued", server.baseUrl())).status, 401);
    {
        // Unknown accounts get a challenge like any other, then 401.
        TestAccount stranger;
        const std::string challenge = challengeFor(stranger.id());
        // The unknown id is answered in the usual form, and the refusal comes at sign-in with the
        // same status as a wrong signature. Asking for a challenge therefore does not tell which
        // ids are registered.
        EXPECT_EQ(challenge.size(), 43u);
        EXPECT_EQ(session(stranger.id(), challenge, sign(stranger, challenge, server.baseUrl())).status, 401);
    }
    {
        // Every loopback name reaches this server, so each signs a valid proof.
        const std::string challenge = challengeFor(account.id());
        const QString localhost = QStringLiteral("http://localhost:%1").arg(server.port());
        EXPECT_EQ(session(account.id(), challenge, sign(account, challenge, localhost)).status, 200);
    }
    // An id that is no UUID is refused at once, unlike the well-formed unknown id above, which
    // gets its challenge.
    EXPECT_EQ(api.post("/api/v1/auth/challenge", json {{"accountId", "nope"}}).status, 400);
    EXPECT_EQ(api.post("/api/v1/auth/session", std::string("{")).status, 400);
}

// Sets up two sessions of one account and one of another, then checks listing, revoking from a
// different session, and signing out. The refused attempts come before the successful ones, so
// that the session is still there to be refused.
TEST(AccountEndpoints, SessionsAreListedRevokedAndEnded)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount laptop;
    laptop.create(api, server.baseUrl());
    // The copy takes over keys and id, hence it must be made after create. Signing in then gives
    // the copy a token of its own, which makes laptop and phone two sessions of the same account.
    TestAccount phone = laptop;
    phone.signIn(api, server.baseUrl(), "Telefon");
    TestAccount stranger;
    stranger.create(api, server.baseUrl());

    const json sessions = api.get("/api/v1/account/sessions", laptop.auth()).json();
    ASSERT_EQ(sessions.size(), 2u);
    std::string phoneSession;
    for (const auto& s : sessions) {
        // The list is asked for with the laptop's token, so "current" has to be true for
        // "Testgerät" and false for "Telefon".
        EXPECT_EQ(s["current"], s["deviceName"] == "Testgerät");
        if (s["deviceName"] == "Telefon")
            phoneSession = s["id"];
    }
    // With an empty id the paths below would end in "sessions/" and test a different address, so
    // the test stops here.
    ASSERT_FALSE(phoneSession.empty());

    // Another account can neither see nor end the session.
    EXPECT_EQ(api.get("/api/v1/account/sessions", stranger.auth()).json().size(), 1u);
    // Answered as if the session did not exist, which does not confirm the id to a stranger. The
    // next line proves that the phone is still signed in.
    EXPECT_EQ(api.del("/api/v1/account/sessions/" + phoneSession, stranger.auth()).status, 404);
    EXPECT_EQ(api.get("/api/v1/account", phone.auth()).status, 200);

    // A well-formed id that belongs to no session gives 404; text that is no id at all gives 400.
    EXPECT_EQ(api.del("/api/v1/account/sessions/" + randomItemId(), laptop.auth()).status, 404);
    EXPECT_EQ(api.del("/api/v1/account/sessions/not-an-id", laptop.auth()).status, 400);
    // One session may end another of the same account, and the ended one is refused from its next
    // request on.
    EXPECT_EQ(api.del("/api/v1/account/sessions/" + phoneSession, laptop.auth()).status, 200);
    EXPECT_EQ(api.get("/api/v1/account", phone.auth()).status, 401);

    // Signing out names no session: the token that makes the request is the one ended. The
    // stranger's session must outlive it.
    EXPECT_EQ(api.del("/api/v1/auth/session", laptop.auth()).status, 200);
    EXPECT_EQ(api.get("/api/v1/account", laptop.auth()).status, 401);
    EXPECT_EQ(api.get("/api/v1/account", stranger.auth()).status, 200);
}

TEST(AccountEndpoints, ExpiredSessionsAreRefused)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    // Moves the stored expiry to the far past instead of waiting for it. The token itself stays as
    // it was, so the 401 below rests on the stored time alone.
    editDatabase(server, "UPDATE sessions SET expires_at = 1");
    RawApi again(server);
    EXPECT_EQ(again.get("/api/v1/account", account.auth()).status, 401);
    // Asked on a second route as well, so that the expiry is shown to hold for the files and not
    // just for the account's description.
    EXPECT_EQ(again.get("/api/v1/items?since=0", account.auth()).status, 401);
}

// Two accounts with one blob each, 1000 and 10 bytes, so that the sizes and the file count tell
// whose data is gone. The refused deletions come first and must leave the 1000 bytes in place.
TEST(AccountEndpoints, DeletionNeedsAFreshProofAndLeavesNothing)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    TestAccount other;
    other.create(api, server.baseUrl());
    ASSERT_EQ(api.putBlob(account.token, randomItemId(), randomBytes(1000)).status, 200);
    ASSERT_EQ(api.putBlob(other.token, randomItemId(), randomBytes(10)).status, 200);

    {
        // Signed by another account's key: refused, nothing removed.
        const auto [challenge, signature] = other.signedChallenge(api, server.baseUrl());
        // Two ways to fail: a challenge and signature that fit each other but belong to the other
        // account, then this account's own challenge under the other's signature. They use
        // separate challenges, so that the second is not refused merely because the first was
        // spent.
        const auto [ownChallenge, ownSignature] = account.signedChallenge(api, server.baseUrl());
        EXPECT_EQ(api.post("/api/v1/account/delete", json {{"challenge", challenge}, {"signature", signature}},
                           account.auth())
                      .status,
                  401);
        EXPECT_EQ(api.post("/api/v1/account/delete", json {{"challenge", ownChallenge}, {"signature", signature}},
                           account.auth())
                      .status,
                  401);
        EXPECT_EQ(api.get("/api/v1/account", account.auth()).json()["usedBytes"], 1000);
    }
    // A new pair, since the challenge in the block above has already been through a refused
    // attempt.
    const auto [challenge, signature] = account.signedChallenge(api, server.baseUrl());
    EXPECT_EQ(api.post("/api/v1/account/delete", json {{"challenge", challenge}, {"signature", signature}}, account.auth())
                  .status,
              200);
    EXPECT_EQ(api.get("/api/v1/account", account.auth()).status, 401);
    // Only its key is kept, so that its computers are told it is gone.
    const auto [again, againSigned] = account.signedChallenge(api, server.baseUrl());
    const Reply told = api.post("/api/v1/auth/session",
        json {{"accountId", account.id()}, {"challenge", again}, {"signature", againSigned}, {"deviceName", "x"}});
    // Not 401: the proof holds, but the account is no longer here. The departure is null because
    // the deletion above was sent without one; deleteLeaving is the variant that sends it.
    EXPECT_EQ(told.status, 421);
    EXPECT_TRUE(told.json()["departure"].is_null()) << told.body;
    // Only the other account's one blob file is left.
    EXPECT_EQ(blobFiles(server), 1);
    EXPECT_EQ(api.get("/api/v1/account", other.auth()).json()["usedBytes"], 10);
    // The id is its owner's again.
    EXPECT_EQ(api.post("/api/v1/accounts", account.provenRegistration(api, server.baseUrl())).status, 201);
}

// Replaces key and wrapped master key, first with a proof by the wrong key and then by the current
// one. Afterwards the same id must accept the new key and refuse the old.
TEST(AccountEndpoints, RotationReplacesKeyAndWrappedMasterKey)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    TestAccount replacement;
    // What is wrapped does not matter here: the test compares the text the server returns with the
    // text it was sent.
    const std::string wrapped = replacement.keys.wrap(MasterKey()).toStdString();

    // Signed by the very key that is to be installed. The valid session and the new key together
    // must not suffice; the key now in force has to agree.
    const auto [forged, forgedSignature] = replacement.signedChallenge(api, server.baseUrl());
    EXPECT_EQ(api.put("/api/v1/account/key",
                      json {{"challenge", forged},
                            {"signature", forgedSignature},
                            {"publicKey", replacement.keys.publicKeyBase64().toStdString()},
                            {"wrappedMasterKey", wrapped}},
                      account.auth())
                  .status,
              401);

    // The body differs from the refused one in challenge and signature alone, so the change from
    // 401 to 200 is owed to the proof.
    const auto [challenge, signature] = account.signedChallenge(api, server.baseUrl());
    ASSERT_EQ(api.put("/api/v1/account/key",
                      json {{"challenge", challenge},
                            {"signature", signature},
                            {"publicKey", replacement.keys.publicKeyBase64().toStdString()},
                            {"wrappedMasterKey", wrapped}},
                      account.auth())
                  .status,
              200);
    // Read with the token from before the rotation, which shows both the stored change and that
    // the session lives on.
    EXPECT_EQ(api.get("/api/v1/account", account.auth()).json()["wrappedMasterKey"], wrapped);

    // The account keeps its id; from now on only the new key signs for it.
    auto signInWith = [&](const Ed25519PrivateKey& key) {
        const std::string text = api.post("/api/v1/auth/challenge", json {{"accountId", account.id()}}).json()["challenge"];
        // The proof is put together by hand from the server's origin, the account's id and the
        // challenge. After a rotation the id belongs to one TestAccount and the valid key to the
        // other, so a helper that takes both from one object would not do.
        const QByteArray proof = signInProof(Url::parse(server.baseUrl())->kestrovalenOrigin(), account.keys.accountID(),
                                             QString::fromStdString(text));
        return api
            .post("/api/v1/auth/session", json {{"accountId", account.id()},
                                                {"challenge", text},
                                                {"signature", Base64::encode(key.sign(proof)).toStdString()},
                                                {"deviceName", "x"}})
            .status;
    };
    EXPECT_EQ(signInWith(account.keys.signingKey()), 401);
    EXPECT_EQ(signInWith(replacement.keys.signingKey()), 200);
    EXPECT_EQ(api.get("/api/v1/account", account.auth()).status, 200) << "the rotating device stays signed in";
}

// An account's computer leaves word where the account went: only with the
// account's key, and then the server keeps the account's computers from
// synchronising there and hands them that word; the files stay readable.
// A deleted account's word reaches only a computer that proves its key.
TEST(AccountEndpoints, DepartureNeedsTheKeyAndTurnsTheAccountsComputersAway)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    TestAccount other;
    other.create(api, server.baseUrl());
    TestAccount second = account;
    second.signIn(api, server.baseUrl(), "Zweitrechner");
    const std::string item = randomItemId();
    // Uploaded before the account departs, so that there is something to be read afterwards.
    ASSERT_EQ(api.putBlob(account.token, item, "Datei").status, 200);
    const std::string word = "versiegelt";

    {
        // A session alone, or another account's proof, leaves nothing.
        const auto [challenge, signature] = other.signedChallenge(api, server.baseUrl());
        EXPECT_EQ(api.put("/api/v1/account/departure", json {{"challenge", challenge}, {"signature", signature},
                                                             {"departure", word}}, account.auth()).status,
                  401);
        // Without challenge and signature the request is incomplete, 400, whereas a complete one
        // with a foreign proof gives 401. The listing that follows still works, so neither of them
        // recorded a departure.
        EXPECT_EQ(api.put("/api/v1/account/departure", json {{"departure", word}}, account.auth()).status, 400);
        EXPECT_EQ(api.get("/api/v1/items?since=0", second.auth()).status, 200);
    }
    // Fetches a challenge per call and signs with the account's own key, the one case in which the
    // word is accepted.
    const auto leave = [&](const json& departure) {
        const auto [challenge, signature] = account.signedChallenge(api, server.baseUrl());
        return api.put("/api/v1/account/departure",
                       json {{"challenge", challenge}, {"signature", signature}, {"departure", departure}}, account.auth())
            .status;
    };
    // Everything below presumes the departure is recorded, so a failure ends the test.
    ASSERT_EQ(leave(word), 200);

    const auto meta = json {{"meta", "beschrieben"}, {"baseRevision", 0}};
    struct Case {
        const char* what;
        std::function<Reply()> request;
    };
    // One read and three changes, all sent with the second computer's session. The requests are
    // wrapped in functions so that the loop sends them one after the other. The refused deletion
    // must really leave the item alone, because its content is read below.
    const std::vector<Case> refused = {
        {"listing", [&] { return api.get("/api/v1/items?since=0", second.auth()); }},
        {"upload", [&] { return api.putBlob(second.token, randomItemId(), "neu"); }},
        {"description", [&] { return api.put("/api/v1/items/" + item, meta, second.auth()); }},
        {"deletion", [&] { return api.del("/api/v1/items/" + item, second.auth()); }},
    };
    for (const Case& step : refused) {
        const Reply reply = step.request();
        EXPECT_EQ(reply.status, 421) << step.what;
        // The refusal itself carries the word, so a computer learns it from whichever of these
        // requests it happens to make.
        EXPECT_EQ(reply.json()["departure"], word) << step.what;
    }
    EXPECT_EQ(api.get("/api/v1/items/" + item + "/blob", second.auth()).body, "Datei");
    // Asked for as such, what came in before the word can still be read.
    const Reply before = api.get("/api/v1/items?since=0&departed=1", second.auth());
    // The parameter departed=1 turns the same listing from 421 to 200. It holds one item: the
    // upload refused in the loop must not have been added.
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.json()["items"].size(), 1u);
    EXPECT_EQ(api.get("/api/v1/items?since=0", other.auth()).status, 200);

    // Deleted with a word: a computer that proves the key is told it, and no
    // one else learns anything.
    ASSERT_EQ(deleteLeaving(api, server, account, "gelöscht"), 200);
    // Names one account and lets another sign. With the same account twice this is an honest
    // sign-in; with two it is a claim without the key.
    const auto signIn = [&](const TestAccount& who, const TestAccount& signer) {
        const auto [challenge, signature] = signer.signedChallenge(api, server.baseUrl());
        return api.post("/api/v1/auth/session", json {{"accountId", who.id()}, {"challenge", challenge},
                                                      {"signature", signature}, {"deviceName", "x"}});
    };
    const Reply told = signIn(account, account);
    EXPECT_EQ(told.status, 421);
    // The word given with the deletion is told, not "versiegelt", which the account had left
    // earlier.
    EXPECT_EQ(told.json()["departure"], "gelöscht");
    const Reply stranger = signIn(account, other);
    // The stranger gets the plain status of a failed proof and no departure field, so the reply
    // does not reveal that there is a word.
    EXPECT_EQ(stranger.status, 401);
    EXPECT_FALSE(stranger.json().contains("departure"));

    // Registered anew by its owner, it left no more.
    ASSERT_EQ(api.post("/api/v1/accounts", account.provenRegistration(api, server.baseUrl())).status, 201);
    // 200 instead of 421: registering again has cleared the word that the same sign-in was told
    // before.
    EXPECT_EQ(signIn(account, account).status, 200);
}

// A deleted account's id stays its own: registering it again needs a proof
// of the key the server kept, so that no one who merely knows the id erases
// the word its other computers are to be told, nor takes the id from its
// owner, who still comes back with the same recovery key. A new id needs no
// proof.
TEST(AccountEndpoints, ADepartedIdIsRegisteredAgainOnlyByItsKeptKey)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    ASSERT_EQ(deleteLeaving(api, server, account, "gelöscht"), 200);
    // A stranger's key under the owner's id.
    TestAccount stranger;
    // Takes the body by value and exchanges only the id; the public key in it stays the
    // stranger's.
    const auto underTheId = [&](json body) {
        body["id"] = account.id();
        return body;
    };
    const auto strangersProof = [&] {
        // Signed by the stranger's key for the owner's id.
        const Reply issued = api.post("/api/v1/auth/challenge", json {{"accountId", account.id()}});
        const std::string challenge = issued.json().value("challenge", "");
        // Exactly the text the owner would sign: this server's origin, the owner's id and a
        // challenge issued for that id. Only the signing key is foreign, so the refusal must come
        // from checking the signature.
        const QByteArray proof = signInProof(Url::parse(server.baseUrl())->kestrovalenOrigin(), account.keys.accountID(),
                                             QString::fromStdString(challenge));
        // The body names the stranger's public key, and the signature fits it. A server that
        // checked the proof against the key in the body, and not the one it kept, would accept
        // this.
        json body = underTheId(stranger.registration());
        body["challenge"] = challenge;
        body["signature"] = Base64::encode(stranger.keys.signingKey().sign(proof)).toStdString();
        return body;
    };
    // Bodies are functions because the one with a proof must fetch its challenge when the attempt
    // is made.
    const struct {
        const char* what;
        std::function<json()> body;
    } refused[] = {
        {"without a proof", [&] { return underTheId(stranger.registration()); }},
        {"the owner's public key without a proof", [&] { return account.registration(); }},
        {"a proof by the stranger's own key", strangersProof},
    };
    // Stands for a computer that still holds the owner's key. It asks for a challenge per call, so
    // it can be repeated after each attempt.
    const auto otherComputer = [&] {
        const auto [challenge, signature] = account.signedChallenge(api, server.baseUrl());
        return api.post("/api/v1/auth/session", json {{"accountId", account.id()}, {"challenge", challenge},
                                                      {"signature", signature}, {"deviceName", "x"}});
    };
    // A refused registration must change nothing, so the word is asked for after each attempt and
    // not once at the end.
    for (const auto& attempt : refused) {
        EXPECT_EQ(api.post("/api/v1/accounts", attempt.body()).status, 401) << attempt.what;
        // The account's other computers are still told what became of it.
        const Reply told = otherComputer();
        EXPECT_EQ(told.status, 421) << attempt.what;
        EXPECT_EQ(told.json()["departure"], "gelöscht") << attempt.what;
    }
    // A new id needs none; its owner comes back with the kept key.
    EXPECT_EQ(api.post("/api/v1/accounts", stranger.registration()).status, 201);
    EXPECT_EQ(api.post("/api/v1/accounts", account.provenRegistration(api, server.baseUrl())).status, 201);
    // The id is an account again under the kept key, so the same sign-in that gave 421 in the loop
    // now succeeds.
    EXPECT_EQ(otherComputer().status, 200);
}
