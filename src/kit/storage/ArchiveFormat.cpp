/*
 * Reads and writes the parts of an archive file without doing any encryption. File owns one
 * descriptor and turns failed system calls into FileError; readHeader uses it to check the magic,
 * the length and the header JSON in that order, and also returns a hash of the header bytes. The
 * remaining functions build the context texts and turn record contents into JSON and back. Each
 * encoder and its decoder must agree on the key names.
 */
#include "kit/storage/ArchiveFormat_p.h"

#include "kit/core/JsonCoding_p.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/Sha256.h"
#include "kit/model/DocumentJson_p.h"
#include "kit/storage/ArchiveError.h"
#include "kit/storage/FileError.h"
#include "kit/storage/PrivateFile.h"

#include <QFile>
#include <QtEndian>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kestrovalen::Archive {

using JsonCoding::Json;
using JsonCoding::Path;

Header header(const QString& path)
{
    File file = File::openForReading(path);
    return readHeader(file).header;
}

// File

File File::openForReading(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw FileError(path, errno);
    return File(fd, path);
}

// O_EXCL makes this fail when the path already exists, so an existing file is never overwritten,
// and a symbolic link there is refused too. The caller gets a descriptor for writing only.
File File::createPrivate(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw FileError(path, errno);
    // The mode passed to open() goes through the umask; make it exact.
    if (::fchmod(fd, 0600) != 0) {
        // close() and unlink() may change errno, so the cause is saved before the cleanup.
        const int error = errno;
        ::close(fd);
        ::unlink(QFile::encodeName(path).constData());
        throw FileError(path, error);
    }
    return File(fd, path);
}

File::File(int fd, QString path)
    : m_fd(fd)
    , m_path(std::move(path))
{
}

// The source is left with -1, so that only one of the two objects closes the descriptor.
File::File(File&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_path(std::move(other.m_path))
{
}

void File::fail(int error) const
{
    throw FileError(m_path, error);
}

File::~File()
{
    // An error is dropped here because a destructor must not throw; a writer that needs to know
    // calls close() first.
    if (m_fd >= 0)
        ::close(m_fd);
}

// A count below the requested one is no error here. Callers compare the two, as readHeader does to
// detect a file that ends too early.
qsizetype File::read(char* data, qsizetype count)
{
    const qsizetype done = PrivateFile::readFully(m_fd, data, count);
    if (done < 0)
        fail(errno);
    return done;
}

// Writes both pieces in order without joining them in memory. It returns only when everything is
// written; after a failure part of the data may already be in the file.
void File::write(QByteArrayView first, QByteArrayView second)
{
    iovec parts[2] = {
        { const_cast<char*>(first.data()), size_t(first.size()) },
        { const_cast<char*>(second.data()), size_t(second.size()) },
    };
    int index = 0;
    while (index < 2) {
        if (parts[index].iov_len == 0) {
            ++index;
            continue;
        }
        const ssize_t n = ::writev(m_fd, parts + index, 2 - index);
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same parts are
            // tried again.
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        // writev() may take less than was offered. With pieces of 4 and 10 bytes and n = 6, the
        // first piece is finished, left drops to 2, and the second continues 2 bytes further on
        // with 8 to go.
        size_t left = size_t(n);
        while (index < 2 && left >= parts[index].iov_len) {
            left -= parts[index].iov_len;
            parts[index].iov_len = 0;
            ++index;
        }
        if (index < 2) {
            parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + left;
            parts[index].iov_len -= left;
        }
    }
}

void File::sync()
{
    if (::fsync(m_fd) != 0)
        fail(errno);
}

qint64 File::size() const
{
    struct stat info {};
    if (::fstat(m_fd, &info) != 0)
        fail(errno);
    return qint64(info.st_size);
}

// Does not wait: false means that another open of the file holds the lock. The lock belongs to the
// open file, so it goes when the descriptor is closed.
bool File::tryLock()
{
    // A file system without locks leaves the file as unguarded as before.
    return ::flock(m_fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

// Tells whether the path still names the opened file, by device and inode number; a file replaced
// by a rename gives false. lstat() does not follow links, so a symbolic link at the path gives
// false as well, as does a failure of either call.
bool File::isAtItsPath() const
{
    struct stat open {};
    struct stat named {};
    return ::fstat(m_fd, &open) == 0 && ::lstat(QFile::encodeName(m_path).constData(), &named) == 0
        && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// The descriptor is given up before closing, so neither a second call nor the destructor closes a
// number that may have been reused. Write errors can surface only at this point, hence the throw;
// after EINTR Linux has already released the descriptor.
void File::close()
{
    const int fd = std::exchange(m_fd, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        fail(errno);
}

// Framing

HeaderRead readHeader(File& file)
{
    char start[magicSize];
    if (file.read(start, magicSize) != magicSize || QByteArrayView(start, magicSize) != QByteArrayView(magic, magicSize))
        throw ArchiveError(ArchiveError::Case::notAnArchive);
    // The limit is checked before the buffer is allocated, so a damaged length cannot ask for up
    // to 4 GB.
    const auto length = readLength(file);
    if (!length || *length > maxHeaderLength)
        throw ArchiveError(ArchiveError::Case::damaged);
    QByteArray bytes(qsizetype(*length), Qt::Uninitialized);
    if (file.read(bytes.data(), bytes.size()) != bytes.size())
        throw ArchiveError(ArchiveError::Case::damaged);

    const Json json = JsonCoding::parse(bytes);
    const Path root;
    JsonCoding::object(json, root);
    auto field = [&](std::string_view key) -> const Json& { return JsonCoding::member(json, key, root); };
    Header header;
    header.accountID = JsonCoding::uuid(field("accountID"), root.child("accountID"));
    header.archiveID = JsonCoding::uuid(field("archiveID"), root.child("archiveID"));
    header.createdAt = JsonCoding::date(field("createdAt"), root.child("createdAt"));
    header.documentCount = JsonCoding::int64(field("documentCount"), root.child("documentCount"));
    header.format = JsonCoding::int64(field("format"), root.child("format"));
    header.wrappedKey = JsonCoding::string(field("wrappedKey"), root.child("wrappedKey"));
    if (header.format != currentFormat)
        throw ArchiveError(ArchiveError::Case::newerFormat);
    // The hash covers the bytes as they were read, not a new encoding of the fields, so it does
    // not depend on how JSON is written out.
    return { std::move(header), Sha256::hex(bytes) };
}

// Returns nothing when fewer than four bytes are left, whether the file ends cleanly or inside the
// length; the caller decides what that means.
std::optional<quint32> readLength(File& file)
{
    char bytes[4];
    if (file.read(bytes, 4) != 4)
        return std::nullopt;
    return qFromBigEndian<quint32>(bytes);
}

// The highest byte comes first: 258 becomes 00 00 01 02, which readLength turns back into 258.
std::array<char, 4> lengthBytes(quint32 length)
{
    std::array<char, 4> bytes;
    qToBigEndian(length, bytes.data());
    return bytes;
}

QString keyContext(const QUuid& archiveID)
{
    return QLatin1String(labels::archiveContext) + QLatin1Char('|') + lowerUuid(archiveID);
}

// The text for sequence 3 is the label, the archive ID, 3 and the hash, joined by bars. It must
// come out identical for writing and reading, so a change to the order or the separator makes it
// differ from that of existing archives.
QString context(const Header& header, const QString& hash, qint64 sequence)
{
    return QLatin1String(labels::archiveRecordContext) + QLatin1Char('|') + lowerUuid(header.archiveID) + QLatin1Char('|')
        + QString::number(sequence) + QLatin1Char('|') + hash;
}

// Header and records

QByteArray encodeHeader(const Header& header)
{
    Json json = Json::object();
    json["accountID"] = JsonCoding::fromUuid(header.accountID);
    json["archiveID"] = JsonCoding::fromUuid(header.archiveID);
    json["createdAt"] = JsonCoding::fromDate(header.createdAt);
    json["documentCount"] = header.documentCount;
    json["format"] = header.format;
    json["wrappedKey"] = JsonCoding::fromString(header.wrappedKey);
    // The result holds neither the magic nor the length that readHeader expects in front of it.
    return JsonCoding::dump(json);
}

QByteArray encodeDocumentRecord(const Document& document, qint64 chunks)
{
    Json json = Json::object();
    json["chunks"] = chunks;
    json["document"] = DocumentJson::fromDocument(document);
    return JsonCoding::dump(json);
}

DocumentRecord decodeDocumentRecord(QByteArrayView bytes)
{
    const Json json = JsonCoding::parse(bytes);
    const Path root;
    JsonCoding::object(json, root);
    // The record is made with its document: a default one would draw a file
    // key only to drop it, once per document of an import.
    const qint64 chunks = JsonCoding::int64(JsonCoding::member(json, "chunks", root), root.child("chunks"));
    return DocumentRecord { DocumentJson::toDocument(JsonCoding::member(json, "document", root), root.child("document")),
        chunks };
}

QByteArray encodeLearned(const LearnedTable& table)
{
    return JsonCoding::dump(learnedJson(table));
}

Json learnedJson(const LearnedTable& table)
{
    Json json = Json::object();
    for (const auto& [employer, fields] : table) {
        // Assigning an empty object keeps an employer without fields as {} instead of null. The
        // reference stays valid because json gets no further key until the next round.
        Json& byField = json[employer.toStdString()] = Json::object();
        for (const auto& [field, labels] : fields) {
            Json& list = byField[field.toStdString()] = Json::array();
            for (const QString& label : labels)
                list.push_back(JsonCoding::fromString(label));
        }
    }
    return json;
}

// Undoes learnedJson. Employers and fields without entries are kept as empty ones, and labels keep
// their order, which is their ranking.
LearnedTable learnedTable(const Json& json, const Path& path)
{
    LearnedTable table;
    for (const auto& [employer, fields] : JsonCoding::object(json, path).items()) {
        const Path employerPath = path.child(employer);
        auto& byField = table[QString::fromStdString(employer)];
        for (const auto& [field, labels] : JsonCoding::object(fields, employerPath).items()) {
            const Path fieldPath = employerPath.child(field);
            QStringList& list = byField[QString::fromStdString(field)];
            // Serves only to name the place in an error: the third label is at index 2.
            qsizetype index = 0;
            for (const Json& label : JsonCoding::array(labels, fieldPath))
                list.append(JsonCoding::string(label, fieldPath.at(index++)));
        }
    }
    return table;
}

LearnedTable decodeLearned(QByteArrayView bytes)
{
    return learnedTable(JsonCoding::parse(bytes), {});
}

// One document record with two chunks and one learned record before the end gives records 4 and
// documents 1.
QByteArray encodeEnd(const EndRecord& end)
{
    Json json = Json::object();
    json["documents"] = end.documents;
    json["records"] = end.records;
    return JsonCoding::dump(json);
}

EndRecord decodeEnd(QByteArrayView bytes)
{
    const Json json = JsonCoding::parse(bytes);
    const Path root;
    JsonCoding::object(json, root);
    // The values are matched by position, so they must follow the field order of EndRecord:
    // records, then documents.
    return { JsonCoding::int64(JsonCoding::member(json, "records", root), root.child("records")),
        JsonCoding::int64(JsonCoding::member(json, "documents", root), root.child("documents")) };
}

} // namespace kestrovalen::Archive
