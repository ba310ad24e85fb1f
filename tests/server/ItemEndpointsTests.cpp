#include "RawApi.h"

#include "support/TestUtil.h"

#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"

#include <QDateTime>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

struct ItemServer {
    explicit ItemServer(const QStringList& arguments = {})
        : server(arguments)
        , api(server)
    {
        account.create(api, server.baseUrl());
    }

    Reply putMeta(const std::string& id, const std::string& meta, json baseRevision)
    {
        return api.put("/api/v1/items/" + id, json {{"meta", meta}, {"baseRevision", baseRevision}}, account.auth());
    }
    json changes(int64_t since) { return api.get("/api/v1/items?since=" + std::to_string(since), account.auth()).json(); }
    int64_t revision() { return api.get("/api/v1/account", account.auth()).json()["revision"]; }

    ServerProcess server;
    RawApi api;
    TestAccount account;
};

} // namespace

// The server's description is answered from memory while nothing changed:
// every upload, replacement and deletion shows in the next one.
TEST(ItemEndpoints, TheServerDescriptionFollowsEveryChange)
{
    ItemServer s;
    auto stats = [&] { return s.api.get("/api/v1/server").json()["stats"]; };
    const json before = stats();
    EXPECT_EQ(before["documents"], 0);
    EXPECT_EQ(stats(), before);
    EXPECT_EQ(s.api.head("/api/v1/server").status, 200);

    const std::string id = randomItemId();
    ASSERT_EQ(s.api.putBlob(s.account.token, id, randomBytes(5000)).status, 200);
    EXPECT_EQ(stats()["documents"], 1);
    EXPECT_EQ(stats()["usedBytes"], 5000);
    // A second file before any description (another device's copy of the
    // same document) waits beside the first; the description based on it
    // takes it, and the first goes.
    const Reply second = s.api.putBlob(s.account.token, id, randomBytes(10));
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.json()["blobSize"], 5000);
    EXPECT_EQ(stats()["usedBytes"], 5000);
    ASSERT_EQ(s.putMeta(id, "c2VhbGVk", second.json()["revision"]).status, 200);
    EXPECT_EQ(stats()["usedBytes"], 10 + 8);
    ASSERT_EQ(s.api.del("/api/v1/items/" + id, s.account.auth()).status, 200);
    EXPECT_EQ(stats()["documents"], 0);
    EXPECT_EQ(stats()["usedBytes"], 0);
}

TEST(ItemEndpoints, UploadDescribePullAndDownload)
{
    ItemServer s;
    const std::string id = randomItemId();
    const std::string blob = randomBytes(70000);
    // The id may come in either case; the item is the same.
    const Reply uploaded = s.api.putBlob(s.account.token, QString::fromStdString(id).toUpper().toStdString(), blob);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    const json item = uploaded.json();
    EXPECT_EQ(item["id"], id);
    EXPECT_EQ(item["revision"], 1);
    EXPECT_EQ(item["blobSize"], 70000);
    EXPECT_EQ(item["blobHash"], RawApi::sha256(blob));
    EXPECT_EQ(item["deleted"], false);
    EXPECT_FALSE(item.contains("meta")) << "absent values are left out, never null";
    EXPECT_TRUE(item["updatedAt"].is_number_integer());

    const Reply described = s.putMeta(id, "c2VhbGVk", 1);
    ASSERT_EQ(described.status, 200) << described.body;
    EXPECT_EQ(described.json()["revision"], 2);
    EXPECT_EQ(described.json()["blobHash"], RawApi::sha256(blob));

    const qint64 asked = QDateTime::currentMSecsSinceEpoch();
    const json page = s.changes(0);
    const qint64 answered = QDateTime::currentMSecsSinceEpoch();
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["meta"], "c2VhbGVk");
    EXPECT_EQ(page["items"][0]["revision"], 2);
    EXPECT_EQ(page["latest"], 2);
    EXPECT_EQ(page["hasMore"], false);
    // The server's clock, which the computers stamp their changes by.
    EXPECT_GE(page["serverTime"].get<qint64>(), asked);
    EXPECT_LE(page["serverTime"].get<qint64>(), answered);
    EXPECT_TRUE(s.changes(2)["items"].empty());
    EXPECT_EQ(s.changes(-1)["items"].size(), 1u);

    const Reply downloaded = s.api.get("/api/v1/items/" + id + "/blob", s.account.auth());
    ASSERT_EQ(downloaded.status, 200);
    EXPECT_TRUE(downloaded.body == blob);
    EXPECT_EQ(s.api.get("/api/v1/account", s.account.auth()).json()["usedBytes"], 70000 + 8);

    // A replacement waits beside the described file until a description
    // based on its upload takes it; then one blob is left.
    const std::string replacement = randomBytes(10);
    const json waiting = s.api.putBlob(s.account.token, id, replacement).json();
    EXPECT_EQ(waiting["revision"], 3);
    EXPECT_EQ(waiting["blobHash"], RawApi::sha256(blob));
    EXPECT_TRUE(s.changes(2)["items"].empty());
    EXPECT_TRUE(s.api.get("/api/v1/items/" + id + "/blob", s.account.auth()).body == blob);
    EXPECT_EQ(s.api.get("/api/v1/account", s.account.auth()).json()["usedBytes"], 70000 + 10 + 8);
    const Reply taken = s.putMeta(id, "bmV1IQ==", 3);
    ASSERT_EQ(taken.status, 200) << taken.body;
    EXPECT_EQ(taken.json()["revision"], 4);
    EXPECT_EQ(taken.json()["blobHash"], RawApi::sha256(replacement));
    EXPECT_TRUE(s.api.get("/api/v1/items/" + id + "/blob", s.account.auth()).body == replacement);
    EXPECT_EQ(s.api.get("/api/v1/account", s.account.auth()).json()["usedBytes"], 10 + 8);

    // An empty file is a file.
    const std::string empty = randomItemId();
    EXPECT_EQ(s.api.putBlob(s.account.token, empty, "").status, 200);
    EXPECT_EQ(s.api.get("/api/v1/items/" + empty + "/blob", s.account.auth()).status, 200);
}

// Whatever happens between a replacement's upload and its description (a
// crash, another device's change, a second upload, a deletion), the item's
// description names the file the server gives out, and a waiting file that
// can no longer be taken is gone.
TEST(ItemEndpoints, AReplacedFileTakesEffectOnlyWithItsDescription)
{
    ItemServer s;
    const auto used = [&] { return s.api.get("/api/v1/account", s.account.auth()).json()["usedBytes"].get<int64_t>(); };
    const auto held = [&](const std::string& id) { return s.api.get("/api/v1/items/" + id + "/blob", s.account.auth()); };
    // An item described as holding "alt"; returns its revision.
    const auto described = [&](const std::string& id) {
        const int64_t first = s.api.putBlob(s.account.token, id, "alt").json()["revision"];
        return s.putMeta(id, "YWx0", first).json()["revision"].get<int64_t>();
    };

    struct Case {
        const char* name;
        // Acts on the item between the upload (answered with that revision)
        // and its description; returns the status the description then gets.
        std::function<int(const std::string& id, int64_t item, int64_t upload)> between;
        const char* file; // what the item gives out at the end
        int64_t used; // what it adds to the account's bytes, a tombstone included
    };
    const std::vector<Case> cases {
        { "nothing between", [](const std::string&, int64_t, int64_t) { return 200; }, "neu", 3 + 8 },
        { "a crash: the description never comes",
            [&](const std::string& id, int64_t, int64_t) {
                EXPECT_TRUE(held(id).body == "alt");
                return 0;
            },
            "alt", 3 + 4 + 3 },
        { "another device describes the item",
            [&](const std::string& id, int64_t item, int64_t) { return s.putMeta(id, "YW5kZXJz", item).status == 200 ? 409 : -1; },
            "alt", 3 + 8 },
        { "another upload comes after",
            [&](const std::string& id, int64_t, int64_t) {
                const int64_t later = s.api.putBlob(s.account.token, id, "spät").json()["revision"];
                EXPECT_EQ(s.putMeta(id, "c3DDpHQ=", later).status, 200);
                return 409;
            },
            "spät", 5 + 8 },
        { "the item is deleted",
            [&](const std::string& id, int64_t, int64_t) { return s.api.del("/api/v1/items/" + id, s.account.auth()).status == 200 ? 410 : -1; },
            nullptr, 256 },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const int64_t before = used();
        const std::string id = randomItemId();
        const int64_t item = described(id);
        const json upload = s.api.putBlob(s.account.token, id, "neu").json();
        EXPECT_EQ(upload["blobHash"], RawApi::sha256("alt"));
        const int status = row.between(id, item, upload["revision"]);
        if (status != 0)
            EXPECT_EQ(s.putMeta(id, "bmV1IQ==", upload["revision"]).status, status);
        if (row.file) {
            const Reply file = held(id);
            EXPECT_TRUE(file.body == row.file) << file.body;
            const json page = s.changes(item - 1);
            ASSERT_FALSE(page["items"].empty());
            EXPECT_EQ(page["items"].back()["blobHash"], RawApi::sha256(row.file));
        } else {
            EXPECT_EQ(held(id).status, 410);
        }
        EXPECT_EQ(used() - before, row.used);
    }
}

// A replaced file whose description never came (the device stopped in
// between) waits through a restart while the server's bound allows, and
// goes with its bytes once it waited longer: the item keeps its described
// file, and the device that tries again is told of a conflict and sends the
// file anew.
TEST(ItemEndpoints, AWaitingFileGoesWithItsBytesOnceItWaitedTooLong)
{
    ItemServer s({QStringLiteral("--pending-hours"), QStringLiteral("2")});
    const auto used = [&] { return s.api.get("/api/v1/account", s.account.auth()).json()["usedBytes"].get<int64_t>(); };
    const auto held = [&](const std::string& id) { return s.api.get("/api/v1/items/" + id + "/blob", s.account.auth()).body; };
    struct Case {
        const char* name;
        int ageMinutes; // how long the file has waited when the server starts again
        bool kept;
    };
    for (const Case& row : {Case {"within the bound", 60, true}, Case {"past the bound", 180, false}}) {
        SCOPED_TRACE(row.name);
        const std::string id = randomItemId();
        const int64_t first = s.api.putBlob(s.account.token, id, "alt").json()["revision"];
        ASSERT_EQ(s.putMeta(id, "YWx0", first).status, 200);
        const int64_t upload = s.api.putBlob(s.account.token, id, "neu").json()["revision"];
        const int64_t before = used();
        const int files = blobFiles(s.server);
        const std::string aged = "UPDATE items SET pending_at = pending_at - " + std::to_string(int64_t(row.ageMinutes) * 60000)
            + " WHERE pending_blob_file IS NOT NULL";
        editDatabase(s.server, aged.c_str());

        EXPECT_EQ(used(), row.kept ? before : before - 3);
        EXPECT_EQ(blobFiles(s.server), row.kept ? files : files - 1);
        EXPECT_EQ(held(id), "alt");
        if (row.kept) {
            EXPECT_EQ(s.putMeta(id, "bmV1IQ==", upload).status, 200);
        } else {
            EXPECT_EQ(s.putMeta(id, "bmV1IQ==", upload).status, 409);
            const int64_t again = s.api.putBlob(s.account.token, id, "neu").json()["revision"];
            EXPECT_EQ(s.putMeta(id, "bmV1IQ==", again).status, 200);
        }
        EXPECT_EQ(held(id), "neu");
        EXPECT_EQ(used(), before - 3 - 4 + 8);
    }
}

TEST(ItemEndpoints, BaseRevisionDecidesConflicts)
{
    ItemServer s;
    const std::string id = randomItemId();
    ASSERT_EQ(s.api.putBlob(s.account.token, id, "abc").status, 200);
    // Right after the first upload a description may be based on 0 (an
    // account moving in) or on the upload's revision.
    EXPECT_EQ(s.putMeta(id, "first", 0).status, 200);
    EXPECT_EQ(s.putMeta(id, "second", 2).status, 200);
    EXPECT_EQ(s.putMeta(id, "stale", 2).status, 409);
    EXPECT_EQ(s.putMeta(id, "zero", 0).status, 409);
    EXPECT_EQ(s.putMeta(id, "future", 99).status, 409);
    EXPECT_EQ(s.changes(0)["items"][0]["meta"], "second");

    const std::string fresh = randomItemId();
    EXPECT_EQ(s.putMeta(fresh, "unknown item", 5).status, 409);
    EXPECT_EQ(s.putMeta(fresh, "new item", 0).status, 200);
    EXPECT_EQ(s.revision(), 4);
}

TEST(ItemEndpoints, DeletionLeavesATombstone)
{
    ItemServer s;
    const std::string id = randomItemId();
    ASSERT_EQ(s.api.putBlob(s.account.token, id, "abc").status, 200);
    ASSERT_EQ(s.putMeta(id, "meta", 1).status, 200);
    const json live = s.api.get("/api/v1/items/" + id, s.account.auth()).json();
    EXPECT_EQ(live["meta"], "meta");
    EXPECT_EQ(live["deleted"], false);

    const Reply deleted = s.api.del("/api/v1/items/" + id, s.account.auth());
    ASSERT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.json()["deleted"], true);
    EXPECT_EQ(deleted.json()["revision"], 3);
    EXPECT_FALSE(deleted.json().contains("meta"));
    EXPECT_FALSE(deleted.json().contains("blobHash"));

    const json page = s.changes(2);
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["deleted"], true);
    // A tombstone is kept for good, and counts against the quota.
    EXPECT_EQ(s.api.get("/api/v1/account", s.account.auth()).json()["usedBytes"], 256);

    // The tombstone is there to be asked for, an id never used is not.
    const Reply asked = s.api.get("/api/v1/items/" + id, s.account.auth());
    EXPECT_EQ(asked.status, 200);
    EXPECT_EQ(asked.json(), deleted.json());
    EXPECT_EQ(s.api.get("/api/v1/items/" + randomItemId(), s.account.auth()).status, 404);
    EXPECT_EQ(s.api.del("/api/v1/items/" + id, s.account.auth()).status, 410);
    EXPECT_EQ(s.api.get("/api/v1/items/" + id + "/blob", s.account.auth()).status, 410);
    EXPECT_EQ(s.putMeta(id, "again", 3).status, 410);
    EXPECT_EQ(s.api.putBlob(s.account.token, id, "x").status, 410);
    EXPECT_EQ(s.api.get("/api/v1/items/" + randomItemId() + "/blob", s.account.auth()).status, 404);
    EXPECT_EQ(s.revision(), 3);
    // An id never used is deleted as well: a device's copy sent under it
    // later meets the deletion.
    const std::string neverUsed = randomItemId();
    const Reply early = s.api.del("/api/v1/items/" + neverUsed, s.account.auth());
    EXPECT_EQ(early.status, 200);
    EXPECT_EQ(early.json()["deleted"], true);
    EXPECT_EQ(early.json()["revision"], 4);
    EXPECT_EQ(s.api.putBlob(s.account.token, neverUsed, "x").status, 410);
    EXPECT_EQ(s.putMeta(neverUsed, "late", 0).status, 410);
    EXPECT_EQ(s.api.get("/api/v1/account", s.account.auth()).json()["usedBytes"], 2 * 256);
}

// Tombstones are kept for good and count against the quota: an account
// cannot grow the database by deleting ids past it, and deleting what it
// stores makes room for them.
TEST(ItemEndpoints, TombstonesCountAgainstTheQuota)
{
    ItemServer s({QStringLiteral("--quota"), QStringLiteral("1000")});
    const std::string stored = randomItemId();
    ASSERT_EQ(s.api.putBlob(s.account.token, stored, randomBytes(600)).status, 200);
    const auto deleted = [&](const std::string& id) { return s.api.del("/api/v1/items/" + id, s.account.auth()).status; };
    const auto used = [&] { return s.api.get("/api/v1/account", s.account.auth()).json()["usedBytes"].get<int64_t>(); };
    EXPECT_EQ(deleted(randomItemId()), 200);
    EXPECT_EQ(used(), 600 + 256);
    EXPECT_EQ(deleted(randomItemId()), 507);
    EXPECT_EQ(deleted(stored), 200);
    EXPECT_EQ(used(), 2 * 256);
    EXPECT_EQ(deleted(randomItemId()), 200);
    EXPECT_EQ(deleted(randomItemId()), 507);
    EXPECT_EQ(used(), 3 * 256);
    EXPECT_EQ(s.changes(0)["items"].size(), 3u);
}

TEST(ItemEndpoints, PagesCarryEveryChangeOnceInRevisionOrder)
{
    ItemServer s;
    constexpr int count = 1203;
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(s.putMeta(randomItemId(), "m", 0).status, 200);
    int64_t cursor = 0;
    int seen = 0;
    int pages = 0;
    for (bool more = true; more; ++pages) {
        const json page = s.changes(cursor);
        ASSERT_LE(pages, 10);
        for (const auto& item : page["items"]) {
            EXPECT_EQ(item["revision"].get<int64_t>(), cursor + 1);
            cursor = item["revision"];
            ++seen;
        }
        EXPECT_EQ(page["latest"], count);
        more = page["hasMore"];
    }
    EXPECT_EQ(seen, count);
    EXPECT_GT(pages, 1);
}

TEST(ItemEndpoints, RefusesBadRequestsAndChangesNothing)
{
    ItemServer s({QStringLiteral("--max-file"), QStringLiteral("4096"), QStringLiteral("--quota"), QStringLiteral("6000")});
    const std::string id = randomItemId();
    const std::string blob = randomBytes(100);
    const std::string path = "/api/v1/items/" + id + "/blob";
    auto upload = [&](const httplib::Headers& headers, const std::string& body) {
        return s.api.put(path, body, headers, "application/octet-stream").status;
    };
    const std::string upperHash = QString::fromStdString(RawApi::sha256(blob)).toUpper().toStdString();
    EXPECT_EQ(upload(with(s.account.auth(), "X-Kestrovalen-Blob-SHA256", RawApi::sha256("other")), blob), 400);
    EXPECT_EQ(upload(with(s.account.auth(), "X-Kestrovalen-Blob-SHA256", upperHash), blob), 400);
    EXPECT_EQ(upload(s.account.auth(), blob), 400);
    EXPECT_EQ(s.api.putBlob(s.account.token, "not-a-uuid", blob).status, 400);
    const int traversal = s.api.putBlob(s.account.token, "..%2F..%2Fserver.sqlite", blob).status;
    EXPECT_TRUE(traversal == 400 || traversal == 404) << traversal;
    EXPECT_EQ(RawApi::declaredStatus(s.server.port(), "PUT", path, with(s.account.auth(), "X-Kestrovalen-Blob-SHA256", RawApi::sha256(blob)), 5000), 413);
    EXPECT_EQ(s.putMeta("12345", "m", 0).status, 400);
    EXPECT_EQ(s.api.put("/api/v1/items/" + id, std::string("{\"meta\":"), s.account.auth()).status, 400);
    EXPECT_EQ(s.putMeta(id, "m", "0").status, 400);
    EXPECT_EQ(s.api.put("/api/v1/items/" + id, json {{"baseRevision", 0}}, s.account.auth()).status, 400);
    EXPECT_EQ(s.api.get("/api/v1/items", s.account.auth()).status, 400);
    EXPECT_EQ(s.api.get("/api/v1/items?since=abc", s.account.auth()).status, 400);
    EXPECT_EQ(RawApi::declaredStatus(s.server.port(), "PUT", "/api/v1/items/" + id, s.account.auth(), 9 * 1024 * 1024), 413);
    EXPECT_EQ(s.revision(), 0);
    EXPECT_TRUE(s.changes(0)["items"].empty());

    ASSERT_EQ(s.api.putBlob(s.account.token, randomItemId(), randomBytes(4000)).status, 200);
    const Reply full = s.api.putBlob(s.account.token, randomItemId(), randomBytes(3000));
    EXPECT_EQ(full.status, 507);
    EXPECT_EQ(full.json()["message"], "Dein Speicher auf dem Server ist voll.");
    EXPECT_EQ(s.revision(), 1);
}

namespace {

// An upload's head with `Expect: 100-continue` on a new connection, once
// the server agreed to read its body (its length is reserved by then): the
// connection, or -1 and the status of the refusal.
int openUpload(int port, const std::string& path, const httplib::Headers& headers, size_t length, int* refused)
{
    const int fd = RawApi::connectFrom("127.0.0.1", port);
    std::string head = "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    std::string answer;
    char buffer[1024];
    ssize_t n = 0;
    while (sendAll(fd, answer.empty() ? head : std::string()) && answer.find("\r\n\r\n") == std::string::npos
           && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        answer.append(buffer, size_t(n));
    *refused = statusOf(answer) == 100 ? 0 : statusOf(answer);
    if (*refused == 0)
        return fd;
    ::close(fd);
    return -1;
}

} // namespace

// Uploads reserve their length against the quota as soon as their heads are
// in, so that uploads running at once cannot together pass it; a failed or
// abandoned one gives its reservation back, and descriptions count too.
TEST(ItemEndpoints, UploadsUnderWayReserveTheirLengthAgainstTheQuota)
{
    ItemServer s({QStringLiteral("--max-file"), QStringLiteral("4096"), QStringLiteral("--quota"), QStringLiteral("6000")});
    const std::string first = randomBytes(4000);
    const auto blobPath = [](const std::string& id) { return "/api/v1/items/" + id + "/blob"; };
    const auto hashed = [&](const std::string& bytes) { return with(s.account.auth(), "X-Kestrovalen-Blob-SHA256", RawApi::sha256(bytes)); };
    int refused = 0;
    const int held = openUpload(s.server.port(), blobPath(randomItemId()), hashed(first), first.size(), &refused);
    ASSERT_GE(held, 0) << refused;

    // Beside the 4000 reserved: refused before their bodies, whatever route.
    const auto share = with(with(s.account.auth(), "X-Kestrovalen-Expires-Hours", "1"), "X-Kestrovalen-Max-Views", "1");
    EXPECT_EQ(RawApi::declaredStatus(s.server.port(), "PUT", blobPath(randomItemId()), hashed(first), 2001), 507);
    EXPECT_EQ(RawApi::declaredStatus(s.server.port(), "POST", "/api/v1/shares", share, 2001), 507);
    EXPECT_EQ(s.api.putBlob(s.account.token, randomItemId(), randomBytes(1500)).status, 200);
    // Another account has its own quota.
    TestAccount other;
    other.create(s.api, s.server.baseUrl());
    EXPECT_EQ(s.api.putBlob(other.token, randomItemId(), randomBytes(4000)).status, 200);

    // Abandoned: its reservation goes back once the server sees it gone.
    ::close(held);
    const std::string second = randomBytes(4000);
    int status = 0;
    for (int attempt = 0; attempt < 600 && status != 200; ++attempt) {
        status = s.api.putBlob(s.account.token, randomItemId(), second).status;
        if (status != 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(status, 200);

    // A failed upload gives back what it reserved before it is answered.
    const std::string rest = randomBytes(500);
    EXPECT_EQ(s.api.put(blobPath(randomItemId()), rest, hashed("other"), "application/octet-stream").status, 400);
    EXPECT_EQ(s.api.putBlob(s.account.token, randomItemId(), rest).status, 200);
    EXPECT_EQ(s.api.get("/api/v1/account", s.account.auth()).json()["usedBytes"], 6000);
    EXPECT_EQ(s.putMeta(randomItemId(), "m", 0).status, 507);
}

// While an upload runs, its file lies on the disk beside the one it is to
// replace: uploads replacing a file that waits for its description each
// reserve their whole length, and only one upload of the account at a time
// counts on the bytes it replaces, whether they replace one file or two. So
// the disk never holds more than the quota and the file being replaced.
TEST(ItemEndpoints, ConcurrentReplacementsEachReserveTheirLength)
{
    struct Case {
        const char* name;
        // The items (0 or 1) the uploads under way go to, in turn.
        std::vector<int> targets;
    };
    const Case cases[] = {{"one waiting file", {0, 0, 0}}, {"two waiting files", {0, 1, 0}}};
    for (const Case& c : cases) {
        // Room for the items' files and one more under way.
        ItemServer s({QStringLiteral("--max-file"), QStringLiteral("4096"), QStringLiteral("--quota"), QStringLiteral("16000")});
        std::vector<std::string> paths;
        for (int item = 0; item < 2; ++item) {
            const std::string id = randomItemId();
            ASSERT_EQ(s.api.putBlob(s.account.token, id, randomBytes(3000)).status, 200);
            ASSERT_EQ(s.putMeta(id, "m", s.revision()).status, 200);
            ASSERT_EQ(s.api.putBlob(s.account.token, id, randomBytes(3000)).status, 200);
            paths.push_back("/api/v1/items/" + id + "/blob");
        }
        ASSERT_EQ(s.api.get("/api/v1/account", s.account.auth()).json()["usedBytes"], 12002);

        const std::string blob = randomBytes(3000);
        const auto headers = with(s.account.auth(), "X-Kestrovalen-Blob-SHA256", RawApi::sha256(blob));
        std::vector<int> running;
        std::vector<int> statuses;
        for (const int target : c.targets) {
            int refused = 0;
            const int fd = openUpload(s.server.port(), paths[size_t(target)], headers, blob.size(), &refused);
            statuses.push_back(refused);
            if (fd >= 0)
                running.push_back(fd);
        }
        // The first counts on the file it replaces; the second reserves its
        // 3000 bytes; the third would fit only counting on what it replaces,
        // as the first does: it is told to come back, not that the storage
        // is full.
        EXPECT_EQ(statuses, (std::vector<int> {0, 0, 503})) << c.name;
        for (const int fd : running) {
            EXPECT_TRUE(sendAll(fd, blob));
            EXPECT_EQ(statusOf(RawApi::readToEnd(fd)), 200) << c.name;
            ::close(fd);
        }
        EXPECT_EQ(s.api.get("/api/v1/account", s.account.auth()).json()["usedBytes"], 12002) << c.name;
        EXPECT_EQ(s.api.putBlob(s.account.token, s.changes(0)["items"][0]["id"], blob).status, 200) << c.name;
    }
}

// A replacement that would fit counting on the file it replaces, while a
// slow upload of another computer of the account counts on its own, is told
// that the server is busy: the client waits as asked and then goes through,
// as it does at once beside no other upload. Only a lack of room is "full".
TEST(ItemEndpoints, AReplacementWaitingForAnotherIsBusyAndOnlyALackOfRoomIsFull)
{
    const struct {
        const char* name;
        bool slowUploadBeside;
        bool replacing; // else a new item's file
        std::optional<ServerError::Case> failsWith;
        size_t waits;
    } rows[] = {
        {"beside a slow replacement", true, true, std::nullopt, 1},
        {"alone", false, true, std::nullopt, 0},
        {"a new file beside a slow replacement", true, false, ServerError::Case::quotaExceeded, 0},
        {"a new file alone", false, false, ServerError::Case::quotaExceeded, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Two items of 3000 bytes, each with a new file of 3000 waiting for
        // its description: 1998 bytes left.
        ItemServer s({QStringLiteral("--max-file"), QStringLiteral("4096"), QStringLiteral("--quota"), QStringLiteral("14000")});
        std::vector<std::string> items;
        for (int item = 0; item < 2; ++item) {
            items.push_back(randomItemId());
            ASSERT_EQ(s.api.putBlob(s.account.token, items.back(), randomBytes(3000)).status, 200);
            ASSERT_EQ(s.putMeta(items.back(), "m", s.revision()).status, 200);
            ASSERT_EQ(s.api.putBlob(s.account.token, items.back(), randomBytes(3000)).status, 200);
        }
        // The first computer's replacement has its head in and dribbles.
        const std::string slow = randomBytes(3000);
        int slowFd = -1;
        if (row.slowUploadBeside) {
            int refused = 0;
            slowFd = openUpload(s.server.port(), "/api/v1/items/" + items[0] + "/blob",
                                with(with(s.account.auth(), "X-Kestrovalen-Blob-SHA256", RawApi::sha256(slow)), "Connection", "close"),
                                slow.size(), &refused);
            ASSERT_GE(slowFd, 0) << refused;
            ASSERT_TRUE(sendAll(slowFd, slow.substr(0, 100)));
        }
        // The second computer, as the application sends: the slow one ends
        // while it waits.
        TestAccount second = s.account;
        second.signIn(s.api, s.server.baseUrl(), "Zweitrechner");
        ServerClient client(QUrl(s.server.baseUrl()), QString::fromStdString(second.token));
        std::vector<qint64> waits;
        client.setPause([&](std::chrono::milliseconds wait) {
            waits.push_back(wait.count());
            if (slowFd >= 0) {
                EXPECT_TRUE(sendAll(slowFd, slow.substr(100)));
                EXPECT_EQ(statusOf(RawApi::readToEnd(slowFd)), 200);
                ::close(std::exchange(slowFd, -1));
            }
        });
        const QUuid target = QUuid::fromString(QString::fromStdString(row.replacing ? items[1] : randomItemId()));
        const QByteArray file = QByteArray::fromStdString(randomBytes(3000));
        if (row.failsWith)
            EXPECT_EQ(expectThrow<ServerError>([&] { (void)client.uploadBlob(target, file); }).errorCase(), *row.failsWith);
        else
            EXPECT_EQ(client.uploadBlob(target, file).blobSize, 3000);
        ASSERT_EQ(waits.size(), row.waits);
        for (const qint64 wait : waits)
            EXPECT_GT(wait, 0);
        if (slowFd >= 0)
            ::close(slowFd);
        // Nothing passed the quota and the one file being replaced.
        EXPECT_LE(s.api.get("/api/v1/account", s.account.auth()).json()["usedBytes"].get<int64_t>(), 14000);
    }
}

TEST(ItemEndpoints, AccountsSeeOnlyTheirOwnItems)
{
    ItemServer s;
    TestAccount intruder;
    intruder.create(s.api, s.server.baseUrl());
    const std::string id = randomItemId();
    ASSERT_EQ(s.api.putBlob(s.account.token, id, "secret").status, 200);

    EXPECT_TRUE(s.api.get("/api/v1/items?since=0", intruder.auth()).json()["items"].empty());
    EXPECT_EQ(s.api.get("/api/v1/items/" + id + "/blob", intruder.auth()).status, 404);
    EXPECT_EQ(s.api.get("/api/v1/items/" + id, intruder.auth()).status, 404);
    EXPECT_EQ(s.api.get("/api/v1/items/" + id).status, 401);
    EXPECT_EQ(s.api.put("/api/v1/items/" + id, json {{"meta", "x"}, {"baseRevision", 1}}, intruder.auth()).status, 409);
    // A deletion by another account is that account's own tombstone.
    EXPECT_EQ(s.api.del("/api/v1/items/" + id, intruder.auth()).status, 200);
    EXPECT_EQ(s.api.get("/api/v1/items/" + id, s.account.auth()).json()["deleted"], false);

    const json page = s.changes(0);
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["revision"], 1);
    EXPECT_FALSE(page["items"][0].contains("meta"));
    EXPECT_TRUE(s.api.get("/api/v1/items/" + id + "/blob", s.account.auth()).body == "secret");
}
