#pragma once

#include "kit/core/WorkerThread.h"

#include <QByteArrayView>
#include <QString>

#include <array>

namespace kestrovalen {

// Writes new files one after another, large ones without leaving them in
// the page cache: an archive import writes gigabytes that nobody reads soon,
// and keeping them there pushes out what the rest of the system uses. A
// large file is written behind: each whole piece goes into the cache and its
// writeback starts at once, then the piece before is waited for and dropped,
// so that the cache holds at most two pieces of it and the disk always has
// the next one (a direct write would wait for the disk before the next could
// start). Whole pages go from two page-aligned buffers that are reused for
// every file; the waits run on a thread of its own while the caller fills
// the other buffer, and their failure shows at a later call. Small files go
// through the cache whole. Nothing is durable before the file is synced,
// which leaves dropping the last pieces to the syncer. Throws FileError.
class UncachedWriter {
public:
    // Pieces of up to pieceSize bytes each.
    explicit UncachedWriter(qsizetype pieceSize);
    // Closes a file still open; the file stays.
    ~UncachedWriter();
    UncachedWriter(const UncachedWriter&) = delete;
    UncachedWriter& operator=(const UncachedWriter&) = delete;

    // Smaller files go through the cache whole: the syncer writes each soon
    // after in one go, where writing behind would only add waits.
    static constexpr qint64 behindFrom = 1 << 20;

    // Creates a new file, owner read and write only; never reuses one. The
    // expected size only chooses the way; any size may follow.
    void create(const QString& path, qint64 expectedSize);
    // Appends a few bytes (at most a block between two pieces).
    void append(QByteArrayView bytes);
    // Room for the next piece, pieceSize bytes; commit() appends what the
    // caller put there. The bytes of the last piece stay as they are until
    // the next commit(): the caller may go on reading them until then.
    [[nodiscard]] char* room();
    void commit(qsizetype size);
    // Whether the file in hand is written behind.
    [[nodiscard]] bool writesBehind() const { return m_behind; }
    // Writes what is left, starts its writeback and closes the file.
    void finish();
    // Closes the file without writing what is left (the caller removes it).
    void abandon();

private:
    struct Buffer {
        char* data = nullptr;
        ~Buffer();
    };
    void writeBlocks(const char* data, qsizetype size, qint64 offset) const;
    // On m_thread for a file written behind.
    void writeBehind(const char* data, qsizetype size, qint64 offset);
    // On the caller's thread; closes the file when it fails.
    void writeNow(const char* data, qsizetype size, qint64 offset);
    // Waits for the buffer's write in hand, if any; rethrows a failure of
    // any write so far.
    void settle(int buffer);
    void settleAll();

    qsizetype m_capacity;
    std::array<Buffer, 2> m_buffers;
    int m_current = 0;
    qsizetype m_fill = 0; // bytes in the current buffer not yet written
    qint64 m_offset = 0; // bytes of the file written
    int m_fd = -1;
    bool m_behind = false; // written behind: its writes run on m_thread
    // The piece of a file written behind whose writeback is under way: set
    // on m_thread, read elsewhere while no write is under way.
    qint64 m_flushingFrom = 0;
    qint64 m_flushingSize = 0;
    QString m_path;
    std::array<WorkerThread::Ticket, 2> m_writing {}; // each buffer's last write
    // Goes first, once its writes have run.
    WorkerThread m_thread;
};

} // namespace kestrovalen
