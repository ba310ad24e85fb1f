#include "kit/storage/ArchiveWriter.h"

#include "kit/core/Base64.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/EnvelopePieces.h"
#include "kit/crypto/Sha256.h"
#include "kit/model/Document.h"
#include "kit/storage/ArchiveFormat_p.h"
#include "kit/storage/FileError.h"
#include "kit/storage/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace kestrovalen {

std::function<void(const QString& path)> ArchiveWriter::detail::afterCreating;

namespace {

// Removes the hidden files of exports into the folder that ended without
// cleaning up after themselves (a crash, a kill). A file that an export is
// still writing is locked by it; one that does not begin like an archive is
// none of ours.
void removeLeftovers(const QString& folder)
{
    static const QRegularExpression partName(
        QStringLiteral("^\\..+\\.[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.part$"));
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        if (!partName.match(name).hasMatch())
            continue;
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        char head[Archive::magicSize];
        const qsizetype got = PrivateFile::readFully(fd, head, Archive::magicSize);
        const bool archive = got >= 0 && std::memcmp(head, Archive::magic, size_t(got)) == 0;
        if (archive && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.constData());
        ::close(fd);
    }
}

} // namespace

ArchiveWriter::ArchiveWriter(const QString& destination, const AccountKeys& keys, qint64 documentCount)
    : m_key(SymmetricKey::random())
    , m_destination(destination)
{
    const QFileInfo target(destination);
    QByteArray headerBytes;
    // Another export into the folder may take the new, still empty and
    // unlocked file for a crashed one's and remove it before the lock is
    // taken: then the archive starts again under a name of its own, which
    // that removal, by name, cannot meet.
    for (int attempt = 0; !m_handle; ++attempt) {
        m_header.archiveID = QUuid::createUuid();
        m_header.accountID = keys.accountID();
        m_header.createdAt = QDateTime::currentDateTimeUtc();
        m_header.documentCount = documentCount;
        m_header.wrappedKey
            = Base64::encode(Envelope::seal(m_key.view(), keys.archiveKey(), Archive::keyContext(m_header.archiveID)));
        m_header.format = Archive::currentFormat;
        headerBytes = Archive::encodeHeader(m_header);
        m_hash = Sha256::hex(headerBytes);
        m_temp = target.absolutePath() + QLatin1String("/.") + target.fileName() + QLatin1Char('.')
            + upperUuid(m_header.archiveID) + QLatin1String(".part");
        try {
            m_handle = std::make_unique<Archive::File>(Archive::File::createPrivate(m_temp));
        } catch (const FileError&) {
            // Whatever the cause, the user cannot write next to the destination.
            throw FileError(destination, EACCES);
        }
        if (detail::afterCreating)
            detail::afterCreating(m_temp);
        if (!m_handle->tryLock() || !m_handle->isAtItsPath()) {
            m_handle.reset();
            if (attempt == 2)
                throw FileError(destination, EBUSY);
        }
    }
    try {
        const auto length = Archive::lengthBytes(quint32(headerBytes.size()));
        QByteArray start(Archive::magic, Archive::magicSize);
        start.append(length.data(), 4).append(headerBytes);
        m_handle->write(start);
    } catch (...) {
        m_handle.reset();
        ::unlink(QFile::encodeName(m_temp).constData());
        throw;
    }
    removeLeftovers(target.absolutePath());
}

ArchiveWriter::~ArchiveWriter()
{
    m_writer.waitAll();
    m_handle.reset();
    if (!m_finished)
        ::unlink(QFile::encodeName(m_temp).constData());
}

void ArchiveWriter::add(const Document& document, QByteArrayView file)
{
    guarded([&] {
        std::optional<Document> withHash;
        if (!document.contentHash) {
            withHash = document;
            withHash->contentHash = Sha256::hex(file);
        }
        const qint64 chunks = (file.size() + Archive::chunkSize - 1) / Archive::chunkSize;
        record(Archive::Kind::document, Archive::encodeDocumentRecord(withHash ? *withHash : document, chunks));
        for (qsizetype at = 0; at < file.size(); at += Archive::chunkSize)
            record(Archive::Kind::chunk, file.sliced(at, std::min(Archive::chunkSize, file.size() - at)));
        ++m_documents;
        // A whole file is the caller's only during this call.
        m_writer.waitAll();
    });
}

void ArchiveWriter::beginDocument(const Document& document, qint64 fileSize)
{
    guarded([&] {
        if (!document.contentHash || fileSize < 0 || m_pieceBytesLeft >= 0)
            throw std::logic_error("archive document begun wrongly");
        const qint64 chunks = (fileSize + Archive::chunkSize - 1) / Archive::chunkSize;
        record(Archive::Kind::document, Archive::encodeDocumentRecord(document, chunks));
        m_pieceBytesLeft = fileSize;
        m_chunk.resize(0);
        m_chunk.reserve(Archive::chunkSize);
    });
}

void ArchiveWriter::addPiece(QByteArrayView piece)
{
    guarded([&] {
        const WorkerThread::Ticket before = m_lastPiece;
        if (m_pieceBytesLeft < piece.size())
            throw std::logic_error("archive document longer than declared");
        m_pieceBytesLeft -= piece.size();
        while (!piece.isEmpty()) {
            // A whole chunk, or the document's last bytes, is sealed straight
            // from the piece rather than copied first.
            if (m_chunk.isEmpty() && (piece.size() >= Archive::chunkSize || m_pieceBytesLeft == 0)) {
                const qsizetype take = std::min(piece.size(), Archive::chunkSize);
                record(Archive::Kind::chunk, piece.first(take));
                m_lastPiece = m_lastRecord;
                piece = piece.sliced(take);
                continue;
            }
            // Copied: the caller's piece is done with once this returns.
            const qsizetype take = std::min(piece.size(), Archive::chunkSize - m_chunk.size());
            m_chunk.append(piece.first(take));
            piece = piece.sliced(take);
            if (m_chunk.size() == Archive::chunkSize) {
                // Handed over whole; the next chunk fills a new buffer.
                record(Archive::Kind::chunk, std::exchange(m_chunk, {}));
                m_chunk.reserve(Archive::chunkSize);
            }
        }
        m_writer.waitFor(before);
    });
}

void ArchiveWriter::endDocument()
{
    guarded([&] {
        if (m_pieceBytesLeft != 0)
            throw std::logic_error("archive document shorter than declared");
        if (!m_chunk.isEmpty())
            record(Archive::Kind::chunk, std::exchange(m_chunk, {}));
        m_pieceBytesLeft = -1;
        ++m_documents;
    });
}

void ArchiveWriter::addLearned(const Archive::LearnedTable& table)
{
    guarded([&] { record(Archive::Kind::learned, Archive::encodeLearned(table)); });
}

void ArchiveWriter::finish(const std::function<void(const QString& path)>& check)
{
    guarded([&] {
        if (m_finished || m_pieceBytesLeft >= 0)
            throw std::logic_error("archive finished wrongly");
        record(Archive::Kind::end, Archive::encodeEnd({ m_sequence, m_documents }));
        m_writer.waitAll();
        if (auto failure = m_writer.takeFailure())
            std::rethrow_exception(failure);
        m_handle->sync();
        if (check)
            check(m_temp);
        // Renamed while still open and locked, so that no other export takes
        // it for a leftover.
        if (::rename(QFile::encodeName(m_temp).constData(), QFile::encodeName(m_destination).constData()) != 0)
            throw FileError(m_destination, errno);
        m_finished = true;
        m_handle->close();
        // Makes the rename durable. The archive is complete either way, but
        // a backup whose name the disk may lose is not reported as made.
        PrivateFile::syncFolder(QFileInfo(m_destination).absolutePath());
    });
}

template <typename Step>
void ArchiveWriter::guarded(Step&& step)
{
    if (!m_failure)
        m_failure = m_writer.takeFailure();
    if (m_failure)
        std::rethrow_exception(m_failure);
    try {
        step();
        if (auto failure = m_writer.takeFailure())
            std::rethrow_exception(failure);
    } catch (...) {
        // Nothing the caller gave is read any more once this throws.
        m_writer.waitAll();
        m_failure = std::current_exception();
        throw;
    }
}

namespace {

// A record that readers refuse would make an archive that never opens again;
// fail the export instead of reporting success.
void checkLength(QByteArrayView payload, const QString& destination)
{
    if (payload.size() + 1 + Envelope::overhead > qsizetype(Archive::maxRecordLength))
        throw FileError(destination, EFBIG);
}

} // namespace

void ArchiveWriter::record(Archive::Kind kind, QByteArrayView payload)
{
    checkLength(payload, m_destination);
    const qint64 sequence = m_sequence++;
    m_lastRecord = m_writer.post([this, kind, sequence, payload] { writeRecord(kind, sequence, payload); });
}

void ArchiveWriter::record(Archive::Kind kind, QByteArray payload)
{
    checkLength(payload, m_destination);
    const qint64 sequence = m_sequence++;
    m_lastRecord = m_writer.post(
        [this, kind, sequence, payload = std::move(payload)] { writeRecord(kind, sequence, payload); });
}

void ArchiveWriter::writeRecord(Archive::Kind kind, qint64 sequence, QByteArrayView payload)
{
    // Length, then the envelope of the kind byte and the payload, sealed
    // straight into one buffer that every record reuses.
    const qsizetype sealedSize = Envelope::overhead + 1 + payload.size();
    m_record.resize(4 + sealedSize);
    char* out = m_record.data();
    const auto length = Archive::lengthBytes(quint32(sealedSize));
    memcpy(out, length.data(), 4);
    Envelope::Sealer sealer(m_key, Archive::context(m_header, m_hash, sequence));
    memcpy(out + 4, sealer.head().data(), size_t(Envelope::headSize));
    char* cipher = out + 4 + Envelope::headSize;
    const char kindByte = char(kind);
    sealer.update(QByteArrayView(&kindByte, 1), cipher);
    sealer.update(payload, cipher + 1);
    sealer.finish(cipher + 1 + payload.size());
    m_handle->write(m_record);
}

} // namespace kestrovalen
