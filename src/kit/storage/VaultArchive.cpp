// Export of the whole vault into an archive file, and import of one.
#include "kit/crypto/BackgroundSha256.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/EnvelopePieces.h"
#include "kit/crypto/Sha256.h"
#include "kit/storage/ArchiveFormat_p.h"
#include "kit/storage/ArchiveReader.h"
#include "kit/storage/ArchiveWriter.h"
#include "kit/storage/FileError.h"
#include "kit/storage/PrivateFile.h"
#include "kit/storage/Vault.h"
#include "kit/storage/Vault_p.h"

#include <array>
#include <chrono>
#include <set>
#include <vector>

namespace kestrovalen {

using namespace vaultdetail;

namespace {

// The vault's own labels keep their places; imported ones fill the free
// places up to the limit. Every field of the table is stored again.
void mergeLearned(std::map<QString, std::map<QString, QStringList>>& into, const Archive::LearnedTable& table)
{
    for (const auto& [employer, fields] : table) {
        auto& byField = into[employer];
        for (const auto& [field, labels] : fields) {
            QStringList& list = byField[field];
            for (const QString& label : labels) {
                if (!list.contains(label))
                    list.append(label);
            }
            if (list.size() > Vault::maximumLabels)
                list.resize(Vault::maximumLabels);
        }
    }
}

} // namespace

namespace {

// Reused for every piece of every document.
struct PieceBuffers {
    QByteArray sealed;
    QByteArray plain;
};

QByteArrayView sized(QByteArray& buffer, qsizetype size)
{
    if (buffer.size() < size)
        buffer.resize(size);
    return QByteArrayView(buffer.constData(), size);
}

// Writes a document whose blob is held here into the archive in pieces, so
// that no file is ever held whole; false when there is no blob to read.
// Plaintext reaches only the archive's hidden file before the blob's tag is
// checked, and a bad tag fails the export, which then removes that file.
bool exportFromBlob(ArchiveWriter& writer, const Document& document, const QString& blob, PieceBuffers& buffers)
{
    std::optional<Archive::File> file;
    try {
        file.emplace(Archive::File::openForReading(blob));
    } catch (const FileError&) {
        return false;
    }
    const qint64 fileSize = file->size();
    if (fileSize < Envelope::overhead)
        return false;
    const auto readExactly = [&](qsizetype size, QByteArray& into) {
        const QByteArrayView view = sized(into, size);
        if (file->read(into.data(), size) != size)
            throw FileError(blob, EIO);
        return view;
    };
    const auto opener = fileOpener(document.fileKey, readExactly(Envelope::headSize, buffers.sealed), document.id);
    qint64 left = fileSize - Envelope::overhead;
    writer.beginDocument(document, left);
    while (left > 0) {
        const qsizetype size = qsizetype(std::min<qint64>(left, Archive::chunkSize));
        const QByteArrayView cipher = readExactly(size, buffers.sealed);
        (void)sized(buffers.plain, size);
        opener->update(cipher, buffers.plain.data());
        writer.addPiece(QByteArrayView(buffers.plain.constData(), size));
        left -= size;
    }
    opener->finish(readExactly(Envelope::tagSize, buffers.sealed));
    writer.endDocument();
    return true;
}

} // namespace

qint64 Vault::exportArchive(const QString& destination, const Progress& progress)
{
    // The list taken now is what gets written, whatever changes meanwhile.
    const QList<Document> list = documents();
    const qint64 total = list.size();
    ArchiveWriter writer(destination, m_keys, total);
    PieceBuffers buffers;
    for (qint64 i = 0; i < total; ++i) {
        progress(i, total);
        const Document& document = list[i];
        // A blob held here goes in pieces; one still on the server, or a
        // document without a content hash for its record, goes whole.
        if (!document.contentHash || !exportFromBlob(writer, document, blobPath(document.id), buffers))
            writer.add(document, file(document.id));
    }
    std::map<QString, std::map<QString, QStringList>> learned;
    {
        Lock lock(m_mutex);
        learned = m_state.learned;
    }
    writer.addLearned(learned);
    writer.finish();
    progress(total, total);
    return total;
}

Vault::ImportResult Vault::importArchive(const QString& source, const std::optional<RecoveryKey>& recoveryKey,
    const Progress& progress)
{
    std::optional<AccountKeys> foreign;
    if (recoveryKey)
        foreign.emplace(*recoveryKey);
    // Every fault of the file's opening shows here, before anything changes.
    ArchiveReader reader(source, foreign ? *foreign : m_keys);
    const qint64 total = reader.header().documentCount;

    // New documents go into the state in batches, each with one save: their
    // staged files are made durable first and moved into place after, as
    // add() does for one. Until its batch is saved a document is not there
    // for anyone, so nothing reads a file that is still staged.
    std::vector<Entry> pending;
    // The blob hash of the last document read whole is still being taken
    // while the next one starts; its entry joins pending once it is done.
    std::optional<Entry> unhashed;
    std::array<char, Envelope::tagSize> unhashedTag {};
    QByteArray sealedPiece;
    // The staged blobs' hashes for their entries, taken while pieces go to
    // disk and the next ones are read; after sealedPiece, which it may still
    // be reading.
    BackgroundSha256 sealedDigest;
    const auto settleHash = [&] {
        if (!unhashed)
            return;
        sealedDigest.update(QByteArrayView(unhashedTag.data(), Envelope::tagSize));
        unhashed->blobHash = QString::fromLatin1(sealedDigest.finish().toHex());
        pending.push_back(std::move(*unhashed));
        unhashed.reset();
    };
    const auto commit = [&] {
        settleHash();
        if (pending.empty())
            return;
        std::vector<Entry> batch = std::move(pending);
        pending.clear();
        const auto start = std::chrono::steady_clock::now();
        Lock lock(m_mutex);
        // The batch's staged files, written unsynced, become durable at once.
        PrivateFile::syncFileSystem(m_dir + QStringLiteral("/blobs"));
        std::vector<QUuid> ids;
        ids.reserve(batch.size());
        for (Entry& entry : batch) {
            ids.push_back(entry.doc.id);
            m_state.entries.insert_or_assign(ids.back(), std::move(entry));
            enqueue(Op::Kind::upload, ids.back());
        }
        // Also after a failed save the staged files go into place: the state
        // in memory names them, and the next save writes that state.
        const auto place = [&] {
            for (const QUuid& id : ids)
                PrivateFile::move(blobPath(id) + stagedSuffix(), blobPath(id), PrivateFile::Folder::leave);
            PrivateFile::syncFolder(m_dir + QStringLiteral("/blobs"));
        };
        try {
            save();
        } catch (...) {
            place();
            throw;
        }
        place();
        // The next batch is due after twenty times the whole of this commit.
        m_saveCost = std::chrono::steady_clock::now() - start;
    };
    // The first batch lasts as long as the others: one document alone is not
    // worth a sync and a save because the vault was last saved long ago.
    const auto started = std::chrono::steady_clock::now();
    const auto commitDue = [&] {
        bool due = false;
        {
            Lock lock(m_mutex);
            due = saveDue(started);
        }
        if (due)
            commit();
    };

    std::set<QString> known = knownContent();
    ImportResult result;

    // Each new document's file is sealed into its staged blob piece by piece
    // as the reader hands it over; it joins a batch only once the reader has
    // checked it whole.
    struct Incoming {
        Document document;
        bool skip = false;
        std::unique_ptr<Envelope::Sealer> sealer;
        std::optional<Archive::File> staged;
        QString stagedPath;
        std::optional<Sha256> plainDigest; // when the archive names no hash
        qint64 size = 0;
        bool hashing = false; // its blob hash has begun
    };
    std::optional<Incoming> incoming;
    // At the document's first piece, so that the last one's hash runs on
    // until then.
    const auto startHash = [&](Incoming& next) {
        if (next.hashing)
            return;
        settleHash();
        sealedDigest.restart();
        sealedDigest.update(next.sealer->head());
        next.hashing = true;
    };
    const auto dropIncoming = [&] {
        if (incoming && incoming->staged) {
            incoming->staged.reset();
            removeQuietly(incoming->stagedPath);
        }
        incoming.reset();
    };
    reader.setFileSink({
        [&](const Document& document) {
            dropIncoming();
            incoming.emplace();
            Incoming& next = *incoming;
            next.document = document;
            // The reader checks the file against the hash that came with it.
            next.skip = document.contentHash && known.contains(*document.contentHash);
            if (next.skip)
                return;
            // A new document of this account: its own id and file key.
            next.document.id = QUuid::createUuid();
            next.document.fileKey = FileKey();
            if (!document.contentHash)
                next.plainDigest.emplace();
            next.stagedPath = blobPath(next.document.id) + stagedSuffix();
            next.staged.emplace(Archive::File::createPrivate(next.stagedPath));
            next.sealer = fileSealer(next.document.fileKey, next.document.id);
            next.staged->write(next.sealer->head());
        },
        [&](QByteArrayView piece) {
            if (incoming->skip)
                return;
            if (incoming->plainDigest)
                incoming->plainDigest->update(piece);
            startHash(*incoming);
            sealedDigest.wait();
            const QByteArrayView sealed = sized(sealedPiece, piece.size());
            incoming->sealer->update(piece, sealedPiece.data());
            sealedDigest.update(sealed);
            incoming->staged->write(sealed);
            incoming->size += piece.size();
            // The disk goes to work while the next pieces are sealed, rather
            // than all at once when the batch is synced.
            if (piece.size() == Archive::chunkSize)
                incoming->staged->startWriteback();
        },
    });

    try {
        while (auto item = reader.next()) {
            if (auto* learned = std::get_if<ArchiveReader::LearnedItem>(&*item)) {
                commit();
                edit([&](LocalState& state) { mergeLearned(state.learned, learned->table); });
                continue;
            }
            progress(result.imported + result.skipped, total);
            Incoming& next = *incoming;
            if (next.skip) {
                incoming.reset();
                ++result.skipped;
                continue;
            }
            startHash(next);
            std::array<char, Envelope::tagSize> tag;
            next.sealer->finish(tag.data());
            next.staged->write(QByteArrayView(tag.data(), Envelope::tagSize));
            next.staged->startWriteback();
            next.staged->close();
            const QString hash = next.document.contentHash ? *next.document.contentHash
                                                           : QString::fromLatin1(next.plainDigest->finish().toHex());
            if (known.contains(hash)) {
                dropIncoming();
                ++result.skipped;
                continue;
            }
            next.document.fileSize = next.size;
            next.document.contentHash = hash;
            unhashed = Entry { next.document, 0, std::nullopt, true };
            unhashedTag = tag;
            incoming.reset();
            known.insert(hash);
            ++result.imported;
            commitDue();
        }
    } catch (...) {
        // What was read whole before the failure stays.
        dropIncoming();
        commit();
        throw;
    }
    commit();
    progress(total, total);
    return result;
}

std::set<QString> Vault::knownContent() const
{
    Lock lock(m_mutex);
    std::set<QString> known;
    for (const auto& [id, entry] : m_state.entries) {
        if (entry.doc.contentHash) {
            known.insert(*entry.doc.contentHash);
            continue;
        }
        // Only a blob held here counts; nothing is downloaded for this.
        try {
            if (const auto sealed = PrivateFile::read(blobPath(id)))
                known.insert(Sha256::hex(entry.doc.fileKey.open(*sealed, id)));
        } catch (const FileError&) {
        } catch (const CryptoError&) {
        }
    }
    return known;
}

} // namespace kestrovalen
