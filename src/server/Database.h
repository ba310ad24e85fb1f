#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrovalen::server {

// A failure of the database itself (disk full, corrupt file); the request
// that met it answers 500 and changes nothing.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Database;

// What a deleted item's tombstone takes in the database, its row and its
// index entries: what it counts against its account's quota, as the
// database's own totals count it.
inline constexpr int64_t tombstoneBytes = 256;

// One prepared statement. Values are bound by position (from 1), never
// spliced into the SQL text.
class Statement {
public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, int64_t value);
    Statement& bind(int index, const std::string& value);
    Statement& bind(int index, const QString& value);
    Statement& bindBlob(int index, const QByteArray& value);
    Statement& bindNull(int index);
    Statement& bind(int index, const std::optional<std::string>& value);
    // Binds the bytes where they stand, without a copy: they must stay as
    // they are until the statement has run.
    Statement& bindInPlace(int index, std::string_view value);

    // Steps once: true while a row is there.
    [[nodiscard]] bool next();
    // Runs a statement that yields no rows.
    void run();

    [[nodiscard]] int64_t integer(int column) const;
    [[nodiscard]] std::string text(int column) const;
    // The column's text where SQLite holds it, valid until the next step.
    [[nodiscard]] std::string_view textInPlace(int column) const;
    [[nodiscard]] std::optional<std::string> optionalText(int column) const;
    [[nodiscard]] std::optional<int64_t> optionalInteger(int column) const;
    [[nodiscard]] QByteArray blob(int column) const;

private:
    Database& m_db;
    sqlite3_stmt* m_statement = nullptr;
};

// The server's SQLite file in WAL mode. One connection, used by one thread at
// a time: callers hold lock() for the length of their work, so a request's
// reads and writes form one transaction.
//
// Commits do not flush the log themselves; a thread that committed a change
// calls flushCommits() after releasing the lock, and one flush serves every
// commit made before it began. Nothing is acknowledged before that flush, so
// a commit is as durable as with a flush of its own, while concurrent
// requests share the wait for the disk.
//
// Nor do commits copy the log into the database file: a thread of its own
// does that on a connection of its own, without the lock, once the log has
// grown, so that a large change does not hold everyone else's requests for
// the copy and its flush. Only a log past its bound is emptied by the next
// transaction before it begins, which then copies what that thread has
// not yet.
class Database {
public:
    explicit Database(const QString& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(m_mutex); }

    // Runs fixed SQL without parameters (schema, pragmas).
    void execute(const char* sql);
    [[nodiscard]] int64_t changes() const;

    // Makes the commits of this thread durable; does nothing when it has
    // committed no change since its last flush. Call without the lock.
    void flushCommits();

    // A transaction that rolls back unless committed.
    class Transaction {
    public:
        explicit Transaction(Database& db);
        ~Transaction();
        void commit();

    private:
        Database& m_db;
        int64_t m_changesBefore = 0;
        bool m_done = false;
    };

    sqlite3* handle() const { return m_db; }
    [[noreturn]] void fail(const char* what) const;

private:
    friend class Statement;

    void migrate();
    // Prepared statements are kept by their SQL for the next use: requests
    // run the same few statements over and over, and preparing one costs
    // more than running it. Guarded like the connection, by lock().
    [[nodiscard]] sqlite3_stmt* prepared(std::string_view sql);
    void keep(sqlite3_stmt* statement);

    sqlite3* m_db = nullptr;
    std::multimap<std::string, sqlite3_stmt*, std::less<>> m_kept;
    std::mutex m_mutex;
    std::string m_logPath;

    // The log's copy into the database file.
    static int logGrew(void* database, sqlite3*, const char*, int pages);
    void checkpoints();
    // Copies what is left of a log past its bound and empties it; under
    // the lock, outside a transaction.
    void keepLogWithinBound();
    sqlite3* m_checkpointDb = nullptr;
    // The pages in the log after the latest commit.
    std::atomic<int> m_logPages {0};
    // Held by whichever copy runs: one at a time.
    std::mutex m_checkpointRun;
    std::mutex m_checkpointMutex;
    std::condition_variable m_checkpointWake;
    bool m_checkpointDue = false;
    bool m_closing = false;
    std::thread m_checkpointer;

    // The shared flush of the write-ahead log.
    std::mutex m_flushMutex;
    std::condition_variable m_flushed;
    uint64_t m_flushRequested = 0;
    uint64_t m_flushDone = 0;
    bool m_flushing = false;
};

} // namespace kestrovalen::server
