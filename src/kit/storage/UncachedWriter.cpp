#include "kit/storage/UncachedWriter.h"

#include "kit/storage/FileError.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovalen {

namespace {

// Pieces go in whole pages, which the cache then drops whole.
constexpr qsizetype block = 4096;

qsizetype roundDown(qsizetype size)
{
    return size & ~(block - 1);
}

// Starts or waits for the writeback of a range. Its errors show here: a wait
// that saw one would keep it from the syncer.
void syncRange(int fd, const QString& path, qint64 from, qint64 size, unsigned int flags)
{
    while (::sync_file_range(fd, from, size, flags) != 0) {
        if (errno != EINTR)
            throw FileError(path, errno);
    }
}

} // namespace

UncachedWriter::Buffer::~Buffer()
{
    std::free(data);
}

UncachedWriter::UncachedWriter(qsizetype pieceSize)
    // A piece after the part of a block left over and a few appended bytes.
    : m_capacity(roundDown(pieceSize + 3 * block - 1))
{
    for (Buffer& buffer : m_buffers) {
        if (::posix_memalign(reinterpret_cast<void**>(&buffer.data), size_t(block), size_t(m_capacity)) != 0)
            throw std::bad_alloc();
    }
}

UncachedWriter::~UncachedWriter()
{
    abandon();
}

void UncachedWriter::create(const QString& path, qint64 expectedSize)
{
    abandon();
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw FileError(path, errno);
    m_fd = fd;
    m_path = path;
    m_fill = 0;
    m_offset = 0;
    m_behind = expectedSize >= behindFrom;
    m_flushingFrom = m_flushingSize = 0;
    // The mode passed to open() goes through the umask; make it exact.
    if (::fchmod(fd, 0600) != 0) {
        const int error = errno;
        abandon();
        ::unlink(name.constData());
        throw FileError(path, error);
    }
}

void UncachedWriter::append(QByteArrayView bytes)
{
    std::memcpy(m_buffers[m_current].data + m_fill, bytes.data(), size_t(bytes.size()));
    m_fill += bytes.size();
}

char* UncachedWriter::room()
{
    return m_buffers[m_current].data + m_fill;
}

void UncachedWriter::commit(qsizetype size)
{
    m_fill += size;
    const qsizetype whole = roundDown(m_fill);
    const char* data = m_buffers[m_current].data;
    const qint64 offset = std::exchange(m_offset, m_offset + whole);
    if (m_behind)
        m_writing[m_current] = m_thread.post([this, data, whole, offset] { writeBehind(data, whole, offset); });
    else
        writeNow(data, whole, offset);
    // The rest moves to the front of the other buffer, once its write is
    // done; this one stays as it is until the next commit, for the write and
    // the caller.
    m_current = 1 - m_current;
    m_fill -= whole;
    settle(m_current);
    std::memcpy(m_buffers[m_current].data, data + whole, size_t(m_fill));
}

void UncachedWriter::finish()
{
    settleAll();
    const char* data = m_buffers[m_current].data;
    writeNow(data, m_fill, m_offset);
    m_offset += m_fill;
    m_fill = 0;
    // The syncer that comes next finds the rest on its way to the disk.
    if (m_behind) {
        try {
            syncRange(m_fd, m_path, m_flushingFrom, 0, SYNC_FILE_RANGE_WRITE);
        } catch (...) {
            abandon();
            throw;
        }
    }
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0)
        throw FileError(m_path, errno);
}

void UncachedWriter::abandon()
{
    // No write may still use the descriptor, nor the buffers after this.
    m_thread.waitAll();
    (void)m_thread.takeFailure();
    m_writing = {};
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    m_fill = 0;
}

void UncachedWriter::settle(int buffer)
{
    if (!m_behind)
        return;
    m_thread.waitFor(std::exchange(m_writing[buffer], 0));
    if (auto failure = m_thread.takeFailure()) {
        abandon();
        std::rethrow_exception(failure);
    }
}

void UncachedWriter::settleAll()
{
    settle(0);
    settle(1);
}

void UncachedWriter::writeNow(const char* data, qsizetype size, qint64 offset)
{
    try {
        writeBlocks(data, size, offset);
    } catch (...) {
        abandon();
        throw;
    }
}

// Touches nothing of the writer's but the descriptor, which stays open until
// every write has run.
void UncachedWriter::writeBlocks(const char* data, qsizetype size, qint64 offset) const
{
    while (size > 0) {
        const ssize_t n = ::pwrite(m_fd, data, size_t(size), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileError(m_path, errno);
        }
        data += n;
        size -= n;
        offset += n;
    }
}

void UncachedWriter::writeBehind(const char* data, qsizetype size, qint64 offset)
{
    writeBlocks(data, size, offset);
    syncRange(m_fd, m_path, offset, size, SYNC_FILE_RANGE_WRITE);
    if (m_flushingSize > 0) {
        syncRange(m_fd, m_path, m_flushingFrom, m_flushingSize,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        // Written and clean, so the cache lets them go.
        (void)::posix_fadvise(m_fd, m_flushingFrom, m_flushingSize, POSIX_FADV_DONTNEED);
    }
    m_flushingFrom = offset;
    m_flushingSize = size;
}

} // namespace kestrovalen
