#include "server/Database.h"

#include "server/Email.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kestrovalen::server {

namespace {

thread_local bool commitsToFlush = false;

// The log is copied into the database file once it holds this many pages
// (of 4 KiB), as SQLite would. Copied beside the writers, it is never all
// copied when the next one begins, and so never starts anew by itself: once
// it holds the larger number, the next transaction copies what is left and
// empties it before it begins, so that it takes at most 32 MiB of the disk
// beside the change being written.
constexpr int checkpointPages = 1024;
constexpr int checkpointPagesAtMost = 8 * checkpointPages;

// Each entry moves the schema one version up; stored files only ever move
// forward through this list.
constexpr std::array migrations = {
    R"sql(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE heartbeats (minute INTEGER PRIMARY KEY);
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  public_key BLOB NOT NULL,
  wrapped_master_key TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE challenges (
  challenge TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE INDEX challenges_account ON challenges (account_id);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  device_name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE INDEX sessions_account ON sessions (account_id);
CREATE TABLE items (
  account_id TEXT NOT NULL,
  id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  meta TEXT,
  blob_file TEXT,
  blob_size INTEGER NOT NULL DEFAULT 0,
  blob_hash TEXT,
  deleted INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, id));
CREATE INDEX items_revision ON items (account_id, revision);
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  name TEXT NOT NULL,
  verified INTEGER NOT NULL,
  password_hash TEXT NOT NULL,
  vault_id TEXT,
  avatar BLOB,
  avatar_version TEXT,
  created_at INTEGER NOT NULL);
CREATE TABLE user_tokens (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE connect_codes (
  code_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  challenge TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE registration_invites (
  code_hash TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE pairings (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  device TEXT NOT NULL,
  public_key TEXT NOT NULL,
  sealed TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE INDEX pairings_account ON pairings (account_id);
CREATE TABLE webkeys (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  name TEXT NOT NULL,
  exchange_key TEXT NOT NULL,
  web_key TEXT NOT NULL,
  sealed TEXT NOT NULL,
  has_passkey INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER);
CREATE INDEX webkeys_account ON webkeys (account_id);
CREATE TABLE invitations (
  token_hash TEXT PRIMARY KEY,
  company TEXT NOT NULL,
  employee TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE links (
  id TEXT PRIMARY KEY,
  company TEXT NOT NULL,
  employee TEXT NOT NULL,
  inbox_key TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL);
CREATE TABLE inbox_items (
  id TEXT PRIMARY KEY,
  link_id TEXT NOT NULL,
  blob_file TEXT NOT NULL,
  size INTEGER NOT NULL,
  created_at INTEGER NOT NULL);
CREATE INDEX inbox_items_link ON inbox_items (link_id, created_at);
CREATE TABLE shares (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  blob_file TEXT,
  size INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  max_views INTEGER NOT NULL,
  views INTEGER NOT NULL DEFAULT 0,
  revoked_at INTEGER);
CREATE INDEX shares_account ON shares (account_id, created_at);
)sql",
    // Each account's used bytes as a running total, kept by triggers in the
    // transaction of every change, so that no upload sums the whole account.
    R"sql(
ALTER TABLE accounts ADD COLUMN used_bytes INTEGER NOT NULL DEFAULT 0;
UPDATE accounts SET used_bytes =
  (SELECT COALESCE(SUM(blob_size + COALESCE(LENGTH(meta), 0)), 0) FROM items WHERE account_id = accounts.id)
  + (SELECT COALESCE(SUM(size), 0) FROM shares WHERE account_id = accounts.id AND blob_file IS NOT NULL);
CREATE TRIGGER items_used_insert AFTER INSERT ON items BEGIN
  UPDATE accounts SET used_bytes = used_bytes + NEW.blob_size + COALESCE(LENGTH(NEW.meta), 0) WHERE id = NEW.account_id;
END;
CREATE TRIGGER items_used_update AFTER UPDATE ON items BEGIN
  UPDATE accounts SET used_bytes = used_bytes - OLD.blob_size - COALESCE(LENGTH(OLD.meta), 0) WHERE id = OLD.account_id;
  UPDATE accounts SET used_bytes = used_bytes + NEW.blob_size + COALESCE(LENGTH(NEW.meta), 0) WHERE id = NEW.account_id;
END;
CREATE TRIGGER items_used_delete AFTER DELETE ON items BEGIN
  UPDATE accounts SET used_bytes = used_bytes - OLD.blob_size - COALESCE(LENGTH(OLD.meta), 0) WHERE id = OLD.account_id;
END;
CREATE TRIGGER shares_used_insert AFTER INSERT ON shares BEGIN
  UPDATE accounts SET used_bytes = used_bytes + IIF(NEW.blob_file IS NULL, 0, NEW.size) WHERE id = NEW.account_id;
END;
CREATE TRIGGER shares_used_update AFTER UPDATE ON shares BEGIN
  UPDATE accounts SET used_bytes = used_bytes - IIF(OLD.blob_file IS NULL, 0, OLD.size) WHERE id = OLD.account_id;
  UPDATE accounts SET used_bytes = used_bytes + IIF(NEW.blob_file IS NULL, 0, NEW.size) WHERE id = NEW.account_id;
END;
CREATE TRIGGER shares_used_delete AFTER DELETE ON shares BEGIN
  UPDATE accounts SET used_bytes = used_bytes - IIF(OLD.blob_file IS NULL, 0, OLD.size) WHERE id = OLD.account_id;
END;
)sql",
    // Addresses as they are compared (an address whose canonical form is
    // taken already keeps its own); and the browsers that signed in before,
    // which keep a budget of failed sign-ins of their own.
    R"sql(
UPDATE OR IGNORE users SET email = canonical_email(email);
CREATE TABLE known_browsers (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE INDEX known_browsers_user ON known_browsers (user_id, expires_at);
)sql",
    // A described item's new file waits beside the one its description
    // names, until a description based on its upload takes it: no device
    // ever sees a description over a file it does not describe. Waiting
    // files count as used.
    R"sql(
ALTER TABLE items ADD COLUMN pending_blob_file TEXT;
ALTER TABLE items ADD COLUMN pending_blob_size INTEGER NOT NULL DEFAULT 0;
ALTER TABLE items ADD COLUMN pending_blob_hash TEXT;
ALTER TABLE items ADD COLUMN pending_revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE items ADD COLUMN pending_base INTEGER NOT NULL DEFAULT 0;
DROP TRIGGER IF EXISTS items_used_insert;
DROP TRIGGER IF EXISTS items_used_update;
DROP TRIGGER IF EXISTS items_used_delete;
CREATE TRIGGER items_used_insert AFTER INSERT ON items BEGIN
  UPDATE accounts SET used_bytes = used_bytes + NEW.blob_size + NEW.pending_blob_size + COALESCE(LENGTH(NEW.meta), 0)
    WHERE id = NEW.account_id;
END;
CREATE TRIGGER items_used_update AFTER UPDATE ON items BEGIN
  UPDATE accounts SET used_bytes = used_bytes - OLD.blob_size - OLD.pending_blob_size - COALESCE(LENGTH(OLD.meta), 0)
    WHERE id = OLD.account_id;
  UPDATE accounts SET used_bytes = used_bytes + NEW.blob_size + NEW.pending_blob_size + COALESCE(LENGTH(NEW.meta), 0)
    WHERE id = NEW.account_id;
END;
CREATE TRIGGER items_used_delete AFTER DELETE ON items BEGIN
  UPDATE accounts SET used_bytes = used_bytes - OLD.blob_size - OLD.pending_blob_size - COALESCE(LENGTH(OLD.meta), 0)
    WHERE id = OLD.account_id;
END;
)sql",
    // When a waiting file arrived: one that no description took in time is
    // dropped. Those already waiting count from the upgrade on.
    R"sql(
ALTER TABLE items ADD COLUMN pending_at INTEGER NOT NULL DEFAULT 0;
UPDATE items SET pending_at = CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)
  WHERE pending_blob_file IS NOT NULL;
CREATE INDEX items_pending ON items (pending_at) WHERE pending_blob_file IS NOT NULL;
)sql",
    // A deleted item's tombstone is kept for good, so that no computer ever
    // brings the item back: it counts against the account's quota with what
    // it takes in the database (tombstoneBytes, 256), so that deleting ids
    // cannot grow the database past the quota.
    R"sql(
DROP TRIGGER IF EXISTS items_used_insert;
DROP TRIGGER IF EXISTS items_used_update;
DROP TRIGGER IF EXISTS items_used_delete;
CREATE TRIGGER items_used_insert AFTER INSERT ON items BEGIN
  UPDATE accounts SET used_bytes = used_bytes + NEW.blob_size + NEW.pending_blob_size + COALESCE(LENGTH(NEW.meta), 0)
    + IIF(NEW.deleted, 256, 0) WHERE id = NEW.account_id;
END;
CREATE TRIGGER items_used_update AFTER UPDATE ON items BEGIN
  UPDATE accounts SET used_bytes = used_bytes - OLD.blob_size - OLD.pending_blob_size - COALESCE(LENGTH(OLD.meta), 0)
    - IIF(OLD.deleted, 256, 0) WHERE id = OLD.account_id;
  UPDATE accounts SET used_bytes = used_bytes + NEW.blob_size + NEW.pending_blob_size + COALESCE(LENGTH(NEW.meta), 0)
    + IIF(NEW.deleted, 256, 0) WHERE id = NEW.account_id;
END;
CREATE TRIGGER items_used_delete AFTER DELETE ON items BEGIN
  UPDATE accounts SET used_bytes = used_bytes - OLD.blob_size - OLD.pending_blob_size - COALESCE(LENGTH(OLD.meta), 0)
    - IIF(OLD.deleted, 256, 0) WHERE id = OLD.account_id;
END;
UPDATE accounts SET used_bytes = used_bytes
  + 256 * (SELECT COUNT(*) FROM items WHERE account_id = accounts.id AND deleted != 0);
)sql",
    // Descriptions, up to 8 MiB each, in a table of their own, and their
    // length in bytes beside the item: a change of an item's file, revision
    // or tombstone rewrites a small row rather than the description with
    // it, and no total or quota reads a description to learn its length.
    R"sql(
CREATE TABLE descriptions (
  account_id TEXT NOT NULL,
  id TEXT NOT NULL,
  meta TEXT NOT NULL,
  PRIMARY KEY (account_id, id),
  FOREIGN KEY (account_id, id) REFERENCES items (account_id, id) ON DELETE CASCADE);
INSERT INTO descriptions (account_id, id, meta) SELECT account_id, id, meta FROM items WHERE meta IS NOT NULL;
DROP TRIGGER IF EXISTS items_used_insert;
DROP TRIGGER IF EXISTS items_used_update;
DROP TRIGGER IF EXISTS items_used_delete;
ALTER TABLE items ADD COLUMN meta_size INTEGER;
UPDATE items SET meta_size = LENGTH(CAST(meta AS BLOB)) WHERE meta IS NOT NULL;
ALTER TABLE items DROP COLUMN meta;
CREATE TRIGGER items_used_insert AFTER INSERT ON items BEGIN
  UPDATE accounts SET used_bytes = used_bytes + NEW.blob_size + NEW.pending_blob_size + COALESCE(NEW.meta_size, 0)
    + IIF(NEW.deleted, 256, 0) WHERE id = NEW.account_id;
END;
CREATE TRIGGER items_used_update AFTER UPDATE ON items BEGIN
  UPDATE accounts SET used_bytes = used_bytes - OLD.blob_size - OLD.pending_blob_size - COALESCE(OLD.meta_size, 0)
    - IIF(OLD.deleted, 256, 0) WHERE id = OLD.account_id;
  UPDATE accounts SET used_bytes = used_bytes + NEW.blob_size + NEW.pending_blob_size + COALESCE(NEW.meta_size, 0)
    + IIF(NEW.deleted, 256, 0) WHERE id = NEW.account_id;
END;
CREATE TRIGGER items_used_delete AFTER DELETE ON items BEGIN
  UPDATE accounts SET used_bytes = used_bytes - OLD.blob_size - OLD.pending_blob_size - COALESCE(OLD.meta_size, 0)
    - IIF(OLD.deleted, 256, 0) WHERE id = OLD.account_id;
END;
UPDATE accounts SET used_bytes =
  (SELECT COALESCE(SUM(blob_size + pending_blob_size + COALESCE(meta_size, 0) + IIF(deleted, 256, 0)), 0)
   FROM items WHERE account_id = accounts.id)
  + (SELECT COALESCE(SUM(size), 0) FROM shares WHERE account_id = accounts.id AND blob_file IS NOT NULL);
)sql",
    // The word an account's computer left, sealed, where it moved away (the
    // account kept) or deleted it: its other computers get it instead of
    // synchronising, and a deleted account's key stays to check that they
    // are its computers.
    R"sql(
ALTER TABLE accounts ADD COLUMN departure TEXT;
CREATE TABLE departed_accounts (
  id TEXT PRIMARY KEY,
  public_key BLOB NOT NULL,
  departure TEXT,
  departed_at INTEGER NOT NULL);
)sql",
};

void canonicalEmailFunction(sqlite3_context* context, int, sqlite3_value** values)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
    if (!text) {
        sqlite3_result_null(context);
        return;
    }
    const std::string email = canonicalEmail(std::string_view(text, size_t(sqlite3_value_bytes(values[0]))));
    sqlite3_result_text(context, email.data(), int(email.size()), SQLITE_TRANSIENT);
}

} // namespace

Statement::Statement(Database& db, std::string_view sql)
    : m_db(db)
    , m_statement(db.prepared(sql))
{
}

Statement::~Statement()
{
    m_db.keep(m_statement);
}

Statement& Statement::bind(int index, int64_t value)
{
    if (sqlite3_bind_int64(m_statement, index, value) != SQLITE_OK)
        m_db.fail("bind");
    return *this;
}

Statement& Statement::bind(int index, const std::string& value)
{
    if (sqlite3_bind_text(m_statement, index, value.data(), int(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        m_db.fail("bind");
    return *this;
}

Statement& Statement::bind(int index, const QString& value)
{
    return bind(index, value.toStdString());
}

Statement& Statement::bindBlob(int index, const QByteArray& value)
{
    if (sqlite3_bind_blob(m_statement, index, value.constData(), int(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        m_db.fail("bind");
    return *this;
}

Statement& Statement::bindNull(int index)
{
    if (sqlite3_bind_null(m_statement, index) != SQLITE_OK)
        m_db.fail("bind");
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value)
{
    return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bindInPlace(int index, std::string_view value)
{
    if (sqlite3_bind_text64(m_statement, index, value.data() ? value.data() : "", value.size(), SQLITE_STATIC, SQLITE_UTF8)
        != SQLITE_OK)
        m_db.fail("bind");
    return *this;
}

bool Statement::next()
{
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    m_db.fail("step");
}

void Statement::run()
{
    while (next()) {
    }
}

int64_t Statement::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

std::string Statement::text(int column) const
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    return text ? std::string(text, size_t(sqlite3_column_bytes(m_statement, column))) : std::string();
}

std::string_view Statement::textInPlace(int column) const
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    return text ? std::string_view(text, size_t(sqlite3_column_bytes(m_statement, column))) : std::string_view();
}

std::optional<std::string> Statement::optionalText(int column) const
{
    if (sqlite3_column_type(m_statement, column) == SQLITE_NULL)
        return std::nullopt;
    return text(column);
}

std::optional<int64_t> Statement::optionalInteger(int column) const
{
    if (sqlite3_column_type(m_statement, column) == SQLITE_NULL)
        return std::nullopt;
    return integer(column);
}

QByteArray Statement::blob(int column) const
{
    const void* data = sqlite3_column_blob(m_statement, column);
    return QByteArray(static_cast<const char*>(data), sqlite3_column_bytes(m_statement, column));
}

Database::Database(const QString& path)
{
    const QByteArray file = path.toUtf8();
    if (sqlite3_open_v2(file.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        const std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        throw DatabaseError("cannot open database: " + message);
    }
    sqlite3_busy_timeout(m_db, 10000);
    sqlite3_extended_result_codes(m_db, 1);
    execute("PRAGMA journal_mode=WAL");
    // Checkpoints still flush; commits are flushed by flushCommits() so that
    // every acknowledged write survives a crash or power loss.
    execute("PRAGMA synchronous=NORMAL");
    m_logPath = file.toStdString() + "-wal";
    execute("PRAGMA foreign_keys=ON");
    sqlite3_create_function(m_db, "canonical_email", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                            canonicalEmailFunction, nullptr, nullptr);
    migrate();
    // Replaces the copy each commit would make once the log is long.
    if (sqlite3_open_v2(file.constData(), &m_checkpointDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(m_checkpointDb, 10000);
        // A connection learns that the database keeps a log only once it
        // has read from it; until then a checkpoint does nothing.
        sqlite3_exec(m_checkpointDb, "PRAGMA schema_version", nullptr, nullptr, nullptr);
        sqlite3_wal_hook(m_db, &Database::logGrew, this);
        m_checkpointer = std::thread([this] { checkpoints(); });
    } else {
        sqlite3_close(m_checkpointDb);
        m_checkpointDb = nullptr;
    }
}

int Database::logGrew(void* database, sqlite3*, const char*, int pages)
{
    auto& self = *static_cast<Database*>(database);
    self.m_logPages = pages;
    if (pages >= checkpointPages) {
        const std::lock_guard<std::mutex> guard(self.m_checkpointMutex);
        self.m_checkpointDue = true;
        self.m_checkpointWake.notify_one();
    }
    return SQLITE_OK;
}

void Database::checkpoints()
{
    std::unique_lock<std::mutex> lock(m_checkpointMutex);
    for (;;) {
        m_checkpointWake.wait(lock, [this] { return m_checkpointDue || m_closing; });
        if (m_closing)
            return;
        m_checkpointDue = false;
        lock.unlock();
        {
            // Without waiting for anyone: the writers go on meanwhile.
            const std::lock_guard<std::mutex> copying(m_checkpointRun);
            sqlite3_wal_checkpoint_v2(m_checkpointDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        lock.lock();
    }
}

void Database::keepLogWithinBound()
{
    if (!m_checkpointDb || m_logPages < checkpointPagesAtMost)
        return;
    // The writers wait: this connection is the only one that writes, and
    // none of its reads is open between transactions, so the copy waits for
    // no one but a copy under way beside it, whose pages need no copy again.
    const std::lock_guard<std::mutex> copying(m_checkpointRun);
    if (sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK)
        m_logPages = 0;
}

Database::~Database()
{
    if (m_checkpointer.joinable()) {
        {
            const std::lock_guard<std::mutex> guard(m_checkpointMutex);
            m_closing = true;
        }
        m_checkpointWake.notify_all();
        m_checkpointer.join();
    }
    sqlite3_close(m_checkpointDb);
    for (const auto& [sql, statement] : m_kept)
        sqlite3_finalize(statement);
    sqlite3_close(m_db);
}

sqlite3_stmt* Database::prepared(std::string_view sql)
{
    const auto kept = m_kept.find(sql);
    if (kept != m_kept.end()) {
        sqlite3_stmt* statement = kept->second;
        m_kept.erase(kept);
        return statement;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(m_db, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
        fail("prepare");
    return statement;
}

void Database::keep(sqlite3_stmt* statement)
{
    if (!statement)
        return;
    // Reset ends the statement's read at once, as finishing it would.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    // A few of each for statements used inside one another; SQL that is
    // made anew each time (or whose kept text differs) is not hoarded.
    const char* sql = sqlite3_sql(statement);
    constexpr size_t keptPerStatement = 4;
    constexpr size_t keptAtMost = 512;
    if (!sql || m_kept.size() >= keptAtMost || m_kept.count(std::string_view(sql)) >= keptPerStatement) {
        sqlite3_finalize(statement);
        return;
    }
    m_kept.emplace(sql, statement);
}

void Database::execute(const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw DatabaseError("database: " + message);
    }
}

int64_t Database::changes() const
{
    return sqlite3_changes64(m_db);
}

void Database::fail(const char* what) const
{
    throw DatabaseError(std::string("database ") + what + ": " + sqlite3_errmsg(m_db));
}

void Database::migrate()
{
    Transaction transaction(*this);
    int64_t version = 0;
    {
        Statement query(*this, "PRAGMA user_version");
        if (query.next())
            version = query.integer(0);
    }
    if (version > int64_t(migrations.size()))
        throw DatabaseError("the database was written by a newer kestrovalen-server");
    for (auto step = size_t(version); step < migrations.size(); ++step) {
        execute(migrations[step]);
        const std::string pragma = "PRAGMA user_version=" + std::to_string(step + 1);
        execute(pragma.c_str());
    }
    transaction.commit();
}

Database::Transaction::Transaction(Database& db)
    : m_db(db)
    , m_changesBefore(sqlite3_total_changes64(db.handle()))
{
    m_db.keepLogWithinBound();
    Statement(m_db, "BEGIN IMMEDIATE").run();
}

Database::Transaction::~Transaction()
{
    if (!m_done)
        sqlite3_exec(m_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Database::Transaction::commit()
{
    Statement(m_db, "COMMIT").run();
    m_done = true;
    if (sqlite3_total_changes64(m_db.handle()) != m_changesBefore)
        commitsToFlush = true;
}

void Database::flushCommits()
{
    if (!commitsToFlush)
        return;
    commitsToFlush = false;
    std::unique_lock<std::mutex> lock(m_flushMutex);
    const uint64_t ticket = ++m_flushRequested;
    while (m_flushDone < ticket) {
        if (m_flushing) {
            m_flushed.wait(lock);
            continue;
        }
        // This thread flushes for every commit requested so far.
        m_flushing = true;
        const uint64_t covered = m_flushRequested;
        lock.unlock();
        const int fd = ::open(m_logPath.c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::fsync(fd) == 0;
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        lock.lock();
        m_flushing = false;
        if (!ok) {
            m_flushed.notify_all();
            throw DatabaseError(std::string("flushing the database log failed: ") + std::strerror(error));
        }
        m_flushDone = covered;
        m_flushed.notify_all();
    }
}

} // namespace kestrovalen::server
