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

// Offsets, lengths and addresses of direct writes are multiples of the
// device's logical block; a page is one on every disk in use.
constexpr qsizetype block = 4096;

qsizetype roundDown(qsizetype size)
{
    return size & ~(block - 1);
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
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int fd = -1;
    m_direct = false;
    if (expectedSize >= directFrom) {
        fd = ::open(name.constData(), flags | O_DIRECT, 0600);
        m_direct = fd >= 0;
    }
    if (fd < 0 && (expectedSize < directFrom || errno == EINVAL))
        fd = ::open(name.constData(), flags, 0600);
    if (fd < 0)
        throw FileError(path, errno);
    m_fd = fd;
    m_path = path;
    m_fill = 0;
    m_offset = 0;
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
    if (m_direct)
        m_writing[m_current] = m_thread.post([this, data, whole, offset] { writeBlocks(data, whole, offset); });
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
    const qsizetype whole = roundDown(m_fill);
    writeNow(data, whole, m_offset);
    m_offset += whole;
    if (m_fill > whole) {
        if (m_direct) {
            const int flags = ::fcntl(m_fd, F_GETFL);
            if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags & ~O_DIRECT) != 0)
                fail(errno);
            m_direct = false;
        }
        writeNow(data + whole, m_fill - whole, m_offset);
        m_offset += m_fill - whole;
    }
    m_fill = 0;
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
    if (!m_direct)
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

// On the writing thread for a direct file: touches nothing of the writer's
// but the descriptor, which stays open until every write has run.
void UncachedWriter::writeBlocks(const char* data, qsizetype size, qint64 offset) const
{
    while (size > 0) {
        const ssize_t n = ::pwrite(m_fd, data, size_t(size), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A file system may take the flag and still refuse the write.
            if (errno == EINVAL) {
                const int flags = ::fcntl(m_fd, F_GETFL);
                if (flags >= 0 && (flags & O_DIRECT) && ::fcntl(m_fd, F_SETFL, flags & ~O_DIRECT) == 0)
                    continue;
            }
            throw FileError(m_path, errno);
        }
        data += n;
        size -= n;
        offset += n;
    }
}

void UncachedWriter::fail(int error)
{
    abandon();
    throw FileError(m_path, error);
}

} // namespace kestrovalen
