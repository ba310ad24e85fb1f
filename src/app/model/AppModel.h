#pragma once

#include "app/model/AccountOverview.h"
#include "app/model/AppServices.h"
#include "app/model/ModelTypes.h"
#include "app/platform/Scheduler.h"
#include "kit/crypto/Share.h"
#include "kit/crypto/WebVault.h"
#include "kit/extraction/ScanPage.h"
#include "kit/extraction/TextLine.h"
#include "kit/model/Document.h"
#include "kit/model/PayslipField.h"
#include "kit/network/PairingRequest.h"
#include "kit/network/ServerChoice.h"
#include "kit/network/SharedLink.h"
#include "kit/network/WebKeyInfo.h"
#include "kit/storage/Accounts.h"

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kestrovalen {

class Clipboard;
class RecoveryKey;
class Vault;

// The one observable object of the application: what every view shows and
// every operation the views start. Lives on the GUI thread; work that touches
// disk, network or the recogniser runs elsewhere and comes back here before it
// changes a field. A field notifies only when its value changes, except
// vault, drafts and foreignArchive, which notify on every assignment.
class AppModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    Q_PROPERTY(qint64 pendingChanges READ pendingChanges NOTIFY pendingChangesChanged)
    Q_PROPERTY(qint64 pendingImports READ pendingImports NOTIFY pendingImportsChanged)
    Q_PROPERTY(qint64 reviewed READ reviewed NOTIFY reviewedChanged)
    Q_PROPERTY(bool showScanner READ showScanner WRITE setShowScanner NOTIFY showScannerChanged)

public:
    enum class Phase { loading, onboarding, locked, ready };
    Q_ENUM(Phase)

    using JoinCode = model::JoinCode;
    using ForeignArchive = model::ForeignArchive;
    using ArchiveProgress = model::ArchiveProgress;
    using LocalOnly = model::LocalOnly;
    using Departure = model::Departure;

    explicit AppModel(AppServices services, QObject* parent = nullptr);
    ~AppModel() override;

    // Observed fields.
    Phase phase() const { return m_phase; }
    const std::shared_ptr<Vault>& vault() const { return m_vault; }
    const QList<Document>& documents() const { return m_documents; }
    const std::optional<SidebarItem>& selection() const { return m_selection; }
    void setSelection(std::optional<SidebarItem> selection);
    const QString& search() const { return m_search; }
    void setSearch(const QString& search);
    const std::optional<qint64>& filterYear() const { return m_filterYear; }
    void setFilterYear(std::optional<qint64> year);
    const std::optional<QString>& filterIssuer() const { return m_filterIssuer; }
    void setFilterIssuer(std::optional<QString> issuer);
    const std::optional<QString>& filterTag() const { return m_filterTag; }
    void setFilterTag(std::optional<QString> tag);
    const SyncState& syncState() const { return m_syncState; }
    const std::optional<QDateTime>& lastSync() const { return m_lastSync; }
    qint64 pendingChanges() const { return m_pendingChanges; }
    const QList<ImportDraft>& drafts() const { return m_drafts; }
    void setDrafts(QList<ImportDraft> drafts);
    qint64 pendingImports() const { return m_pendingImports; }
    // The files (or scans) whose import is being read now, in the order
    // they were given; filesBeingRead() names them.
    const QList<FileBeingRead>& beingRead() const { return m_beingRead; }
    QStringList filesBeingRead() const;
    // What files under way and the drafts hold of their budget
    // (ImportLimits::draftBytes).
    qint64 importMemory() const;
    qint64 reviewed() const { return m_reviewed; }
    bool showScanner() const { return m_showScanner; }
    void setShowScanner(bool show);
    const std::optional<JoinCode>& pendingJoin() const { return m_pendingJoin; }
    void setPendingJoin(std::optional<JoinCode> join);
    const std::optional<PairingRequest>& pairingRequest() const { return m_pairingRequest; }
    void setPairingRequest(std::optional<PairingRequest> request);
    const std::optional<QString>& error() const { return m_error; }
    void setError(std::optional<QString> error);
    // A file the import refused, with why. Refusals gather in the error,
    // one line per file, until the user has closed the alert that showed
    // them: several files of one drop are shown together, none replaced.
    void refuseImport(const QString& name, std::exception_ptr error);
    const QStringList& refusals() const { return m_refusals; }
    // "„Brief.png“: Die Datei ist kein lesbares Bild."; a reason that names
    // the file already stays as it is.
    static QString refusalLine(const QString& name, const QString& reason);
    // The user closed the alert that showed `shown`: error is cleared only
    // while it still holds that text, so a later failure is not lost.
    void dismissError(const QString& shown);
    const std::optional<QSet<QUuid>>& shareSelection() const { return m_shareSelection; }
    void setShareSelection(std::optional<QSet<QUuid>> selection);
    const std::optional<ArchiveProgress>& archiveProgress() const { return m_archiveProgress; }
    const std::optional<ForeignArchive>& foreignArchive() const { return m_foreignArchive; }
    void setForeignArchive(std::optional<ForeignArchive> archive);
    const std::optional<QString>& archiveMessage() const { return m_archiveMessage; }
    void setArchiveMessage(std::optional<QString> message);
    // Set once a sync finds that the account's server no longer keeps it;
    // the sync loop stops then, and a sync that goes through again clears it.
    const std::optional<Departure>& departure() const { return m_departure; }

    // A year, issuer or tag filter is set; the search text does not count.
    bool hasFilter() const { return m_filterYear || m_filterIssuer || m_filterTag; }
    Authenticator& lock() const { return *m_services.authenticator; }
    // "lock.enabled"; set here so that the menus follow at once.
    bool lockEnabled() const;
    void setLockEnabled(bool enabled);
    // The one clipboard for secrets: a copy is cleared after its delay even
    // when the view that made it is gone.
    Clipboard& clipboard();
    // Before a step that gives the account away (signing out, deleting,
    // moving, exporting): true at once without the app lock, else only once
    // the owner authenticated.
    QFuture<bool> confirmOwner(const QString& reason);
    const AppServices& services() const { return m_services; }

    // Start-up, lock and loops.
    void start();
    // Demo mode only: the first-start screen over the demo (screenshots).
    void showOnboarding();
    QFuture<void> unlock();
    void lockNow();
    QFuture<void> reload();
    QFuture<void> finishOnboarding(std::shared_ptr<Vault> vault);

    // Single-flight: a request while one runs makes exactly one more run.
    QFuture<void> sync();

    // Import queue: one job per file or scanned document, started first in,
    // first out, a few at a time; each finished job adds its draft among
    // those waiting in the order the files were given, without waiting long
    // for a file before it that is still read. A file with the archive
    // extension is opened as an archive instead.
    void importFiles(const QStringList& paths);
    // Files the system opened in the application: imported when ready, kept
    // through a cold start (phase loading) until the model is ready, dropped
    // in the other phases.
    void openFiles(const QStringList& paths);
    void openPanel();
    void importScans(const QList<QList<ScanPage>>& documents);
    // Stops reading the file at `place` (one of beingRead()): it is named
    // as not imported, and the files after it go on.
    void stopReading(quint64 place);

    // Drafts. reextract gives the draft with a payslip reading (and puts it
    // in drafts when it is there); save stores, finishes and syncs.
    QFuture<ImportDraft> reextract(const ImportDraft& draft);
    QFuture<void> save(const ImportDraft& draft);
    void finish(const ImportDraft& draft);
    void discardAll();
    // Learns the words in front of the amount the user picked on line as the
    // employer's label for field. A failure to store it is not reported.
    QFuture<void> learnLabel(const std::optional<QString>& employer, PayslipField field, const TextLine& line,
        const QList<TextLine>& lines);

    // The documents of the selection that pass search and filters, newest first.
    QList<Document> visibleDocuments() const;
    // The same as positions in documents(), without copying any document:
    // what the library grid shows on each keystroke.
    QList<qsizetype> visiblePositions() const;

    // Archives. archiveProgress is the lock of every long task: while it is
    // set, no archive export or import starts. The export saves every
    // document it can have, asking the server for the files not held here,
    // and names the ones it left out with why; true once the archive is
    // written with all it can ever have.
    QFuture<bool> exportArchivePanel();
    // The last export left out files the server could not give for now:
    // it may be made again into the same file, until another export starts.
    bool canExportAgain() const { return m_exportAgain.has_value(); }
    QFuture<bool> exportArchiveAgain();
    void importArchivePanel();
    // Imports an archive of this account at once; another account's archive
    // goes to foreignArchive, waiting for its recovery key.
    void openArchive(const QString& path);
    QFuture<void> importArchive(const QString& path, const std::optional<RecoveryKey>& key, qint64 total);

    // A join link "kestrovalen://join?s=…&t=…" becomes pendingJoin; a
    // browser sign-in's answer ("kestrovalen://connect?…", any host but join
    // and pair) goes out as signInCallback for the attempt to judge; any
    // other link, or one whose server is no safe address, is ignored.
    void open(const QString& link);

    // Approves the shown pairing request once the owner authenticated:
    // seals the recovery key to the new device. Throws Pairing::Failure,
    // keychain and server errors; a refused authentication is no failure.
    QFuture<void> approvePairing(const PairingRequest& request);
    // The approval's work, blocking (for a worker thread): seals this
    // account's recovery key to the requesting device with a fresh ephemeral
    // key and sends it. Throws as approvePairing does.
    static void sendPairingApproval(Vault& vault, const PairingRequest& request);

    // Sharing. createShare throws ShareFailure or the server's error; the
    // key stays in the link's fragment.
    QFuture<QString> createShare(const Share::Sealed& sealed, qint64 days, qint64 views);
    // Whether createShare can reach the account service at all: an open vault
    // signed in with a Kestrovalen account. The demo shows what such a user sees.
    [[nodiscard]] bool canShare() const;
    QFuture<QList<SharedLink>> sharedLinks();
    QFuture<void> revokeShare(const QString& id);

    // Writes the year's documents, decrypted, and its summary into a new
    // folder inside one the user chooses.
    void exportTaxYear(qint64 year);

    // PDFs above 1.5 MB, and their re-rendering at print quality.
    QList<Document> largeScans() const;
    void compactLargeScans();

    // Account. What exists only on this computer, after it sent what it
    // could when sendFirst.
    QFuture<LocalOnly> localOnly(bool sendFirst);
    // Signs this computer out once it sent what is pending. When anything
    // then stays only here that agreed does not name, nothing happens and
    // it comes back; otherwise the model returns to the first start.
    QFuture<std::optional<LocalOnly>> signOut(Vault::Unsent agreed = {});
    // Deletes the account, as signOut for what is only here; a failure is
    // shown in error.
    QFuture<std::optional<LocalOnly>> deleteAccount(Vault::Unsent agreed = {});
    // moveServer throws what the move throws; its result is a note for the
    // user when the old account could not be deleted or told of the move.
    QFuture<std::optional<QString>> moveServer(const ServerChoice& target, const std::optional<QString>& invite,
        bool deleteOld, std::function<void(Accounts::MoveProgress)> progress);
    // Signs this computer in where the account moved (departure) and sends
    // what is only here there; a failure is shown in error.
    QFuture<void> followMove();

    // Settings. The server's records of the account, asked one after the
    // other; nothing without a vault. Never fails: a failed part is absent.
    QFuture<std::optional<AccountOverview>> accountOverview();
    // Ends another device's session; a failure is ignored.
    QFuture<void> revokeSession(const QString& id);
    // The recovery key, only once the owner authenticated; nothing when
    // refused, without a vault or when the keychain gives none.
    QFuture<std::optional<RecoveryKey>> revealRecoveryKey();
    // Checks a server to move to without signing in: throws ServerError for
    // the present server (http 400), a closed registration, or what info()
    // throws.
    QFuture<ServerInfo> examineServer(const ServerChoice& candidate);

    // Browser access. webKeys is empty on any failure; revokeWebKey ignores
    // failures. approveBrowser is false when there is no vault or the owner
    // did not authenticate, and throws what the grant throws.
    QFuture<QList<WebKeyInfo>> webKeys();
    QFuture<void> revokeWebKey(const QString& id);
    QFuture<bool> approveBrowser(const WebVault::Request& request, const QString& name);

    // Documents.
    std::optional<Document> document(const std::optional<QUuid>& id) const;
    // Throws ServerError notFound without a vault, else what the vault throws.
    QFuture<QByteArray> file(const Document& document);
    // True when stored; on failure the message is in error().
    QFuture<bool> update(const Document& document);
    // A copy with fresh values read from the file; nothing on failure.
    QFuture<std::optional<Document>> reread(const Document& document);
    QFuture<void> deleteDocument(const Document& document);
    QFuture<void> exportDocument(const Document& document);
    // The name proposed when a document is saved as a file.
    static QString exportFileName(const Document& document);

    // Forgets everything of the signed-in account that the model holds.
    void reset();

    // Failure text for the user; library texts never reach the screen.
    static QString userMessage(std::exception_ptr error);

Q_SIGNALS:
    void phaseChanged();
    void vaultChanged();
    void documentsChanged();
    void selectionChanged();
    void searchChanged();
    void filterYearChanged();
    void filterIssuerChanged();
    void filterTagChanged();
    void syncStateChanged();
    void lastSyncChanged();
    void pendingChangesChanged();
    void draftsChanged();
    // A reviewed draft is stored in the vault as `document`.
    void documentSaved(const Document& document);
    void pendingImportsChanged();
    void filesBeingReadChanged();
    void reviewedChanged();
    void showScannerChanged();
    void pendingJoinChanged();
    void pairingRequestChanged();
    void errorChanged();
    void shareSelectionChanged();
    void archiveProgressChanged();
    void foreignArchiveChanged();
    void archiveMessageChanged();
    void departureChanged();
    void lockEnabledChanged();
    // A "kestrovalen:" link that may answer a running browser sign-in.
    void signInCallback(const QString& link);
    // The account's data is gone: holders of decrypted data (thumbnails) drop it.
    void accountReset();

private:
    template <typename T, typename Signal>
    void assign(T& field, T value, Signal changed)
    {
        if (field == value)
            return;
        field = std::move(value);
        Q_EMIT(this->*changed)();
    }

    void setPhase(Phase phase);
    void setVault(std::shared_ptr<Vault> vault);
    QFuture<bool> exportArchiveTo(const QString& path);
    void setDocuments(QList<Document> documents)
    {
        if (m_documents == documents)
            return;
        m_documents = std::move(documents);
        m_filterIndex.reset();
        Q_EMIT documentsChanged();
    }
    void setSyncState(SyncState state) { assign(m_syncState, std::move(state), &AppModel::syncStateChanged); }
    void setLastSync(std::optional<QDateTime> time) { assign(m_lastSync, std::move(time), &AppModel::lastSyncChanged); }
    void setPendingChanges(qint64 count) { assign(m_pendingChanges, count, &AppModel::pendingChangesChanged); }
    void setPendingImports(qint64 count) { assign(m_pendingImports, count, &AppModel::pendingImportsChanged); }
    void setReviewed(qint64 count) { assign(m_reviewed, count, &AppModel::reviewedChanged); }
    void setArchiveProgress(std::optional<ArchiveProgress> progress)
    {
        assign(m_archiveProgress, std::move(progress), &AppModel::archiveProgressChanged);
    }
    void setDeparture(std::optional<Departure> departure)
    {
        assign(m_departure, std::move(departure), &AppModel::departureChanged);
    }
    // Takes note of a departure the error tells of; false for any other error.
    bool noteDeparture(std::exception_ptr error);
    // The account's server no longer keeps it, as a sync or the account's
    // overview found: the sync stops, and the state says why.
    void departed(const Departure& departure);

    QString deviceName() const;
    void rescheduleReminders();
    void startSyncLoop();
    void stopSyncLoop();
    void syncPass(quint64 generation);
    void pairingPass(quint64 generation);
    // Progress reports of a long task, from any thread onto archiveProgress.
    std::function<void(qint64 done, qint64 total)> progressHook();
    struct ImportQueue;
    struct QueuedImport;
    void enqueue(QList<QueuedImport> items);
    void runImports();
    void startImport();
    void handReadyImports(bool all);
    void noteFilesBeingRead();
    void placeDraft(ImportDraft draft);
    // Stops the reading of a job whose generation was dropped.
    void stopStaleImport();
    void finishDraft(const QUuid& id);

    // The employer inboxes; the number of payslips filed. Never fails.
    QFuture<int> fileInbox(std::shared_ptr<Vault> vault);
    // Device pairing requests waiting for this computer's approval.
    QFuture<void> checkPairings();
    bool inUse() const;
    struct Compaction;
    void compactNext(std::shared_ptr<Compaction> run);

    AppServices m_services;
    Clipboard* m_clipboard = nullptr;

    Phase m_phase = Phase::loading;
    std::shared_ptr<Vault> m_vault;
    QList<Document> m_documents;
    // What search and filters look at in each of m_documents, prepared once
    // per list rather than per keystroke (see visibleDocuments()).
    struct FilterIndex;
    mutable std::shared_ptr<const FilterIndex> m_filterIndex;
    std::optional<SidebarItem> m_selection = SidebarItem::overview();
    QString m_search;
    std::optional<qint64> m_filterYear;
    std::optional<QString> m_filterIssuer;
    std::optional<QString> m_filterTag;
    SyncState m_syncState;
    std::optional<QDateTime> m_lastSync;
    qint64 m_pendingChanges = 0;
    QList<ImportDraft> m_drafts;
    qint64 m_pendingImports = 0;
    QList<FileBeingRead> m_beingRead;
    qint64 m_reviewed = 0;
    bool m_showScanner = false;
    std::optional<JoinCode> m_pendingJoin;
    std::optional<PairingRequest> m_pairingRequest;
    QSet<QString> m_seenPairings;
    std::optional<QString> m_error;
    std::optional<QString> m_message; // the error apart from refusals
    QStringList m_refusals;
    quint64 m_importGeneration = 0;
    bool m_syncAgain = false;
    // Reloads overlap (a sync's and an edit's): a copy read before the newest
    // shown one is stale and must not bring back what was deleted since.
    quint64 m_reloadsStarted = 0;
    quint64 m_reloadShown = 0;
    std::optional<QSet<QUuid>> m_shareSelection;
    std::optional<ArchiveProgress> m_archiveProgress;
    std::optional<ForeignArchive> m_foreignArchive;
    std::optional<QString> m_archiveMessage;
    // Where the last export went, while it lacks files that may still be had.
    std::optional<QString> m_exportAgain;
    std::optional<Departure> m_departure;
    bool m_filingInbox = false;
    std::shared_ptr<ImportQueue> m_imports;
    // Inbox items that cannot be filed are told once: an item counts as told
    // once the user closed an alert with its message; until then it is
    // raised again by the next run.
    QSet<QString> m_inboxReported;
    QHash<QString, QString> m_inboxUnseen; // item → message
    // Files opened before the model knew its phase.
    QStringList m_coldStartFiles;

    // The loops: a pass belonging to an older generation does nothing.
    quint64 m_syncLoopGeneration = 0;
    quint64 m_pairingLoopGeneration = 0;
    Scheduler::Handle m_syncTimer = 0;
    Scheduler::Handle m_pairingTimer = 0;
};

} // namespace kestrovalen
