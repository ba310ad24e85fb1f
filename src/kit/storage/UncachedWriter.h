#pragma once

#include "kit/core/WorkerThread.h"

#include <QByteArrayView>
#include <QString>

#include <array>

namespace kestrovalen {

// Writes new files one after another past the page cache (O_DIRECT) where the
// file system allows: an archive import writes gigabytes that nobody reads
// soon, and filling the cache with them costs more than the disk takes and
// pushes out what the rest of the system uses. Whole blocks go to the disk
// from two aligned buffers that are reused for every file; the last part of
// a file, shorter than a block, goes through the cache. Small files and file
// systems that refuse go through the cache whole. A direct write waits for
// the disk, so it runs on a thread of its own while the caller fills the
// other buffer; its failure shows at a later call. Nothing is durable before
// the file is synced. Throws FileError.
class UncachedWriter {
public:
    // Pieces of up to pieceSize bytes each.
    explicit UncachedWriter(qsizetype pieceSize);
    // Closes a file still open; the file stays.
    ~UncachedWriter();
    UncachedWriter(const UncachedWriter&) = delete;
    UncachedWriter& operator=(const UncachedWriter&) = delete;

    // A direct write waits for the disk, which costs a small file more than
    // the cache does.
    static constexpr qint64 directFrom = 1 << 20;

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
    // Writes what is left and closes the file.
    void finish();
    // Closes the file without writing what is left (the caller removes it).
    void abandon();

private:
    struct Buffer {
        char* data = nullptr;
        ~Buffer();
    };
    void writeBlocks(const char* data, qsizetype size, qint64 offset) const;
    // On the caller's thread; closes the file when it fails.
    void writeNow(const char* data, qsizetype size, qint64 offset);
    // Waits for the buffer's write in hand, if any; rethrows a failure of
    // any write so far.
    void settle(int buffer);
    void settleAll();
    [[noreturn]] void fail(int error);

    qsizetype m_capacity;
    std::array<Buffer, 2> m_buffers;
    int m_current = 0;
    qsizetype m_fill = 0; // bytes in the current buffer not yet written
    qint64 m_offset = 0; // bytes of the file written
    int m_fd = -1;
    bool m_direct = false; // opened past the cache: its writes run on m_thread
    QString m_path;
    std::array<WorkerThread::Ticket, 2> m_writing {}; // each buffer's last write
    // Goes first, once its writes have run.
    WorkerThread m_thread;
};

} // namespace kestrovalen
