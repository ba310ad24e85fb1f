#pragma once

#include "kit/core/Pause.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/WipedBytes.h"
#include "kit/crypto/WebVault.h"
#include "kit/model/Document.h"
#include "kit/model/PayslipField.h"
#include "kit/storage/AccountRecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrovalen {

class RecoveryKey;
class ServerClient;
struct RemoteItem;

// One account's documents on this computer: their descriptions in one sealed
// state file, their files as sealed blobs, and an outbox of server operations
// that sync() drains. Operations run one at a time; those that wait on the
// server (sync, file, encryptedFile) let other operations run meanwhile and
// look at the state again afterwards. Every method may be called from any
// thread.
class Vault {
public:
    struct Entry {
        Document doc;
        qint64 revision = 0; // 0 until the document reached the server
        std::optional<QString> blobHash; // lower-case hex SHA-256 of the sealed blob
        bool dirty = false; // changed here, not yet committed to the server
        // While a replacement of the file is queued: the hash of the server's
        // blob it was made over. A server blob other than that one means the
        // file was replaced elsewhere meanwhile.
        std::optional<QString> fileBase;
        // Imported and never sent, its description as the archive had it:
        // another computer's copy of the same file, met on the server, is
        // taken rather than overwritten by a description nobody edited here.
        bool asImported = false;
        // Filed from an employer's inbox and not yet sent: its id names that
        // one payslip, so the server holding it deleted means the user
        // deleted it elsewhere, not that the id is used up.
        bool fromInbox = false;
        // Replaced here before it was ever sent: the content hash of the file
        // it came with. Another computer sending it as it came leaves this
        // file to replace that one, not to give way to it.
        std::optional<QString> replacedOver;
        // While dirty: the description the local change was made over (the
        // server's, or the one it was made with before its first send). What
        // another computer changed since is told from it, field by field.
        std::optional<Document> base;
        // Never sent: the server revision this computer had pulled when the
        // document was made here. A deletion of its id after that was not
        // known to it, and stays.
        qint64 madeAt = 0;
        // A restore that could not ask the server brought this document
        // back, never sent: should the next complete pull show that the
        // account holds its file under another id, it is that document
        // (and an edit made here goes to it).
        bool restoredOffline = false;
        // A restore that could not ask the server found this document here
        // and left it: should the next complete pull bring its deletion
        // (made before that restore, as far as this computer can tell), it
        // comes back under an id of its own.
        bool heldForRestore = false;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    struct Op {
        // "remove" is the operation whose JSON key is "delete".
        enum class Kind { upload, update, remove, replace };
        Kind kind = Kind::upload;
        QUuid id;
        // Tells queued operations apart so that finishing one never drops an
        // equal one queued while it was on its way; never stored.
        quint64 serial = 0;

        friend bool operator==(const Op& a, const Op& b) { return a.kind == b.kind && a.id == b.id; }
    };

    struct LocalState {
        std::map<QUuid, Entry> entries;
        qint64 cursor = 0; // highest server revision pulled so far
        std::vector<Op> outbox; // oldest first
        // Employer key → field name → labels, most recent first.
        std::map<QString, std::map<QString, QStringList>> learned;
        std::optional<QDateTime> lastSync;
        // Inbox payslips deleted here before they were ever sent: nothing on
        // the server says so, and their items may still wait in the inbox.
        std::set<QUuid> withdrawn;
        // The latest stamp (a document's modifiedAt) seen here, made here or
        // elsewhere, as far as it was within reach of the server's time (see
        // Vault::nextStamp). Absent in a state that an earlier version wrote.
        std::optional<QDateTime> stampSeen;
        // The server's clock minus this one's, in milliseconds, as the last
        // sync that learned it found; stamps are made in the server's time,
        // also offline. Absent until a server told its time.
        std::optional<qint64> serverOffset;
        // Documents this computer holds from where the account was before
        // (another server, or this one as it was) that the server has not
        // listed yet since: what a whole listing leaves out, the server
        // does not hold, and it is sent as new.
        std::set<QUuid> unlisted;

        // Each entry's last encoding, reused while the entry is unchanged.
        // The texts hold the file keys, so they live in wiped storage.
        using EncodedEntries = std::map<QUuid, std::pair<Entry, WipedString>>;

        // Sorted keys; with encoded, unchanged entries are not encoded again
        // and encoded is left holding exactly the current entries. The text
        // holds every file key: callers keep it in WipedBytes or seal it in
        // place. What wiping promises here: the decrypted state, the text
        // built for sealing and the cache of entry texts are wiped (or sealed
        // over) when they go; the parsed JSON values and the documents
        // themselves are not (the keys stay in memory while the vault is open
        // anyway).
        [[nodiscard]] QByteArray toJson(EncodedEntries* encoded = nullptr) const;
        // Throws DecodingError.
        [[nodiscard]] static LocalState fromJson(QByteArrayView json);

        friend bool operator==(const LocalState&, const LocalState&) = default;
    };

    struct SyncResult {
        qint64 pulled = 0;
        qint64 pushed = 0;
        friend bool operator==(const SyncResult&, const SyncResult&) = default;
    };

    // Opens (or starts) the account's folder below root. Throws FileError,
    // CryptoError or DecodingError.
    Vault(AccountRecord record, AccountKeys keys, MasterKey master, const std::optional<QString>& token,
        const QString& root);
    ~Vault();
    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;

    // Application data followed by "Kestrovalen/accounts".
    [[nodiscard]] static QString defaultRoot();

    // The wall clock, read for the stamps of changes and the time of the
    // last sync; and how the vault waits before trying again: after meeting
    // another computer's change, and where the server asks to be left alone
    // a while. Both injectable, and set before the vault is used.
    using Clock = std::function<QDateTime()>;
    void setClock(Clock clock);
    void setPause(Pause pause);

    const AccountRecord& record() const { return m_record; }
    ServerClient& client() const { return *m_client; }
    const AccountKeys& keys() const { return m_keys; }
    const MasterKey& master() const { return m_master; }
    const QString& dir() const { return m_dir; }

    // Grants a browser read access: seals the account id and master key to
    // its exchange key and hands them to the account's server for it. Throws
    // ServerError http 400 when the browser belongs to another server.
    void approveBrowser(const WebVault::Request& request, const QString& name);

    // Newest first by date, or by creation when undated.
    [[nodiscard]] QList<Document> documents() const;
    [[nodiscard]] bool holds(const QUuid& id) const;
    // Whether a document held names that content hash, as of now.
    [[nodiscard]] bool holdsFile(const QString& contentHash) const;
    // Whether the document's deletion waits to be sent to the server.
    [[nodiscard]] bool deleting(const QUuid& id) const;
    [[nodiscard]] qint64 pendingChanges() const;
    // What exists only on this computer, by document: documents never sent,
    // and changes the server does not have yet (a description, a file or a
    // deletion) to others.
    struct Unsent {
        std::set<QUuid> documents;
        std::set<QUuid> changes;

        [[nodiscard]] bool empty() const { return documents.empty() && changes.empty(); }
        // Whether agreed names everything named here.
        [[nodiscard]] bool within(const Unsent& agreed) const;
        friend bool operator==(const Unsent&, const Unsent&) = default;
    };
    [[nodiscard]] Unsent unsent() const;
    [[nodiscard]] std::optional<QDateTime> lastSync() const;

    // The plain file, from the local blob or fetched once from the server.
    [[nodiscard]] QByteArray file(const QUuid& id);
    // Each of these saves its change whole or, when it throws, leaves the
    // vault as it was, with nothing queued for the server.
    // Stores the file and queues its upload; returns the document as stored.
    // The file's size and content hash come from file. A document whose id
    // is held already stays as it is and is returned: adding is done once.
    Document add(const Document& document, const QByteArray& file);
    // An inbox payslip's document, as add stores it, unless the deletion of
    // its id waits to be sent: then nothing is stored and nothing returned.
    // One step under the vault's lock, so that a deletion made just before
    // is never undone.
    std::optional<Document> addFiled(const Document& document, const QByteArray& file);
    // readHash is the content hash of the file the caller read and made data
    // from; throws FileChangedError, changing nothing, when the document's
    // file is another one by now.
    void replaceFile(const QUuid& id, const QByteArray& data, const QString& readHash);
    // Stores the document's description; its file's size, content hash and
    // key stay the vault's, whatever the copy says.
    void update(const Document& document);
    void remove(const QUuid& id);

    // Labels kept per employer and field.
    static constexpr qsizetype maximumLabels = 5;
    // Learned payslip labels of an employer.
    [[nodiscard]] std::map<PayslipField, QStringList> learned(const std::optional<QString>& employer) const;
    void learn(const std::optional<QString>& employer, PayslipField field, const QString& label);

    // For moving the account: every document, earliest created first.
    [[nodiscard]] QList<Document> documentsToMove() const;
    // The sealed blob as stored, fetched from the server when not held here;
    // with describedBy, also the document as it was when the blob was read.
    [[nodiscard]] QByteArray encryptedFile(const QUuid& id, Document* describedBy = nullptr);
    [[nodiscard]] QString sealedMeta(const Document& document) const;
    void resetSyncState();
    // The sealed file of a document as the entries handed to switchOver name it.
    using SealedFile = std::function<QByteArray(const QUuid& id)>;
    // The end of a move: runs switchOver under the vault's lock with every
    // entry and their sealed files, so that no change comes in between. Once
    // it returns, this vault refuses every change and sync with
    // AccountMovedError, for its folder belongs to the account on the new
    // server. When it throws, the vault is as it was. A sync under way is
    // let end first, sending no further operation, and none starts until
    // handOver returns.
    void handOver(const std::function<void(const std::map<QUuid, Entry>& entries, const SealedFile& sealedFile)>& switchOver);

    // This computer's part in the account ends: when agreed names everything
    // that exists only here, the vault refuses every change and sync from
    // now on (SignedOutError), as after handOver, and true is returned;
    // otherwise nothing changes and kept, when given, gets what is only
    // here. A sync under way ends first, as for handOver.
    [[nodiscard]] bool close(const Unsent& agreed, Unsent* kept = nullptr);
    // Takes back a close() whose purpose failed.
    void reopen();

    // Whether handOver() is waiting for the sync under way to end.
    [[nodiscard]] bool handingOver() const;

    // Pulls the server's changes, performs the outbox, pulls again when it
    // sent anything. A second call while one runs, or while the vault is
    // being handed over, returns 0 and 0 at once. A server that no longer
    // keeps the account fails it with AccountDepartedError.
    SyncResult sync();
    // A sync of its own once the one under way, if any, has ended: what is
    // queued now is sent, or stays queued when sync() throws.
    SyncResult sendPending();
    // The server's time, as this computer's clock and what the server last
    // told of its own give it: the time changes are stamped with.
    [[nodiscard]] QDateTime serverTime() const;
    // Forgets where this vault stands on its server (the cursor, the last
    // sync) and keeps every document and every change not yet sent: the
    // next sync pulls everything the server holds, merges it with what
    // changed here and sends the rest, as after opening the vault on a
    // server the account moved to.
    void rebase();

    // Removes the account's folder. The vault is dropped afterwards.
    void wipeLocal();

    // Archive export and import. Progress gets (done, total) on the calling
    // thread while the operation runs; it must not call the vault.
    using Progress = std::function<void(qint64 done, qint64 total)>;
    struct ImportResult {
        qint64 imported = 0; // documents added
        qint64 skipped = 0; // documents whose content the vault held already
        // False where the server could not be asked what the account holds:
        // the next complete pull settles the restore (see importArchive).
        bool serverAsked = true;
        // By the counts.
        friend bool operator==(const ImportResult& a, const ImportResult& b)
        {
            return a.imported == b.imported && a.skipped == b.skipped;
        }
    };
    // What an export left out, by why.
    struct LeftOut {
        // Deleted, here or on the server, before their turn came: the
        // account no longer holds them.
        QList<Document> deleted;
        // Their files are not here, and the server no longer gives the
        // account's files.
        QList<Document> refused;
        // Their files are not here, and the server could not give them for
        // a reason that may pass (unreachable, busy, failing, the session
        // expired): asked again later, it may. why is the last such failure.
        QList<Document> unavailable;
        std::exception_ptr why;

        // Documents the account holds that the archive lacks.
        [[nodiscard]] qint64 lacking() const { return refused.size() + unavailable.size(); }
    };
    // Writes every document with its file, then the learned labels, into an
    // archive that replaces destination once complete. Returns the number of
    // documents written. Throws what file(), the writer and the file system
    // throw. With leftOut, a document whose file is not held here is asked
    // of the server, and one it cannot give is left out and named there
    // instead: the server is asked for each such file, each one it could not
    // give for a reason that may pass is asked again after a pause (twice at
    // most), and once it no longer keeps the account, or fails twice in a
    // row, it is not asked again until that pause. The archive's header
    // counts every document listed at the start.
    qint64 exportArchive(const QString& destination, const Progress& progress, LeftOut* leftOut = nullptr);
    // Adds the archive's documents whose content the account does not hold
    // as new documents (new file keys, queued for upload) and merges its
    // learned labels. What the account holds is what this computer holds and
    // what the server holds that it has not pulled yet, asked before the
    // reading. An archived document gets the same id on every computer of
    // the account, so that importing it twice, here or on two computers at
    // once, adds it once; whether it is held is decided when it goes into
    // the state, so a sync meanwhile counts too. A document deleted on the
    // server, also one whose deletion this computer has not pulled yet,
    // comes back as a restore under an id of its own and stays; a deletion
    // the server takes after the import wins over it. Where the server
    // cannot be asked, the restore is settled by the next complete pull by
    // the same rule: a document held here whose deletion that pull brings
    // comes back, and one restored that the account holds after all is not
    // kept twice. An archive of another account opens with
    // that account's recovery key. Throws ArchiveError before changing
    // anything when the archive does not open; what was added before a later
    // error stays, and goes to soFar, when given, also when the import
    // throws. A document is added only once its file is on the disk.
    ImportResult importArchive(const QString& source, const std::optional<RecoveryKey>& recoveryKey,
        const Progress& progress, ImportResult* soFar = nullptr);

    // Archive import: runs change on the state under the vault's lock and
    // saves. The change may write blob files through blobPath.
    void edit(const std::function<void(LocalState& state)>& change);
    [[nodiscard]] LocalState snapshot() const;
    [[nodiscard]] QString blobPath(const QUuid& id) const;

private:
    using Lock = std::unique_lock<std::mutex>;

    // A record that an earlier version wrote from a stale copy may name
    // another file's size or hash. Given the size and hash of the file that
    // opened with the record's own key under the document's id, so that it
    // is certainly that document's file, the record takes them and the fix
    // is queued for the server; only while the record is still readWith. A
    // save that fails leaves it for the next read, and gives false. Called
    // under the lock.
    bool mendRecord(const Document& readWith, qint64 size, const QString& contentHash);
    // How an export asks the server for the files not held here.
    struct ExportAsking;
    // One pass of exportArchive; a record it finds wrong and mends goes to
    // mended before the pass fails.
    qint64 writeArchive(const QString& destination, const Progress& progress, ExportAsking& asking,
        std::optional<QUuid>& mended);
    // Whether the entry's file is the one with that content hash.
    [[nodiscard]] bool holdsContent(const Entry& entry, const QString& contentHash) const;
    // Whether an entry's content counts as held by the account for an
    // import: where the server could not be asked (certainOnly), one that
    // reached the server counts only with its file here, from which it can
    // come back should the server have deleted it.
    [[nodiscard]] bool holdsForImport(const Entry& entry, bool certainOnly) const;
    // Content hashes of the documents held, but for those leaving (deleted
    // on the server), for skipping on import.
    [[nodiscard]] std::set<QString> knownContent(const std::set<QUuid>& leaving, bool certainOnly) const;
    // What the server holds that this computer has not pulled yet: the
    // items it deleted, the ids and content hashes of those it keeps, and
    // the latest revision seen; none when the server cannot be asked.
    // Nothing of the state changes.
    struct Unpulled {
        std::set<QUuid> deleted;
        std::set<QUuid> held;
        std::set<QString> heldContent;
        qint64 upTo = 0;
    };
    [[nodiscard]] std::optional<Unpulled> unpulled();
    // After a pull that reached the server's latest revision: what restores
    // made without the server left marked is settled (see Entry). Called
    // under the lock; saved with the next save.
    void settleRestores();
    // A document id derived from the master key and info: alike on every
    // computer of the account, unknown to the server.
    [[nodiscard]] QUuid derivedID(QByteArrayView info) const;
    // The first id an archived document is imported as, the same on every
    // computer of the account; nextID gives the ones after it.
    [[nodiscard]] QUuid archivedID(const Document& archived) const;
    // The id that follows id when the server deleted a document under it.
    [[nodiscard]] QUuid nextID(const QUuid& id) const;
    [[nodiscard]] bool removeQueued(const QUuid& id) const;
    // Stores a new document, or returns the one held under its id. Called
    // under the lock.
    Document store(const Document& document, const QByteArray& file, bool fromInbox);
    // A never-sent document whose id the server holds as deleted (at the
    // revision deletedAt, when known): an inbox payslip is dropped, deleted
    // elsewhere, and so is any copy made before that deletion reached this
    // computer; one made after it, an import again, moves on
    // (moveNeverSent). Called under the lock; saved with the next save.
    void settleNeverSent(const QUuid& id, std::optional<qint64> deletedAt);
    // A document never sent from here whose id the server has deleted (a
    // derived id, used up by a copy that was deleted elsewhere) moves to its
    // next id (or to, when given), sealed anew, with its upload queued; it
    // is dropped when that id is held already, as the same document. Its
    // file is never lost: one that cannot be read leaves it where it is and
    // throws. Called under the lock; saved with the next save.
    void moveNeverSent(const QUuid& id, std::optional<QUuid> to = std::nullopt);

    // Fails without having replaced the state file, or replaces it (a
    // failing sync of its folder only delays the settling of the blobs).
    void save();
    // Runs change on the document's entry and saves; when either throws, the
    // entry, the outbox and the blob files are as before.
    void saveChange(const QUuid& id, const std::function<void()>& change);
    void saveChange(const std::vector<QUuid>& ids, const std::function<void()>& change);
    // Before a new file is staged for the document: a staged file that holds
    // what the saved state names goes into place first, and a stale one out
    // of the way, so that a staging that is undone loses nothing.
    void clearStagedPath(const QUuid& id);
    // Within one sync or import the whole state is saved after a batch of
    // operations rather than after each: a save costs the whole state, so
    // saving per operation makes N operations cost O(N²).
    // A batch begun at since (an import's start) is not due before its time
    // either, however long ago the last save was.
    [[nodiscard]] bool saveDue(std::chrono::steady_clock::time_point since = {}) const;
    void saveBatched();
    void saveIfUnsaved();
    [[nodiscard]] QList<Document> sortedDocuments(bool (*before)(const Document&, const Document&)) const;
    // Blob files follow the saved state: a new file is staged beside its
    // blob and goes into place only after a save that names it, and a blob
    // that the state stops naming goes only after that save. A crash in
    // between is settled when the vault opens next.
    void settleStagedBlobs();
    static QString stagedSuffix();
    [[nodiscard]] QString stagedPath(const QUuid& id) const;
    // The file that holds the blob the state in memory names: the staged
    // one while it waits to go into place.
    [[nodiscard]] QString heldBlobPath(const QUuid& id) const;
    // Writes the sealed file beside the blob; it goes into place after the
    // next save. Throws before anything changed.
    void stageBlob(const QUuid& id, const QByteArray& sealed);
    // The blob of a document that is gone from the state: removed after the
    // next save.
    void retireBlob(const QUuid& id);
    // A cached blob that the server replaced: out of reach at once, so that
    // nothing reads it for the new entry, and removed after the next save.
    // Throws when it cannot be moved out of the way.
    void retireStaleBlob(const QUuid& id);
    void settleAfterSave();
    // Throws AccountMovedError or SignedOutError once the vault has been
    // handed over.
    void refuseWhenHandedOver() const;
    // The server's time as this clock and the offset last learned tell it.
    [[nodiscard]] QDateTime serverNow() const;
    // The latest stamp taken for what it says (see believedStamp).
    [[nodiscard]] QDateTime stampReach() const;
    // From one answer to a listing: the server read its clock (serverTime)
    // between the two readings of this one.
    void learnServerTime(const std::optional<qint64>& serverTime, const QDateTime& asked, const QDateTime& answered);
    // The stamp of a change made now: the server's time, but never earlier
    // than a stamp seen within reach of it, so that a change made here after
    // another stays later than it. A stamp far ahead is carried no further:
    // the later of two changes made on computers whose clocks are right is
    // the later one whatever another clock once said. Called under the lock,
    // within the change's save.
    QDateTime nextStamp();
    // Takes note of a stamp made elsewhere. Called under the lock.
    void sawStamp(const QDateTime& stamp);
    // After a listing of everything the server holds: the documents it left
    // out go to it as new. Called under the lock.
    void sendUnlistedAsNew();
    // The entry (held, sent before) goes to this server as a document it
    // has never had: its file first, then its description, against no
    // revision. Called under the lock; saved with the next save.
    void queueAsNew(const QUuid& id);
    // Whether the server has never held the item of a document sent before
    // (asked of it with the lock released).
    [[nodiscard]] bool notOnServer(Lock& lock, const QUuid& id);
    // The stamps of documents held, for a state that an earlier version
    // wrote without noting them.
    void seeHeldStamps();
    // Holds off every sync (until m_handingOver is cleared) once the one
    // under way has ended, early, sending nothing more; the lock is held
    // again then.
    void holdSyncs(Lock& lock);
    [[nodiscard]] Unsent unsentHeld() const;
    // Marks the entry changed here; a first change keeps what it was made
    // over as its base.
    static void beginChange(Entry& entry);
    void enqueue(Op::Kind kind, const QUuid& id);
    [[nodiscard]] bool queuedIdle(const QUuid& id, std::initializer_list<Op::Kind> kinds) const;
    void removeOps(const std::function<bool(const Op&)>& which);
    // The sealed file, from the blob held here or else from the server, and
    // in entryBefore the entry that describes it.
    [[nodiscard]] QByteArray fetchBlob(Lock& lock, const QUuid& id, Entry* entryBefore);
    // The server's file was not the one the entry names: it may have been
    // replaced on another computer since the last pull. The item's current
    // record is fetched and the file it names; only a file that does not
    // match that record either fails, as tampering. describing gets the
    // record, which the entry takes too when it can.
    [[nodiscard]] QByteArray fetchCurrentBlob(Lock& lock, const QUuid& id, const QString& mismatched, Entry* describing);

    qint64 pull(Lock& lock);
    void apply(const RemoteItem& item);
    // A dirty entry never sent whose id the server holds with the same file
    // content (the same archived document, imported on another computer
    // too): unless it was edited here, the server's copy is taken rather
    // than overwritten, and nothing goes out that would conflict with it.
    // Returns whether the entry was settled so.
    bool adoptSameCopy(Entry& entry, const RemoteItem& item, const Document& document);
    qint64 push(Lock& lock);
    void perform(Lock& lock, const Op& op);
    // The server's description as an upload's answer shows it (meta),
    // merged into the entry being sent and into the one held, which both
    // take it as their base.
    void takeDescription(const QUuid& id, const QString& meta, Entry& sending);
    // sentBlob: the hash of the blob just uploaded for the entry (the one
    // the entry named when it was read), whose description this is.
    void commitMeta(Lock& lock, const Entry& entry, qint64 base, const std::optional<QString>& sentBlob = std::nullopt);

    const AccountRecord m_record;
    const AccountKeys m_keys;
    const MasterKey m_master;
    std::unique_ptr<ServerClient> m_client;
    const QString m_dir;
    Clock m_clock;
    Pause m_pause;

    mutable std::mutex m_mutex;
    LocalState m_state;
    LocalState::EncodedEntries m_encoded;
    bool m_syncing = false;
    bool m_unsaved = false;
    std::chrono::steady_clock::time_point m_savedAt;
    std::chrono::steady_clock::duration m_saveCost {};
    quint64 m_nextSerial = 1;
    // Documents whose staged file holds the blob that the state in memory
    // names, to go into place after the next save.
    std::set<QUuid> m_staged;
    // Files that the state in memory no longer names, to go after the next save.
    std::set<QString> m_retired;
    // A name in the blob folder that the next save relies on (a staged file
    // it names, a stale blob moved out of the way) may not be durable yet:
    // the folder is synced before that save.
    bool m_blobNamesUnsynced = false;
    // The state file's new name may not be durable: the staged files stay
    // where they are until a save makes it so.
    bool m_stateNameUnsynced = false;
    // The operations (by serial) being performed right now.
    std::set<quint64> m_inFlight;
    // Set by handOver(): the folder is the moved account's now; by close():
    // it is about to go (signedOut).
    bool m_handedOver = false;
    bool m_signedOut = false;
    // While handOver() waits for the running sync, which ends early.
    bool m_handingOver = false;
    std::condition_variable m_syncEnded;
};

} // namespace kestrovalen
