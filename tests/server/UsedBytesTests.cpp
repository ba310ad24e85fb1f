/*
 * Drives one database through a sequence of item and share changes and, after each, compares the
 * stored used_bytes of both accounts with a sum computed afresh from the rows. Fixed numbers then
 * check the end state, so a mistake common to both figures would still show. After that the file
 * is put back to schema version 1 and opened again, which has to rebuild the totals and move the
 * descriptions. The steps build on each other, so their order and sizes decide the numbers
 * expected later.
 */
#include "server/Database.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kestrovalen::server;

namespace {

// What the running totals must always equal: the account's items, their
// descriptions, its tombstones and the files of its live shares.
int64_t summed(Database& db, const std::string& account)
{
    // SUM over no rows gives NULL, which would turn the whole addition into NULL, so each part
    // falls back to 0. A deleted item adds 256, and a share without a file adds nothing even
    // though its row keeps its size. LENGTH counts the characters of a text, which equals its
    // bytes for the ASCII descriptions used here.
    Statement query(db,
        "SELECT (SELECT COALESCE(SUM(blob_size + pending_blob_size + IIF(deleted, 256, 0)), 0) FROM items WHERE account_id = ?1)"
        " + (SELECT COALESCE(SUM(LENGTH(meta)), 0) FROM descriptions WHERE account_id = ?1)"
        " + (SELECT COALESCE(SUM(size), 0) FROM shares WHERE account_id = ?1 AND blob_file IS NOT NULL)");
    query.bind(1, account);
    EXPECT_TRUE(query.next());
    return query.integer(0);
}

int64_t total(Database& db, const std::string& account)
{
    Statement query(db, "SELECT used_bytes FROM accounts WHERE id = ?");
    query.bind(1, account);
    EXPECT_TRUE(query.next());
    return query.integer(0);
}

// The statements of one change are committed together, so an item and its description are both in
// place before the totals are read.
void run(Database& db, const char* sql)
{
    Database::Transaction transaction(db);
    db.execute(sql);
    transaction.commit();
}

} // namespace

// Every kind of change the routes make keeps the total equal to the sum, and
// a database of the earlier schema gets its totals when it is opened.
TEST(UsedBytes, runningTotalFollowsEveryChangeAndIsFilledOnUpgrade)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("server.sqlite"));
    {
        // This connection closes at the end of the block, so the later opening starts from the
        // downgraded file on disk.
        Database db(path);
        run(db, "INSERT INTO accounts (id, public_key, wrapped_master_key, created_at) VALUES ('a', x'00', 'w', 0),"
                " ('b', x'00', 'w', 0)");
        // Leaving out the steps that do not alter it, the total of 'a' goes 700, 706, 308, 398,
        // 98, 348, 4368, 368. For example, the upsert swaps 700 for 300 and adds 2 for 'mm',
        // beside the 6 of 'sechs!'.
        const char* changes[] = {
            "INSERT INTO items (account_id, id, revision, blob_file, blob_size, updated_at) VALUES ('a', '1', 1, 'f1', 700, 0)",
            ("INSERT INTO items (account_id, id, revision, meta_size, updated_at) VALUES ('a', '2', 2, 6, 0);"
             " INSERT INTO descriptions (account_id, id, meta) VALUES ('a', '2', 'sechs!')"),
            "INSERT INTO items (account_id, id, revision, blob_size, updated_at) VALUES ('b', '1', 1, 50, 0)",
            // An upsert that replaces the file and adds a description.
            ("INSERT INTO items (account_id, id, revision, meta_size, blob_file, blob_size, updated_at)"
             " VALUES ('a', '1', 3, 2, 'f2', 300, 0) ON CONFLICT (account_id, id) DO UPDATE SET"
             " meta_size = excluded.meta_size, blob_file = excluded.blob_file, blob_size = excluded.blob_size;"
             " INSERT INTO descriptions (account_id, id, meta) VALUES ('a', '1', 'mm')"),
            // A replacement's file waits beside the described one, then takes its place.
            "UPDATE items SET pending_blob_file = 'f3', pending_blob_size = 90, pending_revision = 4, pending_base = 3"
            " WHERE account_id = 'a' AND id = '1'",
            "UPDATE items SET blob_file = pending_blob_file, blob_size = pending_blob_size, pending_blob_file = NULL,"
            " pending_blob_size = 0 WHERE account_id = 'a' AND id = '1'",
            // A tombstone.
            ("UPDATE items SET meta_size = NULL, blob_file = NULL, blob_size = 0, deleted = 1 WHERE account_id = 'a' AND id = '2';"
             " DELETE FROM descriptions WHERE account_id = 'a' AND id = '2'"),
            ("INSERT INTO shares (id, account_id, blob_file, size, created_at, expires_at, max_views)"
             " VALUES ('s1', 'a', 'g1', 4000, 0, 1, 1), ('s2', 'a', 'g2', 20, 0, 1, 1)"),
            // Revoked or expired: the file goes, the row stays.
            "UPDATE shares SET blob_file = NULL WHERE id = 's1'",
            "UPDATE shares SET views = views + 1 WHERE id = 's2'",
        };
        for (const char* change : changes) {
            run(db, change);
            EXPECT_EQ(total(db, "a"), summed(db, "a")) << change;
            // Both accounts own an item with the id '1', so a change that reached the wrong
            // account would show here.
            EXPECT_EQ(total(db, "b"), summed(db, "b")) << change;
        }
        // 90 is the replacement file, 2 the description 'mm' and 20 the share 's2'; the 4000 of
        // 's1' left with its file.
        EXPECT_EQ(total(db, "a"), 90 + 2 + tombstoneBytes + 20);
        EXPECT_EQ(total(db, "b"), 50);
        run(db, "DELETE FROM shares WHERE id = 's2'");
        EXPECT_EQ(total(db, "a"), 92 + tombstoneBytes);

        // Back to the schema before the totals, with the data kept.
        run(db, "DROP TRIGGER items_used_insert; DROP TRIGGER items_used_update; DROP TRIGGER items_used_delete;"
                " DROP TRIGGER shares_used_insert; DROP TRIGGER shares_used_update; DROP TRIGGER shares_used_delete;"
                " ALTER TABLE accounts DROP COLUMN used_bytes; DROP TABLE known_browsers;"
                " DROP INDEX items_pending; ALTER TABLE items DROP COLUMN pending_at; ALTER TABLE items DROP COLUMN pending_blob_file; ALTER TABLE items DROP COLUMN pending_blob_size;"
                " ALTER TABLE items DROP COLUMN pending_blob_hash; ALTER TABLE items DROP COLUMN pending_revision;"
                " ALTER TABLE items DROP COLUMN pending_base;"
                " ALTER TABLE items ADD COLUMN meta TEXT; UPDATE items SET meta ="
                " (SELECT meta FROM descriptions WHERE descriptions.account_id = items.account_id AND descriptions.id = items.id);"
                " DROP TABLE descriptions; ALTER TABLE items DROP COLUMN meta_size; ALTER TABLE accounts DROP COLUMN departure; DROP TABLE departed_accounts; PRAGMA user_version = 1;");
        // Added while no total exists, so these 5 bytes can only be counted by the filling at the
        // next opening: 50 + 5 = 55.
        run(db, "INSERT INTO items (account_id, id, revision, blob_size, updated_at) VALUES ('b', '2', 2, 5, 0)");
    }
    Database db(path);
    EXPECT_EQ(total(db, "a"), 92 + tombstoneBytes);
    EXPECT_EQ(total(db, "b"), 55);
    {
        // The downgrade dropped the descriptions table, so this row can only come from the text
        // kept in items.meta.
        Statement query(db, "SELECT meta FROM descriptions WHERE account_id = 'a' AND id = '1'");
        ASSERT_TRUE(query.next());
        EXPECT_EQ(query.text(0), "mm") << "the description moved to its own table";
    }
    // Reaching 0 from 55 also shows that the upgraded database keeps its totals up to date again.
    run(db, "DELETE FROM items WHERE account_id = 'b'");
    EXPECT_EQ(total(db, "b"), 0);
    run(db, "DELETE FROM items WHERE account_id = 'a'");
    // Counts the rows of all accounts; no statement here deletes from descriptions after the
    // upgrade.
    Statement left(db, "SELECT COUNT(*) FROM descriptions");
    ASSERT_TRUE(left.next());
    EXPECT_EQ(left.integer(0), 0) << "a description goes with its item";
}
