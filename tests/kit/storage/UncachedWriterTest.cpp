#include "kit/storage/FileError.h"
#include "kit/storage/FileSyncer.h"
#include "kit/storage/UncachedWriter.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

using namespace kestrovalen;

namespace {

constexpr qsizetype pieceSize = 64 << 10;

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(QRandomGenerator::global()->generate());
    return bytes;
}

// Bytes of the file in the page cache, in whole pages; a failure to find out
// fails the test.
qint64 cachedBytes(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    const bool known = fd >= 0 && ::fstat(fd, &info) == 0;
    // A write may not have reached the file yet.
    if (known && info.st_size == 0) {
        ::close(fd);
        return 0;
    }
    void* map = known ? ::mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (fd >= 0)
        ::close(fd);
    if (map == MAP_FAILED) {
        ADD_FAILURE() << "cannot map " << path.toStdString();
        return 0;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> resident(size_t((info.st_size + page - 1) / page));
    const int done = ::mincore(map, size_t(info.st_size), resident.data());
    ::munmap(map, size_t(info.st_size));
    if (done != 0) {
        ADD_FAILURE() << "cannot see the cache of " << path.toStdString();
        return 0;
    }
    return qint64(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; })) * page;
}

} // namespace

// Files one after another through the same buffers, written behind and
// through the cache whole, with pieces that leave every kind of rest of a block: each file
// holds exactly what went in, also where a piece is read again after the
// next one was written into the room (the last piece stays until the next
// commit), and the file is private.
TEST(UncachedWriterTest, FilesHoldExactlyWhatWentIn)
{
    struct Case {
        qint64 expectedSize;
        QByteArray head;
        std::vector<qsizetype> pieces;
        QByteArray tail;
    };
    const std::vector<Case> cases {
        { UncachedWriter::behindFrom, "kopf", { pieceSize, pieceSize, 13, pieceSize, 4096 }, "schwanz" },
        { UncachedWriter::behindFrom, "", { 4096, 8192 }, "" },
        { UncachedWriter::behindFrom, "", {}, "" },
        { UncachedWriter::behindFrom, QByteArray(4095, 'k'), { 1, pieceSize - 1 }, QByteArray(4096, 's') },
        { 10, "kopf", { 100, pieceSize, 7 }, "schwanz" },
        { 10, "", {}, "nur ein Ende" },
    };
    QTemporaryDir dir;
    const mode_t oldMask = ::umask(0);
    UncachedWriter writer(pieceSize);
    int index = 0;
    for (const Case& c : cases) {
        const QString path = dir.filePath(QString::number(index++));
        QByteArray expected = c.head;
        writer.create(path, c.expectedSize);
        writer.append(c.head);
        QByteArray lastPiece;
        const char* lastRoom = nullptr;
        for (const qsizetype size : c.pieces) {
            const QByteArray piece = randomBytes(size);
            char* room = writer.room();
            std::memcpy(room, piece.constData(), size_t(size));
            if (lastRoom) {
                EXPECT_EQ(QByteArray(lastRoom, lastPiece.size()), lastPiece) << path.toStdString();
            }
            writer.commit(size);
            lastPiece = piece;
            lastRoom = room;
            expected += piece;
        }
        writer.append(c.tail);
        expected += c.tail;
        writer.finish();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), expected) << path.toStdString();
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode_t(0600));
    }
    ::umask(oldMask);

    // An existing file is never reused; an abandoned one stays as far as written.
    EXPECT_THROW(writer.create(dir.filePath(QStringLiteral("0")), 10), FileError);
    writer.create(dir.filePath(QStringLiteral("halb")), UncachedWriter::behindFrom);
    writer.append(QByteArray(8192, 'h'));
    std::memset(writer.room(), 'x', 10);
    writer.commit(10);
    writer.abandon();
    EXPECT_EQ(QFileInfo(dir.filePath(QStringLiteral("halb"))).size(), 8192);
}

// A large file keeps at most its last two pieces in the page cache while it
// is written, and nothing once it is synced; what it holds is unchanged.
TEST(UncachedWriterTest, LargeFileLeavesThePageCache)
{
    QTemporaryDir dir;
    struct statfs where {};
    ASSERT_EQ(::statfs(QFile::encodeName(dir.path()).constData(), &where), 0);
    // Neither keeps its own pages on a disk's terms.
    if (where.f_type == TMPFS_MAGIC || where.f_type == OVERLAYFS_SUPER_MAGIC)
        GTEST_SKIP() << "the temporary folder lives in memory or over another file system";
    const QString path = dir.filePath(QStringLiteral("gross"));
    UncachedWriter writer(pieceSize);
    writer.create(path, UncachedWriter::behindFrom);
    writer.append("kopf");
    QByteArray expected = "kopf";
    const qint64 mostHeld = 2 * pieceSize + 4096;
    for (int i = 0; i < 12; ++i) {
        const QByteArray piece = randomBytes(pieceSize);
        std::memcpy(writer.room(), piece.constData(), size_t(piece.size()));
        writer.commit(piece.size());
        expected += piece;
        EXPECT_LE(cachedBytes(path), mostHeld) << i;
    }
    writer.append("schwanz");
    expected += "schwanz";
    writer.finish();
    EXPECT_LE(cachedBytes(path), mostHeld);

    FileSyncer syncer;
    syncer.add(path, FileSyncer::Cached::drop);
    EXPECT_TRUE(syncer.wait().empty());
    EXPECT_EQ(cachedBytes(path), 0);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), expected);
}
