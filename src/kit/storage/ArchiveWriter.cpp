#include "kit/storage/ArchiveWriter.h"

#include "kit/core/Base64.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/Sha256.h"
#include "kit/model/Document.h"
#include "kit/storage/ArchiveFormat_p.h"
#include "kit/storage/FileError.h"
#include "kit/storage/PrivateFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kestrovalen {

ArchiveWriter::ArchiveWriter(const QString& destination, const AccountKeys& keys, qint64 documentCount)
    : m_key(SymmetricKey::random())
    , m_destination(destination)
{
    m_header.archiveID = QUuid::createUuid();
    m_header.accountID = keys.accountID();
    m_header.createdAt = QDateTime::currentDateTimeUtc();
    m_header.documentCount = documentCount;
    m_header.wrappedKey = Base64::encode(Envelope::seal(m_key.view(), keys.archiveKey(), Archive::keyContext(m_header.archiveID)));
    m_header.format = Archive::currentFormat;

    const QByteArray headerBytes = Archive::encodeHeader(m_header);
    m_hash = Sha256::hex(headerBytes);

    const QFileInfo target(destination);
    m_temp = target.absolutePath() + QLatin1String("/.") + target.fileName() + QLatin1Char('.')
        + upperUuid(m_header.archiveID) + QLatin1String(".part");
    try {
        m_handle = std::make_unique<Archive::File>(Archive::File::createPrivate(m_temp));
    } catch (const FileError&) {
        // Whatever the cause, the user cannot write next to the destination.
        throw FileError(destination, EACCES);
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
}

ArchiveWriter::~ArchiveWriter()
{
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
    });
}

void ArchiveWriter::addLearned(const Archive::LearnedTable& table)
{
    guarded([&] { record(Archive::Kind::learned, Archive::encodeLearned(table)); });
}

void ArchiveWriter::finish()
{
    guarded([&] {
        if (m_finished)
            throw std::logic_error("archive already finished");
        record(Archive::Kind::end, Archive::encodeEnd({ m_sequence, m_documents }));
        m_handle->sync();
        m_handle->close();
        if (::rename(QFile::encodeName(m_temp).constData(), QFile::encodeName(m_destination).constData()) != 0)
            throw FileError(m_destination, errno);
        m_finished = true;
        // Makes the rename durable; the archive is complete either way.
        try {
            PrivateFile::syncFolder(QFileInfo(m_destination).absolutePath());
        } catch (const FileError&) {
        }
    });
}

template <typename Step>
void ArchiveWriter::guarded(Step&& step)
{
    if (m_failure)
        std::rethrow_exception(m_failure);
    try {
        step();
    } catch (...) {
        m_failure = std::current_exception();
        throw;
    }
}

void ArchiveWriter::record(Archive::Kind kind, QByteArrayView payload)
{
    // A record that readers refuse would make an archive that never opens
    // again; fail the export instead of reporting success.
    if (payload.size() + 1 + Envelope::overhead > qsizetype(Archive::maxRecordLength))
        throw FileError(m_destination, EFBIG);
    m_plaintext.resize(payload.size() + 1);
    m_plaintext[0] = char(kind);
    if (!payload.isEmpty())
        memcpy(m_plaintext.data() + 1, payload.data(), size_t(payload.size()));
    const QByteArray sealed = Envelope::seal(m_plaintext, m_key, Archive::context(m_header, m_hash, m_sequence));
    const auto length = Archive::lengthBytes(quint32(sealed.size()));
    m_handle->write(QByteArrayView(length.data(), 4), sealed);
    ++m_sequence;
}

} // namespace kestrovalen
