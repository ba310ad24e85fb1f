/*
 * Runs share links end to end over HTTP, against a server process and an account that each test
 * creates for itself, so lists, view counts and used space start from nothing. A share is uploaded
 * with the account's credentials, then fetched by its id without any. The tests follow a link
 * through its states, from live to used up, revoked or expired, and compare the status codes,
 * messages and the owner's list at each step. The steps within a test build on each other: a fetch
 * spends a view and an accepted upload takes quota, so their order matters.
 */
#include "RawApi.h"

#include <QDateTime>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// Lifetime and view limit are strings so that a test can send values no number type would hold,
// such as "vier". The reply comes back unchecked, because refusals are as much of interest as
// successes.
Reply createShare(RawApi& api, const TestAccount& account, const std::string& bytes, const std::string& hours,
                  const std::string& views)
{
    httplib::Headers headers = account.auth();
    headers.emplace("X-Kestrovalen-Expires-Hours", hours);
    headers.emplace("X-Kestrovalen-Max-Views", views);
    return api.post("/api/v1/shares", bytes, headers, "application/octet-stream");
}

// A text that is not an ISO date gives an invalid QDateTime, for which secsTo and daysTo return 0,
// so the comparisons below fail instead of passing by accident.
QDateTime date(const json& text)
{
    return QDateTime::fromString(QString::fromStdString(text.get<std::string>()), Qt::ISODate);
}

} // namespace

TEST(ShareLinks, CreateFetchUntilTheLimitListAndRevoke)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    const std::string sealed = randomBytes(3000);

    const Reply created = createShare(api, account, sealed, "168", "2");
    // Stops the test here on failure, since the id read from the body is needed for all that
    // follows.
    ASSERT_EQ(created.status, 201) << created.body;
    const json link = created.json();
    const std::string id = link["id"];
    EXPECT_EQ(link["size"], 3000);
    EXPECT_EQ(link["maxViews"], 2);
    EXPECT_EQ(link["views"], 0);
    EXPECT_EQ(link["live"], true);
    EXPECT_FALSE(link.contains("revokedAt"));
    EXPECT_EQ(link["url"], server.baseUrl().toStdString() + "/s/" + id);
    // Compares the server's two timestamps with each other, not with the test's clock: 168 hours
    // must be exactly 604800 seconds.
    EXPECT_EQ(date(link["createdAt"]).secsTo(date(link["expiresAt"])), 168 * 3600);
    EXPECT_EQ(api.get("/api/v1/account", account.auth()).json()["usedBytes"], 3000);

    // The recipient needs no account; each fetch is a view.
    for (int view = 0; view < 2; ++view) {
        const Reply fetched = api.get("/s/" + id + "/bundle");
        ASSERT_EQ(fetched.status, 200);
        EXPECT_TRUE(fetched.body == sealed);
    }
    // Both allowed views are spent by the loop, so the third fetch gets 410, while an id that
    // never existed gets 404.
    const Reply exhausted = api.get("/s/" + id + "/bundle");
    EXPECT_EQ(exhausted.status, 410);
    EXPECT_TRUE(exhausted.json()["message"].is_string());
    EXPECT_EQ(api.get("/s/" + randomItemId() + "/bundle").status, 404);

    const Reply unlimited = createShare(api, account, "abc", "24", "0");
    ASSERT_EQ(unlimited.status, 201);
    EXPECT_FALSE(unlimited.json().contains("maxViews")) << "0 means no limit";
    const std::string other = unlimited.json()["id"];
    for (int view = 0; view < 3; ++view)
        EXPECT_EQ(api.get("/s/" + other + "/bundle").status, 200);

    // Another account neither sees the link nor can revoke it: it gets the same 404 as for an
    // unknown id, and the fetch afterwards proves the link still works.
    TestAccount stranger;
    stranger.create(api, server.baseUrl());
    EXPECT_TRUE(api.get("/api/v1/shares", stranger.auth()).json()["shares"].empty());
    EXPECT_EQ(api.del("/api/v1/shares/" + other, stranger.auth()).status, 404);
    EXPECT_EQ(api.get("/s/" + other + "/bundle").status, 200);

    // Revoking keeps the record: the bundle answers 410 rather than 404, and the link stays in the
    // owner's list below.
    EXPECT_EQ(api.del("/api/v1/shares/" + other, account.auth()).status, 200);
    EXPECT_EQ(api.get("/s/" + other + "/bundle").status, 410);
    EXPECT_EQ(api.del("/api/v1/shares/" + randomItemId(), account.auth()).status, 404);

    const json shares = api.get("/api/v1/shares", account.auth()).json()["shares"];
    ASSERT_EQ(shares.size(), 2u);
    // Both links are dead for different reasons, one through its view limit and one through
    // revocation, and only the latter may carry revokedAt.
    for (const auto& share : shares) {
        EXPECT_EQ(share["live"], false);
        EXPECT_EQ(share.contains("revokedAt"), share["id"] == other);
    }
    EXPECT_EQ(shares[0]["id"], other) << "newest first";
    // Still 2 after three requests: the refused fetch was not counted.
    EXPECT_EQ(shares[1]["views"], 2);
}

TEST(ShareLinks, RefusesBadUploadsAndEndsWithItsLifetime)
{
    ServerProcess server({QStringLiteral("--max-file"), QStringLiteral("2048"), QStringLiteral("--quota"), QStringLiteral("3000")});
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    EXPECT_EQ(createShare(api, account, "abc", "0", "1").status, 400);
    EXPECT_EQ(createShare(api, account, "abc", "-5", "1").status, 400);
    EXPECT_EQ(createShare(api, account, "abc", "24", "-1").status, 400);
    EXPECT_EQ(createShare(api, account, "abc", "vier", "1").status, 400);
    EXPECT_EQ(createShare(api, account, "", "24", "1").status, 400);
    // A length of 3000 exceeds the 2048 of --max-file but not the still unused quota of 3000, so
    // 413 can only come from the limit per file.
    EXPECT_EQ(RawApi::declaredStatus(server.port(), "POST", "/api/v1/shares",
                                     with(with(account.auth(), "X-Kestrovalen-Expires-Hours", "24"), "X-Kestrovalen-Max-Views", "1"),
                                     3000),
              413);
    // The share headers are valid here, which leaves the missing credentials as the reason for the
    // refusal.
    EXPECT_EQ(api.post("/api/v1/shares", std::string("abc"), {{"X-Kestrovalen-Max-Views", "1"}, {"X-Kestrovalen-Expires-Hours", "1"}},
                       "application/octet-stream")
                  .status,
              401);
    // 2000 bytes pass both limits once; a second 2000 would make 4000, over the quota of 3000. The
    // one-byte share further down still fits, at 2001.
    ASSERT_EQ(createShare(api, account, randomBytes(2000), "24", "0").status, 201);
    EXPECT_EQ(createShare(api, account, randomBytes(2000), "24", "0").status, 507);

    // A lifetime beyond a year is cut to a year.
    const json capped = createShare(api, account, "x", "100000", "0").json();
    // 100000 hours would be over 4166 days.
    EXPECT_EQ(date(capped["createdAt"]).daysTo(date(capped["expiresAt"])), 365);

    const std::string id = capped["id"];
    // Without a WHERE clause this ends all shares at once, so the list entry checked below is
    // expired whichever share comes first. These shares have no view limit and were not revoked,
    // so only the lifetime can explain the 410.
    editDatabase(server, "UPDATE shares SET expires_at = 1");
    RawApi again(server);
    EXPECT_EQ(again.get("/s/" + id + "/bundle").status, 410);
    EXPECT_EQ(again.get("/api/v1/shares", account.auth()).json()["shares"][0]["live"], false);
}

// A link previewer or a mail scanner asks with HEAD before the recipient
// opens the link: that must not spend the link's only view.
TEST(ShareLinks, HeadLeavesTheViewsAlone)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    // With a limit of one, a single HEAD counted as a view would already turn the next request
    // into a 410.
    const Reply created = createShare(api, account, randomBytes(100), "24", "1");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = created.json()["id"];

    for (int probe = 0; probe < 3; ++probe) {
        const Reply probed = api.head("/s/" + id + "/bundle");
        EXPECT_EQ(probed.status, 200);
        EXPECT_TRUE(probed.body.empty());
        EXPECT_EQ(probed.header("Content-Length"), "100");
    }
    const Reply fetched = api.get("/s/" + id + "/bundle");
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body.size(), 100u);
    // HEAD spends nothing but does report the link's state, so it is refused once the view is
    // gone.
    EXPECT_EQ(api.head("/s/" + id + "/bundle").status, 410) << "spent by the one GET";
    EXPECT_EQ(api.get("/api/v1/shares", account.auth()).json()["shares"][0]["views"], 1);
}

// A preview or a mail scanner that follows the link gets the page, which
// fetches nothing by itself; only the page's own request for the bundle is
// a view.
TEST(ShareLinks, TheLinkAnswersAPageAndOnlyTheBundleCountsAView)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    const std::string sealed = randomBytes(500);
    const std::string id = createShare(api, account, sealed, "24", "2").json()["id"];

    const struct {
        std::string path;
        std::string type;
    } files[] = {
        {"/s/" + id, "text/html; charset=utf-8"},
        {"/s/share.js", "text/javascript; charset=utf-8"},
        {"/s/share.css", "text/css; charset=utf-8"},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        const Reply page = api.get(file.path);
        ASSERT_EQ(page.status, 200);
        EXPECT_EQ(page.header("Content-Type"), file.type);
        EXPECT_EQ(page.header("Cache-Control"), "no-store");
        EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
        const std::string policy = page.header("Content-Security-Policy");
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
        // The semicolon is part of the search: it matches only if 'self' is the last source of the
        // directive, so adding another host after it fails the test.
        EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
        EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
        EXPECT_EQ(api.head(file.path).status, 200);
    }
    EXPECT_NE(api.get("/s/" + id).body.find("Dokumente öffnen"), std::string::npos);
    // The script opens envelopes under the labels the application seals with.
    const std::string script = api.get("/s/share.js").body;
    EXPECT_NE(script.find("\"kestrovalen-v1|share\""), std::string::npos);
    // The placeholder must have been replaced by the label before the script is served.
    EXPECT_EQ(script.find("@SHARE_CONTEXT@"), std::string::npos);
    // By now the page has been fetched twice with GET and asked once with HEAD, none of which
    // counts.
    EXPECT_EQ(views(api, account, id), 0);

    const Reply bundle = api.get("/s/" + id + "/bundle");
    ASSERT_EQ(bundle.status, 200);
    EXPECT_TRUE(bundle.body == sealed);
    EXPECT_EQ(bundle.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(bundle.header("Cache-Control"), "no-store");
    EXPECT_EQ(bundle.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(bundle.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(views(api, account, id), 1);

    // What the page tells the recipient comes with the refusal.
    ASSERT_EQ(api.get("/s/" + id + "/bundle").status, 200);
    const Reply usedUp = api.get("/s/" + id + "/bundle");
    EXPECT_EQ(usedUp.status, 410);
    EXPECT_EQ(usedUp.json()["message"], "Dieser Link wurde bereits so oft aufgerufen, wie erlaubt, und gilt nicht mehr.");
    // The two successful fetches count, the refused third does not.
    EXPECT_EQ(views(api, account, id), 2);

    // No view limit here, so the 410 comes from the revocation; the message is what sets it apart
    // from a used-up link.
    const std::string revoked = createShare(api, account, "abc", "24", "0").json()["id"];
    ASSERT_EQ(api.del("/api/v1/shares/" + revoked, account.auth()).status, 200);
    const Reply gone = api.get("/s/" + revoked + "/bundle");
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(gone.json()["message"], "Dieser Link ist abgelaufen oder wurde zurückgezogen.");
    EXPECT_EQ(gone.header("Cache-Control"), "no-store");
    // A random id and a text that was never an id get the same answer.
    for (const std::string& unknown : {randomItemId(), std::string("kein-link")}) {
        const Reply missing = api.get("/s/" + unknown + "/bundle");
        EXPECT_EQ(missing.status, 404) << unknown;
        EXPECT_EQ(missing.json()["message"], "Diesen Link gibt es nicht. Bitte prüfe, ob er vollständig ist.");
    }
}
