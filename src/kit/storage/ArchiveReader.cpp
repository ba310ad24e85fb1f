#include "kit/storage/ArchiveReader.h"
#include "kit/crypto/WipedBytes.h"

#include "kit/core/Base64.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/EnvelopePieces.h"
#include "kit/storage/ArchiveError.h"
#include "kit/storage/ArchiveFormat_p.h"
#include "kit/storage/FileError.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kestrovalen {

ArchiveReader::ArchiveReader(const QString& path, const AccountKeys& keys)
    : m_handle(std::make_unique<Archive::File>(Archive::File::openForReading(path)))
{
    auto [header, hash] = Archive::readHeader(*m_handle);
    m_header = std::move(header);
    m_hash = std::move(hash);
    if (m_header.accountID != keys.accountID())
        throw ArchiveError(ArchiveError::Case::wrongKey);
    const auto wrapped = Base64::decode(m_header.wrappedKey);
    if (!wrapped)
        throw ArchiveError(ArchiveError::Case::damaged);
    try {
        QByteArray raw = Envelope::open(*wrapped, keys.archiveKey(), Archive::keyContext(m_header.archiveID));
        const bool exact = SymmetricKey::fromBytes(raw, &m_key);
        secureWipe(raw);
        if (!exact)
            throw ArchiveError(ArchiveError::Case::wrongKey);
    } catch (const CryptoError&) {
        throw ArchiveError(ArchiveError::Case::wrongKey);
    }
}

ArchiveReader::~ArchiveReader() = default;

std::optional<ArchiveReader::Item> ArchiveReader::next()
{
    if (m_failure)
        std::rethrow_exception(m_failure);
    if (m_ended)
        return std::nullopt;
    try {
        return readItem();
    } catch (...) {
        m_failure = std::current_exception();
        throw;
    }
}

ArchiveReader::Record ArchiveReader::record(QByteArray* lent)
{
    std::optional<quint32> length;
    try {
        length = Archive::readLength(*m_handle);
    } catch (const FileError&) {
        // A file that stops being readable between records ends early.
        throw ArchiveError(ArchiveError::Case::incomplete);
    }
    if (!length || *length > Archive::maxRecordLength)
        throw ArchiveError(ArchiveError::Case::incomplete);
    const qsizetype size = qsizetype(*length);
    const auto readExactly = [&](char* into, qsizetype count) {
        if (m_handle->read(into, count) != count)
            throw ArchiveError(ArchiveError::Case::incomplete);
    };
    if (size < Envelope::overhead) {
        QByteArray shortRecord(size, Qt::Uninitialized);
        readExactly(shortRecord.data(), size);
        throw ArchiveError(ArchiveError::Case::damaged);
    }
    const qsizetype plainSize = size - Envelope::overhead;
    std::array<char, Envelope::headSize> head;
    readExactly(head.data(), Envelope::headSize);
    if (lent)
        *lent = m_sink.lend(plainSize);
    char* plain = nullptr;
    if (lent && !lent->isNull()) {
        if (lent->size() < plainSize)
            throw std::logic_error("ArchiveReader: a lent buffer is too small");
        plain = lent->data();
    } else {
        QByteArray& own = m_plain[m_turn];
        if (own.size() < plainSize)
            own.resize(plainSize);
        plain = own.data();
    }
    // What a record that fails a check left in a lent buffer leaves with it.
    const auto failLent = [&] {
        if (lent && !lent->isNull()) {
            secureWipe(*lent);
            *lent = QByteArray();
        }
        return ArchiveError(ArchiveError::Case::damaged);
    };
    // Read and opened a slice at a time, each while it is still in the
    // processor's cache; nothing opened counts before the tag is checked.
    qsizetype opened = 0;
    try {
        Envelope::Opener opener(QByteArrayView(head.data(), head.size()), m_key,
            Archive::context(m_header, m_hash, m_sequence));
        if (m_sealed.size() < std::min(plainSize, sealedSlice))
            m_sealed.resize(std::min(plainSize, sealedSlice));
        while (opened < plainSize) {
            const qsizetype count = std::min(plainSize - opened, sealedSlice);
            readExactly(m_sealed.data(), count);
            opener.update(QByteArrayView(m_sealed.constData(), count), plain + opened);
            opened += count;
        }
        std::array<char, Envelope::tagSize> tag;
        readExactly(tag.data(), Envelope::tagSize);
        opener.finish(QByteArrayView(tag.data(), tag.size()));
    } catch (const CryptoError&) {
        secureWipe(plain, size_t(plainSize));
        throw failLent();
    } catch (...) {
        secureWipe(plain, size_t(plainSize));
        failLent();
        throw;
    }
    ++m_sequence;
    if (plainSize == 0)
        throw failLent();
    const quint8 kind = quint8(plain[0]);
    if (kind < quint8(Archive::Kind::document) || kind > quint8(Archive::Kind::end))
        throw failLent();
    if (lent && !lent->isNull() && kind != quint8(Archive::Kind::chunk))
        throw failLent();
    return { Archive::Kind(kind), QByteArrayView(plain + 1, plainSize - 1) };
}

ArchiveReader::Record ArchiveReader::nextRecord()
{
    if (!m_ahead.empty()) {
        const Record next = m_ahead.front();
        m_ahead.erase(m_ahead.begin());
        return next;
    }
    if (m_aheadFailure)
        std::rethrow_exception(std::exchange(m_aheadFailure, nullptr));
    return record();
}

// Into the buffer that the document's last piece is not in, so the sink
// and the hash may still read that.
void ArchiveReader::readAhead()
{
    // After a document without chunks the record after it may be here still.
    if (!m_ahead.empty() || m_aheadFailure)
        return;
    try {
        const Record first = record();
        m_aheadPayload = first.payload.toByteArray();
        m_ahead.push_back({ first.kind, m_aheadPayload });
        if (first.kind == Archive::Kind::document)
            m_ahead.push_back(record());
    } catch (...) {
        m_aheadFailure = std::current_exception();
    }
}

std::optional<ArchiveReader::Item> ArchiveReader::readItem()
{
    const Record item = nextRecord();
    switch (item.kind) {
    case Archive::Kind::chunk:
        // A chunk belongs right after its document record.
        throw ArchiveError(ArchiveError::Case::damaged);
    case Archive::Kind::document:
        return readDocument(item.payload);
    case Archive::Kind::learned:
        return LearnedItem { Archive::decodeLearned(item.payload) };
    case Archive::Kind::end: {
        const Archive::EndRecord end = Archive::decodeEnd(item.payload);
        if (end.records != m_sequence - 1 || end.documents != m_documents)
            throw ArchiveError(ArchiveError::Case::incomplete);
        m_ended = true;
        m_handle.reset();
        return std::nullopt;
    }
    }
    throw ArchiveError(ArchiveError::Case::damaged);
}

ArchiveReader::DocumentItem ArchiveReader::readDocument(QByteArrayView payload)
{
    Archive::DocumentRecord header = Archive::decodeDocumentRecord(payload);
    if (header.chunks < 0)
        throw ArchiveError(ArchiveError::Case::damaged);
    // Grown chunk by chunk: the counts in the record are not trusted for
    // allocating, the file on disk bounds what can arrive.
    QByteArray file;
    const bool sinkChecks = m_sink.begin && m_sink.begin(header.document);
    const bool hashed = header.document.contentHash.has_value() && !sinkChecks;
    if (hashed)
        m_digest.restart();
    // Only a file hashed elsewhere is opened into lent buffers: the digest
    // may still read a piece after the sink is done with it.
    const bool lending = m_sink.lend && m_sink.pieceIn && !hashed;
    for (qint64 i = 0; i < header.chunks; ++i) {
        QByteArray lent;
        // A record read ahead is opened already.
        const Record chunk = lending && m_ahead.empty() && !m_aheadFailure ? record(&lent) : nextRecord();
        if (chunk.kind != Archive::Kind::chunk)
            throw ArchiveError(ArchiveError::Case::damaged);
        if (!lent.isNull()) {
            m_sink.pieceIn(chunk.payload, std::move(lent));
            continue;
        }
        if (hashed)
            m_digest.update(chunk.payload);
        if (m_sink.piece)
            m_sink.piece(chunk.payload);
        else
            file.append(chunk.payload);
        m_turn = 1 - m_turn;
    }
    if (hashed) {
        // The last piece may still be hashing on the digest's thread; the
        // next record is read and opened meanwhile, its faults shown on the
        // next call.
        readAhead();
        if (*header.document.contentHash != QString::fromLatin1(m_digest.finish().toHex()))
            throw ArchiveError(ArchiveError::Case::damaged);
    }
    ++m_documents;
    return { std::move(header.document), std::move(file) };
}

} // namespace kestrovalen
