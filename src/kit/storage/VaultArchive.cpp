// Export of the whole vault into an archive file, and import of one.
#include "kit/core/UuidText.h"
#include "kit/core/WorkerThread.h"
#include "kit/crypto/BackgroundSha256.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/EnvelopePieces.h"
#include "kit/crypto/Sha256.h"
#include "kit/crypto/WipedBytes.h"
#include "kit/model/DocumentCoder.h"
#include "kit/network/ChangeSet.h"
#include "kit/network/RemoteItem.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"
#include "kit/network/TransferError.h"
#include "kit/storage/ArchiveError.h"
#include "kit/storage/ArchiveFormat_p.h"
#include "kit/storage/ArchiveReader.h"
#include "kit/storage/ArchiveWriter.h"
#include "kit/storage/FileChangedError.h"
#include "kit/storage/FileError.h"
#include "kit/storage/FileSyncer.h"
#include "kit/storage/PrivateFile.h"
#include "kit/storage/UncachedWriter.h"
#include "kit/storage/Vault.h"
#include "kit/storage/Vault_p.h"

#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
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

// Reused for every piece of every document. A piece is opened into one
// plain buffer while the writer may still seal the last one from the other,
// and the check may still hash it.
struct PieceBuffers {
    QByteArray sealed;
    std::array<QByteArray, 2> plain;
    int turn = 0;
    BackgroundSha256 check;
};

// What goes into the archive must be what its record describes: a file that
// is not fails the export rather than making a backup that does not import.
void expectDescribed(const Document& document, qint64 size, const QString& contentHash)
{
    if (document.fileSize != size || (document.contentHash && *document.contentHash != contentHash))
        throw FileChangedError(FileChangedError::Case::doesNotMatch, document.title);
}

QByteArrayView sized(QByteArray& buffer, qsizetype size)
{
    if (buffer.size() < size)
        buffer.resize(size);
    return QByteArrayView(buffer.constData(), size);
}

// Writes a document whose blob is held here into the archive in pieces, so
// that no file is ever held whole; false when the blob is too short to be
// one, or not of the size its record names (the whole file is read then,
// and mends the record). A file that opens but differs from its record's
// hash goes to mend before the export fails. Plaintext reaches only the archive's hidden file before the blob's
// tag and the file's hash are checked, and a failed check fails the export,
// which then removes that file.
bool exportFromBlob(ArchiveWriter& writer, const Document& document, Archive::File& file, const QString& path,
    PieceBuffers& buffers, const std::function<void(qint64 size, const QString& contentHash)>& mend)
{
    const qint64 fileSize = file.size();
    if (fileSize < Envelope::overhead)
        return false;
    const auto readExactly = [&](qsizetype size, QByteArray& into) {
        const QByteArrayView view = sized(into, size);
        if (file.read(into.data(), size) != size)
            throw FileError(path, EIO);
        return view;
    };
    const auto opener = fileOpener(document.fileKey, readExactly(Envelope::headSize, buffers.sealed), document.id);
    qint64 left = fileSize - Envelope::overhead;
    if (document.fileSize != left)
        return false;
    writer.beginDocument(document, left);
    buffers.check.restart();
    while (left > 0) {
        const qsizetype size = qsizetype(std::min<qint64>(left, Archive::chunkSize));
        const QByteArrayView cipher = readExactly(size, buffers.sealed);
        QByteArray& plain = buffers.plain[buffers.turn];
        buffers.turn = 1 - buffers.turn;
        (void)sized(plain, size);
        opener->update(cipher, plain.data());
        // Hashed while the writer seals it; the buffer is filled again only
        // after the next piece's calls.
        buffers.check.update(QByteArrayView(plain.constData(), size));
        writer.addPiece(QByteArrayView(plain.constData(), size));
        left -= size;
    }
    opener->finish(readExactly(Envelope::tagSize, buffers.sealed));
    const QString hash = QString::fromLatin1(buffers.check.finish().toHex());
    if (document.contentHash != hash)
        mend(fileSize - Envelope::overhead, hash);
    expectDescribed(document, fileSize - Envelope::overhead, hash);
    writer.endDocument();
    return true;
}

// The finished archive read back as an import reads it: the records that
// were written, in their order, each with a file of its size and hash, then
// the labels. A backup that would not import is not reported as made.
void checkWritten(const QString& path, const QString& destination, const AccountKeys& keys,
    const std::vector<Document>& documents, const Archive::LearnedTable& learned)
{
    bool holds = true;
    try {
        ArchiveReader reader(path, keys);
        qint64 size = 0;
        reader.setFileSink({ [&](const Document&) {
                                size = 0;
                                return false;
                            },
            [&](QByteArrayView piece) { size += piece.size(); }, {}, {} });
        std::size_t next = 0;
        bool learnedRead = false;
        while (holds) {
            const auto item = reader.next();
            if (!item)
                break;
            if (const auto* read = std::get_if<ArchiveReader::DocumentItem>(&*item)) {
                holds = next < documents.size() && read->document.fileSize == size
                    && DocumentCoder::encode(read->document) == DocumentCoder::encode(documents[next]);
                ++next;
            } else {
                holds = !learnedRead && std::get<ArchiveReader::LearnedItem>(*item).table == learned;
                learnedRead = true;
            }
        }
        holds = holds && next == documents.size() && (learnedRead || learned.empty());
    } catch (const std::exception&) {
        holds = false;
    }
    if (!holds)
        throw ArchiveCheckError(destination);
}

} // namespace

// How an export asks the server for the files not held here, over the
// passes of one export.
struct Vault::ExportAsking {
    // Without leavesOut, the first file that cannot be had ends the export.
    bool leavesOut = false;
    // What this pass left out.
    LeftOut found;
    // The server no longer keeps the account, or no longer takes this
    // computer's session: every file would be refused alike, so none is
    // asked for again.
    bool accountGone = false;
    bool signedOut = false;
    // Files the server could not give in a row: two, and the rest of the
    // round waits for the next one.
    int failedInARow = 0;

    static constexpr int mostFailedInARow = 2;
    // Rounds of asking again for what the server could not give, each after
    // a longer pause: a busy server that recovers, a connection that came
    // back.
    static constexpr int roundsAgain = 2;
    static constexpr std::chrono::seconds pauseBeforeRound {2};

    [[nodiscard]] bool asksNoMore() const
    {
        return accountGone || signedOut || failedInARow >= mostFailedInARow;
    }
    [[nodiscard]] bool mayAskAgain() const { return !accountGone && !signedOut; }

    // A document whose file was not asked for: false while it may still be
    // had.
    bool notAsked(const Document& listed)
    {
        if (!accountGone)
            return false;
        found.refused.append(listed);
        return true;
    }

    // The server's answer for a file it did not give; false while the file
    // may still be had. stillListed: the vault still holds the document.
    bool refusedWith(const Document& listed, const ServerError& error, bool stillListed)
    {
        switch (error.errorCase()) {
        case ServerError::Case::gone:
            found.deleted.append(listed);
            return true;
        case ServerError::Case::notFound:
            // Gone from the vault meanwhile, or held by a server that has
            // no file for it.
            (stillListed ? found.refused : found.deleted).append(listed);
            return true;
        case ServerError::Case::departed:
            accountGone = true;
            found.refused.append(listed);
            return true;
        case ServerError::Case::unauthorized:
            signedOut = true;
            found.why = std::current_exception();
            return false;
        default:
            return failedFor(std::current_exception());
        }
    }

    bool failedFor(std::exception_ptr why)
    {
        found.why = std::move(why);
        ++failedInARow;
        return false;
    }
};

qint64 Vault::exportArchive(const QString& destination, const Progress& progress, LeftOut* leftOut)
{
    ExportAsking asking;
    asking.leavesOut = leftOut != nullptr;
    // A record that an earlier version left wrong shows only once its file
    // has gone into the archive: mended, the export starts over and writes
    // it as it is now. Each document is mended once at most.
    std::set<QUuid> mendedBefore;
    for (;;) {
        std::optional<QUuid> mended;
        asking.found = {};
        asking.failedInARow = 0;
        try {
            const qint64 written = writeArchive(destination, progress, asking, mended);
            if (leftOut)
                *leftOut = std::move(asking.found);
            return written;
        } catch (const FileChangedError& error) {
            if (error.errorCase() != FileChangedError::Case::doesNotMatch || !mended
                || !mendedBefore.insert(*mended).second)
                throw;
        }
    }
}

qint64 Vault::writeArchive(const QString& destination, const Progress& progress, ExportAsking& asking,
    std::optional<QUuid>& mended)
{
    // The documents listed now are what gets written; each one's record is
    // taken together with its file when its turn comes, so that a file
    // replaced meanwhile goes in with the record that describes it.
    const QList<Document> list = documents();
    const qint64 total = list.size();
    // Before the writer, which may still read them when an export fails.
    PieceBuffers buffers;
    // Each record as it went in, for the check of the finished archive.
    std::vector<Document> written;
    written.reserve(std::size_t(total));
    ArchiveWriter writer(destination, m_keys, total);
    // Writes the document; false when its file could not be had for now,
    // true also when it is left out for good.
    const auto writeOne = [&](const Document& listed) {
        const QUuid id = listed.id;
        // A blob held here goes in pieces, read from the file opened while
        // its record was current; one still on the server, or a document
        // without a content hash for its record, goes whole.
        std::optional<Document> document;
        QString path;
        std::optional<Archive::File> blob;
        {
            Lock lock(m_mutex);
            const auto found = m_state.entries.find(id);
            if (found != m_state.entries.end() && found->second.doc.contentHash) {
                path = heldBlobPath(id);
                try {
                    blob.emplace(Archive::File::openForReading(path));
                    document.emplace(found->second.doc);
                } catch (const FileError&) {
                }
            }
        }
        const auto mend = [&](qint64 size, const QString& hash) {
            Lock lock(m_mutex);
            if (!mendRecord(*document, size, hash))
                throw FileChangedError(FileChangedError::Case::notMended, document->title);
            mended = id;
        };
        if (blob && exportFromBlob(writer, *document, *blob, path, buffers, mend)) {
            written.push_back(std::move(*document));
            return true;
        }
        Entry entry;
        QByteArray sealed;
        try {
            Lock lock(m_mutex);
            const bool listedStill = m_state.entries.contains(id);
            if (asking.leavesOut && listedStill && asking.asksNoMore() && !QFileInfo::exists(heldBlobPath(id)))
                return asking.notAsked(listed);
            sealed = fetchBlob(lock, id, &entry);
        } catch (const ServerError& error) {
            if (!asking.leavesOut)
                throw;
            bool listedStill = false;
            {
                Lock lock(m_mutex);
                listedStill = m_state.entries.contains(id);
            }
            return asking.refusedWith(listed, error, listedStill);
        } catch (const TransferError&) {
            if (!asking.leavesOut)
                throw;
            return asking.failedFor(std::current_exception());
        }
        asking.failedInARow = 0;
        const QByteArray plain = entry.doc.fileKey.open(sealed, id);
        const QString hash = Sha256::hex(plain);
        {
            // Opened with its record's key: the record is what gets mended.
            Lock lock(m_mutex);
            mendRecord(entry.doc, plain.size(), hash);
        }
        entry.doc.fileSize = plain.size();
        entry.doc.contentHash = hash;
        writer.add(entry.doc, plain);
        written.push_back(std::move(entry.doc));
        return true;
    };
    std::vector<Document> later;
    for (qint64 i = 0; i < total; ++i) {
        progress(i, total);
        if (!writeOne(list[i]))
            later.push_back(list[i]);
    }
    for (int round = 1; round <= ExportAsking::roundsAgain && !later.empty() && asking.mayAskAgain(); ++round) {
        m_pause(ExportAsking::pauseBeforeRound * round);
        asking.failedInARow = 0;
        std::vector<Document> still;
        for (const Document& listed : later) {
            if (!writeOne(listed))
                still.push_back(listed);
        }
        later = std::move(still);
    }
    for (const Document& listed : later)
        asking.found.unavailable.append(listed);
    std::map<QString, std::map<QString, QStringList>> learned;
    {
        Lock lock(m_mutex);
        learned = m_state.learned;
    }
    writer.addLearned(learned);
    writer.finish([&](const QString& path) { checkWritten(path, destination, m_keys, written, learned); });
    progress(total, total);
    return qint64(written.size());
}

namespace {

// The document a BlobStager is writing. Outside the class, whose optional of
// it clang could not construct before the class was complete.
struct StagedBlob {
    // Made with its document, not from a default one, which would draw a
    // file key only to drop it.
    StagedBlob(qint64 place, Document document, QString path)
        : place(place)
        , document(std::move(document))
        , path(std::move(path))
    {
    }

    qint64 place = 0;
    Document document;
    QString path;
    std::unique_ptr<Envelope::Sealer> sealer;
    // When the stager checks the file against its content hash.
    std::optional<Sha256> plainDigest;
    bool hashing = false; // its blob hash has begun
    bool failed = false;
};

// Copies of small pieces, so that the reader need not wait for each small
// file's sealing before it opens the next: waking the caller for every file
// costs more than a copy. The buffers go round between the caller, which
// takes them, and the stagers, which give them back once sealed.
class PieceCopies {
public:
    // Pieces up to this size are copied; larger ones are sealed from the
    // reader's buffer while it opens the next.
    static constexpr qsizetype copiedUpTo = 1 << 20;
    // The caller holds back once this much is copied and not yet sealed,
    // until half of it is.
    static constexpr qsizetype mostInHand = 8 << 20;

    PieceCopies() = default;
    PieceCopies(const PieceCopies&) = delete;
    PieceCopies& operator=(const PieceCopies&) = delete;
    // Every buffer is back by then; they held plain files.
    ~PieceCopies()
    {
        for (QByteArray& buffer : m_free)
            wipe(buffer);
    }

    QByteArray copy(QByteArrayView piece)
    {
        QByteArray buffer = take(piece.size());
        std::memcpy(buffer.data(), piece.data(), size_t(piece.size()));
        return buffer;
    }

    // A buffer of the size for the caller to fill.
    QByteArray take(qsizetype size)
    {
        QByteArray buffer;
        {
            std::lock_guard lock(m_mutex);
            if (!m_free.empty()) {
                buffer = std::move(m_free.back());
                m_free.pop_back();
            }
        }
        if (buffer.capacity() < size) {
            wipe(buffer);
            // Exactly this size: resize() would round up to twice as much,
            // whose untouched half the final wipe would then fault in.
            buffer = QByteArray(size, Qt::Uninitialized);
        } else {
            buffer.resize(size);
        }
        return buffer;
    }

    void giveBack(QByteArray buffer)
    {
        std::lock_guard lock(m_mutex);
        m_free.push_back(std::move(buffer));
    }

private:
    static void wipe(QByteArray& buffer)
    {
        if (buffer.isNull())
            return;
        // Also what a larger piece left past the last one's end.
        buffer.resize(buffer.capacity());
        secureWipe(buffer);
    }

    std::mutex m_mutex;
    std::vector<QByteArray> m_free;
};

// Documents whose blob is written, each with its place in the archive,
// handed over by the stagers' threads as they finish them. A blob is durable
// once the syncer has synced it and its folder is synced.
class WrittenBlobs {
public:
    struct Item {
        qint64 place = 0;
        Vault::Entry entry;
    };

    void add(Item item)
    {
        std::lock_guard lock(m_mutex);
        m_items.push_back(std::move(item));
    }

    [[nodiscard]] std::vector<Item> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_items, {});
    }

private:
    std::mutex m_mutex;
    std::vector<Item> m_items;
};

// Seals an import's new documents into their staged blobs on a thread of its
// own, in the order the reader hands them over, while the caller reads and
// opens the next pieces. What a job works on belongs to the thread. Each blob
// written whole goes to the syncer, and its document to written once its
// hash is known.
class BlobStager {
public:
    BlobStager(FileSyncer& syncer, PieceCopies& copies, WrittenBlobs& written)
        : m_syncer(syncer)
        , m_copies(copies)
        , m_written(written)
    {
    }

    // Starts the document's staged blob at path, in place of one not ended.
    // With checkContent, the stager hashes the plain file and end() fails
    // with ArchiveError damaged when it differs from the document's hash.
    void begin(qint64 place, Document document, QString path, bool checkContent)
    {
        // Its pieces and its end follow at once; the next post that wakes
        // the thread runs this as well.
        m_thread.postQuietly([this, place, document = std::move(document), path = std::move(path), checkContent]() mutable {
            drop();
            Current& current = m_current.emplace(place, std::move(document), std::move(path));
            if (checkContent)
                current.plainDigest.emplace();
            failOn([&] {
                m_writer.create(current.path, current.document.fileSize);
                current.sealer = fileSealer(current.document.fileKey, current.document.id);
                m_writer.append(current.sealer->head());
            });
        });
    }

    // Seals the piece into the blob; the piece stays as it is until the job
    // of the document's next piece or of its end() has run (see waitFor), as
    // a checked file's piece may be hashed until then, unless it lies in
    // copy, which the job gives back to the copies once done with it. A
    // copied piece is short, so as a rule a file's last: its end() follows
    // at once and wakes the thread for both.
    [[nodiscard]] WorkerThread::Ticket piece(QByteArrayView piece, QByteArray copy = {})
    {
        const bool last = !copy.isNull();
        auto job = [this, piece, copy = std::move(copy)]() mutable {
            const auto giveBack = qScopeGuard([&] {
                if (!copy.isNull()) {
                    m_sealedDigest.wait();
                    m_copies.giveBack(std::move(copy));
                }
            });
            if (!m_current || m_current->failed)
                return;
            failOn([&] {
                Current& current = *m_current;
                startHash(current);
                // Sealed straight into the writer's buffer, in slices that
                // fit it, as a record may hold more than a chunk.
                for (qsizetype done = 0; done < piece.size();) {
                    const qsizetype size = std::min(piece.size() - done, Archive::chunkSize);
                    const QByteArrayView slice = piece.sliced(done, size);
                    char* sealed = m_writer.room();
                    current.sealer->update(slice, sealed);
                    // Also waits until the slice before is hashed, which the
                    // writer may then overwrite. A plain slice that is
                    // checked here is hashed together with its sealed form.
                    if (current.plainDigest)
                        m_sealedDigest.updateWith(QByteArrayView(sealed, size), *current.plainDigest, slice);
                    else
                        m_sealedDigest.update(QByteArrayView(sealed, size));
                    m_writer.commit(size);
                    done += size;
                }
            });
        };
        return last ? m_thread.postQuietly(std::move(job)) : m_thread.post(std::move(job));
    }

    void waitFor(WorkerThread::Ticket ticket) { m_thread.waitFor(ticket); }

    // Ends the document's blob: the whole file was read and checked.
    [[nodiscard]] WorkerThread::Ticket end(qint64 size, QString contentHash)
    {
        return m_thread.post([this, size, contentHash = std::move(contentHash)] {
            if (!m_current || m_current->failed) {
                drop();
                return;
            }
            failOn([&] {
                Current& current = *m_current;
                // The last piece's plain hash may still be under way.
                m_sealedDigest.wait();
                if (current.plainDigest && QString::fromLatin1(current.plainDigest->finish().toHex()) != contentHash)
                    throw ArchiveError(ArchiveError::Case::damaged);
                startHash(current);
                std::array<char, Envelope::tagSize> tag;
                current.sealer->finish(tag.data());
                m_writer.append(QByteArrayView(tag.data(), Envelope::tagSize));
                const bool behind = m_writer.writesBehind();
                m_writer.finish();
                // Of a file written behind, the cache holds its last pieces.
                m_syncer.add(current.path, behind ? FileSyncer::Cached::drop : FileSyncer::Cached::keep);
                current.document.fileSize = size;
                current.document.contentHash = contentHash;
                // Its hash is taken while the next document starts.
                m_unhashed.emplace(WrittenBlobs::Item { current.place,
                    Vault::Entry { std::move(current.document), 0, std::nullopt, true } });
                m_unhashedTag = tag;
                m_current.reset();
            });
        });
    }

    // Removes the blob of the document in hand, if any.
    void dropCurrent()
    {
        m_thread.post([this] { drop(); });
    }

    // Returns once every job has run and the last blob's document is in
    // written; the first failure of a job since the last call, or none.
    [[nodiscard]] std::exception_ptr settle()
    {
        m_thread.waitAll();
        std::exception_ptr failure = m_thread.takeFailure();
        try {
            settleHash();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        return failure;
    }

    // The queue may throw its failure at the caller early, so that a full
    // disk ends the import at once rather than after the whole archive.
    void throwFailure()
    {
        if (auto failure = m_thread.takeFailure())
            std::rethrow_exception(failure);
    }

private:
    using Current = StagedBlob;

    // Marks the document in hand as failed and removes its blob when the
    // work throws; the failure goes on to the queue.
    template <typename Work>
    void failOn(Work&& work)
    {
        try {
            work();
        } catch (...) {
            if (m_current) {
                m_current->failed = true;
                m_writer.abandon();
                removeQuietly(m_current->path);
            }
            throw;
        }
    }

    void drop()
    {
        // A piece may still be hashed into the plain digest.
        m_sealedDigest.wait();
        if (m_current && !m_current->failed) {
            m_writer.abandon();
            removeQuietly(m_current->path);
        }
        m_current.reset();
    }

    // At the document's first piece, so that the last one's hash runs on
    // until then.
    void startHash(Current& current)
    {
        if (current.hashing)
            return;
        settleHash();
        m_sealedDigest.restart();
        m_sealedDigest.update(current.sealer->head());
        current.hashing = true;
    }

    void settleHash()
    {
        if (!m_unhashed)
            return;
        m_sealedDigest.update(QByteArrayView(m_unhashedTag.data(), Envelope::tagSize));
        m_unhashed->entry.blobHash = QString::fromLatin1(m_sealedDigest.finish().toHex());
        m_written.add(std::move(*m_unhashed));
        m_unhashed.reset();
    }

    FileSyncer& m_syncer;
    PieceCopies& m_copies;
    WrittenBlobs& m_written;
    std::optional<Current> m_current;
    std::optional<WrittenBlobs::Item> m_unhashed;
    std::array<char, Envelope::tagSize> m_unhashedTag {};
    UncachedWriter m_writer { Archive::chunkSize };
    // After m_writer, whose buffers it may still be reading.
    BackgroundSha256 m_sealedDigest;
    // Goes first, once its jobs have run.
    WorkerThread m_thread;
};

} // namespace

Vault::ImportResult Vault::importArchive(const QString& source, const std::optional<RecoveryKey>& recoveryKey,
    const Progress& progress, ImportResult* soFar)
{
    std::optional<AccountKeys> foreign;
    if (recoveryKey)
        foreign.emplace(*recoveryKey);
    // Every fault of the file's opening shows here, before anything changes.
    ArchiveReader reader(source, foreign ? *foreign : m_keys);
    const qint64 total = reader.header().documentCount;
    // What the server holds that this computer has not pulled yet counts as
    // held: a new computer before its first pull restores nothing twice. A
    // document deleted on another computer, the deletion not yet pulled
    // here, is brought back by this import as a restore: under an id of its
    // own, for the deletion of the copy here is on its way. What the server
    // deletes later wins over this import, as a deletion after it; where
    // the server cannot be asked, no deletion can be told to come after it,
    // and the next complete pull settles what this import could not know.
    const std::optional<Unpulled> server = unpulled();
    const bool serverAsked = server.has_value();
    const std::set<QUuid> leaving = server ? server->deleted : std::set<QUuid> {};
    const std::set<QUuid> heldThere = server ? server->held : std::set<QUuid> {};
    const std::set<QString> contentThere = server ? server->heldContent : std::set<QString> {};
    const qint64 deletionsKnownUpTo = server ? server->upTo : std::numeric_limits<qint64>::max();
    // Without the server: every content in the archive, so that what is
    // held here of it is marked as held for this restore.
    std::set<QString> archivedContent;

    // New documents go into the state in batches, each with one save: their
    // staged files are made durable first and moved into place after, as
    // add() does for one. Until its batch is saved a document is not there
    // for anyone, so nothing reads a file that is still staged.
    // Each staged file is synced on its own once written, while the next
    // ones are written; nothing is synced for the whole file system, whose
    // other writers the import would then wait for.
    FileSyncer syncer;
    // Before the stagers, whose jobs give their copies back.
    PieceCopies copies;
    WrittenBlobs writtenBlobs;
    // Documents take turns between two stagers, so that one writes the next
    // file while the other still closes and hashes the last.
    std::array<BlobStager, 2> stagers { BlobStager(syncer, copies, writtenBlobs),
        BlobStager(syncer, copies, writtenBlobs) };
    // Written documents whose sync may still be under way, and staged files
    // synced whose document is not in a batch yet.
    std::vector<WrittenBlobs::Item> written;
    std::set<QString> synced;
    // Staged files that did not reach the disk. A stager may still hold the
    // document of one when its failure comes in, and hand it over later, so
    // every batch is checked against all of them.
    std::set<QString> lost;
    // The places of the documents read whole and not in a batch yet, in the
    // archive's order: a batch takes them from the front only, so that the
    // uploads are queued in that order whichever stager finishes first.
    std::deque<qint64> ended;
    // A document's file is written under a name of this import's own, which
    // nothing else in the vault uses and the next opening clears away as a
    // temporary; it takes the staged name only when the document goes into
    // the state, under the lock, where the id is seen to be free.
    const QString importInfix = PrivateFile::temporaryInfix() + QUuid::createUuid().toString(QUuid::Id128).left(12)
        + QStringLiteral(".import");
    const auto stagedOf = [this, &importInfix](const WrittenBlobs::Item& item) {
        return blobPath(item.entry.doc.id) + importInfix;
    };

    // Documents that went into the state, from the committer's thread too,
    // and those found held by then (imported meanwhile, here or by a sync).
    std::atomic<qint64> added = 0;
    std::atomic<qint64> foundHeld = 0;
    // Makes a batch of documents part of the vault, with one save: the
    // names of their staged files are made durable before the state that
    // names them, and the files move into place after, as add() does for
    // one. A learned table goes into the same save. Whether a document is
    // held already is decided here, under the lock that the change takes,
    // against the state as it is now. A save that fails leaves the state as
    // it was.
    const auto store = [this, &added, &foundHeld, &stagedOf, &leaving, &heldThere, &contentThere, serverAsked,
                           deletionsKnownUpTo](std::vector<WrittenBlobs::Item> batch,
                           const Archive::LearnedTable* learned, const std::set<QString>* restoring) {
        const auto start = std::chrono::steady_clock::now();
        Lock lock(m_mutex);
        refuseWhenHandedOver();
        std::set<QString> held;
        if (!batch.empty()) {
            for (const auto& [id, entry] : m_state.entries) {
                if (entry.doc.contentHash && !leaving.contains(id) && holdsForImport(entry, !serverAsked))
                    held.insert(*entry.doc.contentHash);
            }
        }
        // Held here, sent before, and in an archive restored without the
        // server: should the server have deleted it, it comes back.
        std::vector<QUuid> marked;
        if (restoring) {
            for (const auto& [id, entry] : m_state.entries) {
                if (entry.revision > 0 && !entry.heldForRestore && entry.doc.contentHash
                    && restoring->contains(*entry.doc.contentHash) && holdsForImport(entry, true))
                    marked.push_back(id);
            }
        }
        if (batch.empty() && !learned && marked.empty())
            return;
        // Settled before the change, so that undoing it undoes only itself.
        for (const WrittenBlobs::Item& item : batch) {
            if (!m_state.entries.contains(item.entry.doc.id))
                clearStagedPath(item.entry.doc.id);
        }
        const auto learnedBefore = m_state.learned;
        std::vector<QUuid> ids = marked;
        for (const WrittenBlobs::Item& item : batch)
            ids.push_back(item.entry.doc.id);
        qint64 stored = 0;
        const auto dropFiles = qScopeGuard([&] {
            for (const WrittenBlobs::Item& item : batch)
                removeQuietly(stagedOf(item));
        });
        try {
            saveChange(ids, [&] {
                for (WrittenBlobs::Item& item : batch) {
                    const QUuid id = item.entry.doc.id;
                    const std::optional<QString>& hash = item.entry.doc.contentHash;
                    if (m_state.entries.contains(id) || removeQueued(id) || heldThere.contains(id)
                        || (hash && (held.contains(*hash) || contentThere.contains(*hash))))
                        continue;
                    PrivateFile::move(stagedOf(item), stagedPath(id), PrivateFile::Folder::leave);
                    m_blobNamesUnsynced = true;
                    m_staged.insert(id);
                    m_retired.erase(stagedPath(id));
                    m_retired.erase(blobPath(id));
                    if (hash)
                        held.insert(*hash);
                    item.entry.asImported = true;
                    sawStamp(item.entry.doc.modifiedAt);
                    item.entry.base = item.entry.doc;
                    item.entry.madeAt = std::max(m_state.cursor, deletionsKnownUpTo);
                    item.entry.restoredOffline = !serverAsked;
                    m_state.entries.insert_or_assign(id, std::move(item.entry));
                    enqueue(Op::Kind::upload, id);
                    ++stored;
                }
                for (const QUuid& id : marked)
                    m_state.entries.at(id).heldForRestore = true;
                if (learned)
                    mergeLearned(m_state.learned, *learned);
            });
        } catch (...) {
            m_state.learned = learnedBefore;
            throw;
        }
        added += stored;
        foundHeld += qint64(batch.size()) - stored;
        // The next batch is due after twenty times the whole of this one.
        m_saveCost = std::chrono::steady_clock::now() - start;
    };
    // A batch is saved on a thread of its own while the reading goes on, one
    // batch at a time; the last one, once everything is read, on this one.
    WorkerThread committer;
    WorkerThread::Ticket lastCommit = 0;
    // A batch takes the documents whose files are synced already, so that
    // the last files' syncs run on beside the next ones rather than holding
    // everything up; those and all after them wait for the next batch. Only
    // at the end (whole) does it wait for them.
    const auto commit = [&](bool whole, const Archive::LearnedTable* learned = nullptr) {
        std::exception_ptr failure;
        if (whole) {
            for (BlobStager& stager : stagers) {
                if (auto failed = stager.settle(); failed && !failure)
                    failure = failed;
            }
        }
        committer.waitAll();
        if (auto failed = committer.takeFailure(); failed && !failure)
            failure = failed;
        std::vector<WrittenBlobs::Item> fresh = writtenBlobs.take();
        std::move(fresh.begin(), fresh.end(), std::back_inserter(written));
        FileSyncer::Done done = syncer.takeDone();
        synced.insert(done.synced.begin(), done.synced.end());
        if (whole) {
            std::vector<FileSyncer::Failure> failures = syncer.wait();
            std::move(failures.begin(), failures.end(), std::back_inserter(done.failures));
            for (const auto& item : written)
                synced.insert(stagedOf(item));
        }
        // A file that did not reach the disk stays out of the state.
        for (const auto& [path, error] : done.failures) {
            lost.insert(path);
            synced.erase(path);
            removeQuietly(path);
        }
        std::erase_if(written, [&](const auto& item) { return lost.contains(stagedOf(item)); });
        if (!done.failures.empty() && !failure)
            failure = std::make_exception_ptr(FileError(done.failures.front().first, done.failures.front().second));
        std::sort(written.begin(), written.end(), [](const auto& a, const auto& b) { return a.place < b.place; });
        auto ready = written.begin();
        if (whole) {
            ready = written.end();
            ended.clear();
        } else {
            for (; ready != written.end() && !ended.empty() && ready->place == ended.front()
                 && synced.contains(stagedOf(*ready));
                 ++ready)
                ended.pop_front();
        }
        std::vector<WrittenBlobs::Item> batch(std::make_move_iterator(written.begin()), std::make_move_iterator(ready));
        written.erase(written.begin(), ready);
        for (const WrittenBlobs::Item& item : batch)
            synced.erase(stagedOf(item));
        if (whole) {
            store(std::move(batch), learned, serverAsked ? nullptr : &archivedContent);
        } else if (!batch.empty()) {
            lastCommit = committer.post(
                [&store, batch = std::move(batch)]() mutable { store(std::move(batch), nullptr, nullptr); });
        }
        if (failure)
            std::rethrow_exception(failure);
    };
    // The first batch lasts as long as the others: one document alone is not
    // worth a sync and a save because the vault was last saved long ago.
    const auto started = std::chrono::steady_clock::now();
    const auto commitDue = [&] {
        if (!committer.ran(lastCommit))
            return;
        // A batch that could not be saved ends the import now.
        if (auto failed = committer.takeFailure())
            std::rethrow_exception(failed);
        bool due = false;
        {
            Lock lock(m_mutex);
            due = saveDue(started);
        }
        if (due)
            commit(false);
    };

    std::set<QString> known = knownContent(leaving, !serverAsked);
    known.insert(contentThere.begin(), contentThere.end());
    // What the vault held when the reading began, to skip early: whether a
    // document goes in is decided when its batch is stored, against the
    // state as it is then, so that documents imported or pulled meanwhile
    // count too. Taken once, so that the reading never waits for the lock
    // while a batch is saved.
    std::set<QUuid> heldAtStart;
    std::set<QUuid> removingAtStart;
    {
        Lock lock(m_mutex);
        for (const auto& [id, entry] : m_state.entries) {
            if (!leaving.contains(id))
                heldAtStart.insert(id);
        }
        for (const Op& op : m_state.outbox) {
            if (op.kind == Op::Kind::remove)
                removingAtStart.insert(op.id);
        }
    }
    ImportResult result;
    result.serverAsked = serverAsked;
    const auto report = qScopeGuard([&] {
        if (soFar)
            *soFar = ImportResult { added, result.skipped + foundHeld, serverAsked };
    });

    // Each new document's file goes to its stager piece by piece as the
    // reader hands it over; it joins a batch only once the reader has
    // checked it whole.
    struct Incoming {
        // As StagedBlob: no default document, whose file key would be dropped.
        explicit Incoming(const Document& document)
            : document(document)
        {
        }

        BlobStager* stager = nullptr;
        Document document;
        bool skip = false;
        std::optional<Sha256> plainDigest; // when the archive names no hash
        qint64 size = 0;
        qint64 place = 0;
    };
    std::optional<Incoming> incoming;
    qint64 place = 0;
    // The job after which the last piece in the reader's buffer is no longer
    // read: the next piece's of its document, or its end's. That buffer is
    // opened into again once the next piece's call returns.
    BlobStager* lastPieceStager = nullptr;
    WorkerThread::Ticket lastPiece = 0;
    // The jobs of copied pieces not known to have run, oldest first, and
    // their bytes.
    struct Copied {
        BlobStager* stager;
        WorkerThread::Ticket ticket;
        qsizetype size;
    };
    std::deque<Copied> copied;
    qsizetype copiedBytes = 0;
    const auto holdBackCopies = [&] {
        if (copiedBytes <= PieceCopies::mostInHand)
            return;
        while (copiedBytes > PieceCopies::mostInHand / 2) {
            const Copied oldest = copied.front();
            copied.pop_front();
            oldest.stager->waitFor(oldest.ticket);
            copiedBytes -= oldest.size;
        }
    };
    // A piece of the document in hand, in a buffer of the copies or else in
    // the reader's, which stays as it is only until the next piece's call.
    const auto takePiece = [&](QByteArrayView piece, QByteArray buffer) {
        BlobStager* before = std::exchange(lastPieceStager, nullptr);
        const WorkerThread::Ticket beforeTicket = lastPiece;
        if (incoming->skip) {
            if (!buffer.isNull())
                copies.giveBack(std::move(buffer));
        } else {
            if (incoming->plainDigest)
                incoming->plainDigest->update(piece);
            if (buffer.isNull() && piece.size() <= PieceCopies::copiedUpTo) {
                buffer = copies.copy(piece);
                piece = QByteArrayView(buffer.constData(), piece.size());
            }
            WorkerThread::Ticket ticket = 0;
            if (!buffer.isNull()) {
                ticket = incoming->stager->piece(piece, std::move(buffer));
                copied.push_back({ incoming->stager, ticket, piece.size() });
                copiedBytes += piece.size();
                holdBackCopies();
            } else {
                ticket = incoming->stager->piece(piece);
                lastPiece = ticket;
                lastPieceStager = incoming->stager;
            }
            // The piece before, of the same document, is done with once this
            // job has run, which waits for that piece's hash.
            if (before == incoming->stager) {
                before->waitFor(ticket);
                before = nullptr;
            }
            incoming->size += piece.size();
        }
        if (before)
            before->waitFor(beforeTicket);
        for (BlobStager& stager : stagers)
            stager.throwFailure();
    };
    reader.setFileSink({
        [&](const Document& document) {
            Incoming& next = incoming.emplace(document);
            // The reader checks the file against the hash that came with it.
            if (document.contentHash && !serverAsked)
                archivedContent.insert(*document.contentHash);
            next.skip = document.contentHash && known.contains(*document.contentHash);
            if (next.skip)
                return false;
            // A document of this account: the id that every computer of the
            // account gives it, and its own file key. One deleted here, the
            // deletion not yet sent, comes back under the next id, which
            // another computer takes too once it learns of the deletion.
            QUuid id = archivedID(document);
            while (removingAtStart.contains(id) || leaving.contains(id))
                id = nextID(id);
            next.skip = heldAtStart.contains(id) || heldThere.contains(id);
            if (next.skip)
                return false;
            next.document.id = id;
            next.document.fileKey = FileKey();
            if (!document.contentHash)
                next.plainDigest.emplace();
            // The stager hashes the plain file together with its sealed form,
            // which costs less than each on its own.
            const bool stagerChecks = document.contentHash.has_value();
            next.stager = &stagers[place % 2];
            next.place = place++;
            next.stager->begin(next.place, next.document, blobPath(next.document.id) + importInfix, stagerChecks);
            return stagerChecks;
        },
        [&](QByteArrayView piece) { takePiece(piece, {}); },
        // A small piece is opened straight into a buffer of the copies.
        [&](qsizetype size) {
            return incoming->skip || size > PieceCopies::copiedUpTo + 1 ? QByteArray() : copies.take(size);
        },
        [&](QByteArrayView piece, QByteArray buffer) { takePiece(piece, std::move(buffer)); },
    });

    try {
        while (auto item = reader.next()) {
            if (auto* learned = std::get_if<ArchiveReader::LearnedItem>(&*item)) {
                // Saved with the last documents.
                commit(true, &learned->table);
                continue;
            }
            progress(result.imported + result.skipped, total);
            Incoming& next = *incoming;
            if (next.skip) {
                incoming.reset();
                ++result.skipped;
                continue;
            }
            const QString hash = next.document.contentHash ? *next.document.contentHash
                                                           : QString::fromLatin1(next.plainDigest->finish().toHex());
            if (!serverAsked)
                archivedContent.insert(hash);
            if (known.contains(hash)) {
                next.stager->dropCurrent();
                incoming.reset();
                ++result.skipped;
                continue;
            }
            const WorkerThread::Ticket endJob = next.stager->end(next.size, hash);
            if (lastPieceStager == next.stager)
                lastPiece = endJob;
            ended.push_back(next.place);
            incoming.reset();
            known.insert(hash);
            ++result.imported;
            commitDue();
        }
    } catch (...) {
        // What was read whole before the failure stays.
        for (BlobStager& stager : stagers)
            stager.dropCurrent();
        // The fault that stopped the reading is the one to report; a save
        // that fails here is made again by the next one.
        try {
            commit(true);
        } catch (...) {
        }
        throw;
    }
    commit(true);
    progress(total, total);
    result.imported = added;
    result.skipped += foundHeld;
    return result;
}

bool Vault::holdsForImport(const Entry& entry, bool certainOnly) const
{
    return !certainOnly || entry.revision == 0 || QFileInfo::exists(heldBlobPath(entry.doc.id));
}

std::set<QString> Vault::knownContent(const std::set<QUuid>& leaving, bool certainOnly) const
{
    Lock lock(m_mutex);
    std::set<QString> known;
    for (const auto& [id, entry] : m_state.entries) {
        if (leaving.contains(id) || !holdsForImport(entry, certainOnly))
            continue;
        if (entry.doc.contentHash) {
            known.insert(*entry.doc.contentHash);
            continue;
        }
        // Only a blob held here counts; nothing is downloaded for this.
        try {
            if (const auto sealed = PrivateFile::read(heldBlobPath(id)))
                known.insert(Sha256::hex(entry.doc.fileKey.open(*sealed, id)));
        } catch (const FileError&) {
        } catch (const CryptoError&) {
        }
    }
    return known;
}

std::optional<Vault::Unpulled> Vault::unpulled()
{
    qint64 since = 0;
    {
        Lock lock(m_mutex);
        since = m_state.cursor;
    }
    Unpulled found;
    found.upTo = since;
    try {
        for (;;) {
            const ChangeSet page = m_client->changes(since);
            for (const RemoteItem& item : page.items) {
                found.upTo = std::max(found.upTo, item.revision);
                const auto id = parseUuid(item.id);
                if (!id)
                    continue;
                if (item.deleted) {
                    found.deleted.insert(*id);
                    continue;
                }
                if (!item.meta)
                    continue;
                found.held.insert(*id);
                // A description that does not open is held all the same;
                // the pull will fail on it in its turn.
                try {
                    if (const auto hash = DocumentCoder::decode(m_master.openMeta(*item.meta, *id)).contentHash)
                        found.heldContent.insert(*hash);
                } catch (const std::exception&) {
                }
            }
            if (!page.hasMore || found.upTo == since)
                break;
            since = found.upTo;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return found;
}

} // namespace kestrovalen
