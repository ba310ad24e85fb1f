#include "kit/storage/FileError.h"
#include "kit/storage/UncachedWriter.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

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

} // namespace

// Files one after another through the same buffers, direct and through the
// cache, with pieces that leave every kind of rest of a block: each file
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
        { UncachedWriter::directFrom, "kopf", { pieceSize, pieceSize, 13, pieceSize, 4096 }, "schwanz" },
        { UncachedWriter::directFrom, "", { 4096, 8192 }, "" },
        { UncachedWriter::directFrom, "", {}, "" },
        { UncachedWriter::directFrom, QByteArray(4095, 'k'), { 1, pieceSize - 1 }, QByteArray(4096, 's') },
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
    writer.create(dir.filePath(QStringLiteral("halb")), UncachedWriter::directFrom);
    writer.append(QByteArray(8192, 'h'));
    std::memset(writer.room(), 'x', 10);
    writer.commit(10);
    writer.abandon();
    EXPECT_EQ(QFileInfo(dir.filePath(QStringLiteral("halb"))).size(), 8192);
}
