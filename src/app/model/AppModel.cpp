/*
 * Carries an account through the program: restoring its vault, moving between the phases,
 * reloading documents, syncing on a timer and forgetting it all again. Blocking vault work runs
 * through inBackground with its own shared pointer to the vault, and the continuation changes the
 * fields through setters that notify the views. start, unlock and finishOnboarding all lead
 * through reload to startSyncLoop; each sync ends in another reload. Since answers can arrive
 * late, loops compare generation numbers and reloads compare both the vault and a running number
 * before they act.
 */
#include "app/model/AppModel.h"

#include "app/model/Background.h"
#include "app/platform/Authenticator.h"
#include "app/platform/Clipboard.h"
#include "app/platform/Clock.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"
#include "kit/reader/Reader.h"
#include "kit/storage/AccountDepartedError.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/FileError.h"
#include "kit/storage/Vault.h"

#include <QHostInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QSettings>

#include <chrono>
#include <utility>

Q_LOGGING_CATEGORY(modelLog, "kestrovalen")

namespace kestrovalen {

using namespace std::chrono_literals;

namespace {

// Both pauses run from the end of one pass to the start of the next, because the timer is set only
// when the pass is done. A sync that takes 10 s therefore starts again after 70 s.
constexpr auto syncPause = 60s;
constexpr auto pairingPause = 8s;

} // namespace

AppModel::AppModel(AppServices services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    // These four are used without a null test. The callbacks among the services are optional and
    // are tested before each call here.
    Q_ASSERT(m_services.clock && m_services.scheduler && m_services.authenticator && m_services.settings);
}

AppModel::~AppModel() = default;

// MARK: Fields

void AppModel::setSelection(std::optional<SidebarItem> selection)
{
    assign(m_selection, std::move(selection), &AppModel::selectionChanged);
}

void AppModel::setSearch(const QString& search)
{
    assign(m_search, search, &AppModel::searchChanged);
}

void AppModel::setFilterYear(std::optional<qint64> year)
{
    assign(m_filterYear, year, &AppModel::filterYearChanged);
}

void AppModel::setFilterIssuer(std::optional<QString> issuer)
{
    assign(m_filterIssuer, std::move(issuer), &AppModel::filterIssuerChanged);
}

void AppModel::setFilterTag(std::optional<QString> tag)
{
    assign(m_filterTag, std::move(tag), &AppModel::filterTagChanged);
}

void AppModel::setDrafts(QList<ImportDraft> drafts)
{
    m_drafts = std::move(drafts);
    Q_EMIT draftsChanged();
}

void AppModel::setShowScanner(bool show)
{
    assign(m_showScanner, show, &AppModel::showScannerChanged);
}

void AppModel::setPendingJoin(std::optional<JoinCode> join)
{
    assign(m_pendingJoin, std::move(join), &AppModel::pendingJoinChanged);
}

void AppModel::setPairingRequest(std::optional<PairingRequest> request)
{
    assign(m_pairingRequest, std::move(request), &AppModel::pairingRequestChanged);
}

namespace {

// Without refusals the message passes through unchanged, even when absent. One refusal stands
// alone; two, x and y, become a heading with the number 2 and a bullet line for each. A message,
// if there is one, comes first, set off by a blank line.
std::optional<QString> composedError(const std::optional<QString>& message, const QStringList& refusals)
{
    if (refusals.isEmpty())
        return message;
    QString text = refusals.size() == 1 ? refusals.first()
                                        : QStringLiteral("%1 Dateien wurden nicht importiert:\n• ").arg(refusals.size())
            + refusals.join(QStringLiteral("\n• "));
    return message ? *message + QStringLiteral("\n\n") + text : text;
}

} // namespace

void AppModel::setError(std::optional<QString> error)
{
    // The message is kept apart from the composed text so that a later refusal can be joined to it
    // again. Clearing it also drops the refusals, which would otherwise return with the next
    // error; a new message keeps them.
    m_message = std::move(error);
    if (!m_message)
        m_refusals.clear();
    assign(m_error, composedError(m_message, m_refusals), &AppModel::errorChanged);
}

void AppModel::refuseImport(const QString& name, std::exception_ptr error)
{
    QString reason;
    try {
        // Rethrowing is how the type behind the pointer is found, so error must not be null.
        std::rethrow_exception(error);
    } catch (const FileError& failure) {
        // The name stands in front; the path and the system's own words do not help.
        reason = FileError::reason(failure.systemError());
    } catch (...) {
        reason = userMessage(std::current_exception());
    }
    m_refusals << refusalLine(name, reason);
    assign(m_error, composedError(m_message, m_refusals), &AppModel::errorChanged);
}

QString AppModel::refusalLine(const QString& name, const QString& reason)
{
    const QString quoted = QStringLiteral("„") + name + QStringLiteral("“");
    // Only the name in these quotation marks counts as already mentioned: a reason that holds the
    // bare file name still gets the quoted name in front. An empty name adds nothing.
    if (name.isEmpty() || reason.contains(quoted))
        return reason;
    return quoted + QStringLiteral(": ") + reason;
}

void AppModel::dismissError(const QString& shown)
{
    // Every inbox item with this message has now been seen.
    for (auto it = m_inboxUnseen.begin(); it != m_inboxUnseen.end();) {
        // Items are matched by their whole text, so several with the same message are marked
        // together. An alert that joined the message with refusals does not match, and the item
        // stays unseen.
        if (it.value() == shown) {
            m_inboxReported.insert(it.key());
            it = m_inboxUnseen.erase(it);
        } else {
            ++it;
        }
    }
    // If a refusal was added while the alert was open, m_error is now longer than shown and stays
    // for the next alert.
    if (m_error == shown)
        setError(std::nullopt);
}

void AppModel::setShareSelection(std::optional<QSet<QUuid>> selection)
{
    assign(m_shareSelection, std::move(selection), &AppModel::shareSelectionChanged);
}

void AppModel::setForeignArchive(std::optional<ForeignArchive> archive)
{
    m_foreignArchive = std::move(archive);
    Q_EMIT foreignArchiveChanged();
}

void AppModel::setArchiveMessage(std::optional<QString> message)
{
    assign(m_archiveMessage, std::move(message), &AppModel::archiveMessageChanged);
}

void AppModel::setPhase(Phase phase)
{
    // The phase is set before the waiting files are imported. They may have waited through locked
    // or onboarding too, as only ready releases them. The exchange empties the list first, so a
    // nested call finds nothing to import twice.
    assign(m_phase, phase, &AppModel::phaseChanged);
    if (m_phase == Phase::ready && !m_coldStartFiles.isEmpty())
        importFiles(std::exchange(m_coldStartFiles, {}));
}

void AppModel::openFiles(const QStringList& paths)
{
    switch (m_phase) {
    case Phase::ready:
        importFiles(paths);
        break;
    case Phase::loading:
        // Opened with the program's start: wait for the archive (and its owner, when locked).
        m_coldStartFiles += paths;
        break;
    case Phase::onboarding:
    case Phase::locked:
        break;
    }
}

void AppModel::setVault(std::shared_ptr<Vault> vault)
{
    // The field is set before vaultChanged goes out, so a slot already reads the new vault. A null
    // vault closes the account: the signal is still sent, but no reader is prepared.
    m_vault = std::move(vault);
    // An export made again belongs to the vault it was made of.
    m_exportAgain.reset();
    // With an archive open, files come: the readers' template starts now,
    // so that the first file is read as fast as the next.
    if (m_vault)
        Reader::prepare(readerLimits(m_services.imports));
    Q_EMIT vaultChanged();
}

// MARK: Start-up and lock

bool AppModel::lockEnabled() const
{
    return m_services.settings->value(QStringLiteral("lock.enabled"), false).toBool();
}

void AppModel::setLockEnabled(bool enabled)
{
    // The old value is read before the write, as the setting itself is the only store and the
    // signal is due only on a change.
    const bool before = lockEnabled();
    m_services.settings->setValue(QStringLiteral("lock.enabled"), enabled);
    if (before != enabled)
        Q_EMIT lockEnabledChanged();
}

Clipboard& AppModel::clipboard()
{
    // Made on first use: a model that never copies never touches the clipboard.
    if (!m_clipboard)
        m_clipboard = new Clipboard(*m_services.scheduler, this);
    return *m_clipboard;
}

QFuture<bool> AppModel::confirmOwner(const QString& reason)
{
    if (!lockEnabled())
        return readyFuture(true);
    Answer<bool> answer;
    // result() rethrows a failure of the authentication. It is turned into false here, so callers
    // get a plain no and need no handler of their own.
    continueLater(m_services.authenticator->authenticate(reason), this, [answer](QFuture<bool> result) {
        bool ok = false;
        try {
            ok = result.result();
        } catch (...) {
            ok = false;
        }
        answer.finish(ok);
    });
    return answer.future();
}

QString AppModel::deviceName() const
{
    if (m_services.deviceName) {
        const QString name = m_services.deviceName();
        // Trimming serves only the test for a blank name; the name is returned with its spaces as
        // given.
        if (!name.trimmed().isEmpty())
            return name;
    }
    const QString host = QHostInfo::localHostName();
    return host.isEmpty() ? QStringLiteral("Computer") : host;
}

void AppModel::rescheduleReminders()
{
    if (m_services.rescheduleReminders)
        m_services.rescheduleReminders(m_documents);
}

void AppModel::showOnboarding()
{
    if (m_services.demo.active)
        setPhase(Phase::onboarding);
}

void AppModel::start()
{
    if (m_services.startUpdater)
        m_services.startUpdater();

    // The demo returns before any account is restored, so it has no vault and starts no loop. Its
    // documents are set before the phase, and started is called last, on a model that is already
    // ready.
    if (m_services.demo.active) {
        setDocuments(m_services.demo.documents ? m_services.demo.documents() : QList<Document> {});
        setLastSync(m_services.clock->now());
        setPhase(Phase::ready);
        if (m_services.demo.started)
            m_services.demo.started(*this);
        return;
    }

    if (m_services.installReminderScanHook) {
        // The hook may be called after the model is gone; the QPointer is null by then and the
        // call does nothing.
        QPointer<AppModel> self(this);
        m_services.installReminderScanHook([self] {
            if (self)
                self->setShowScanner(true);
        });
    }

    // Restoring reads the keychain, which may wait on the user's session.
    inBackground(this, [] { return Accounts::restore(); }, [this](Outcome<std::shared_ptr<Vault>> restored) {
        if (restored.error) {
            setError(userMessage(restored.error));
            setPhase(Phase::onboarding);
            return;
        }
        // A null vault without an error is taken as no account on this computer: the first start
        // appears without a message.
        std::shared_ptr<Vault> vault = *restored.value;
        if (!vault) {
            setPhase(Phase::onboarding);
            return;
        }
        // The vault must be in place before the phase, because setPhase(ready) may import waiting
        // files at once.
        setVault(vault);
        // The token is fetched alongside, and neither the phase nor the reload waits for it. On
        // failure the client is left as it was; a successful answer that holds no token is passed
        // on as such.
        inBackground(this, [vault] { return Accounts::kestrovalenUserToken(*vault); },
            [vault](Outcome<std::optional<QString>> token) {
                if (token.value)
                    vault->client().setUserToken(*token.value);
            });
        // With the lock on, the documents are still loaded and the sync loop still starts behind
        // the locked phase.
        setPhase(lockEnabled() ? Phase::locked : Phase::ready);
        whenDone(reload(), this, [this] {
            startSyncLoop();
            rescheduleReminders();
        });
    });
}

QFuture<void> AppModel::unlock()
{
    Answer<void> answer;
    continueLater(m_services.authenticator->authenticate(QStringLiteral("Kestrovalen entsperren")), this,
        [this, answer](QFuture<bool> result) {
            bool ok = false;
            try {
                ok = result.result();
            } catch (...) {
                ok = false;
            }
            // A refusal finishes the future without an error and leaves the phase alone, so a
            // caller learns the outcome from the phase.
            if (!ok) {
                answer.finish();
                return;
            }
            setPhase(Phase::ready);
            // The loops may already run since start(); startSyncLoop replaces them rather than
            // adding a second pair.
            whenDone(reload(), this, [this, answer] {
                startSyncLoop();
                rescheduleReminders();
                answer.finish();
            });
        });
    return answer.future();
}

void AppModel::lockNow()
{
    // Without a vault there is nothing to lock, so onboarding and the demo keep their phase. Only
    // the phase changes: documents, vault and loops stay as they are.
    if (lockEnabled() && m_vault)
        setPhase(Phase::locked);
}

QFuture<void> AppModel::reload()
{
    std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture();
    struct Copy {
        QList<Document> documents;
        // Whether documents equals shown, the list the model held when the
        // reload began: compared here, so the GUI thread does not walk every
        // document when nothing changed.
        QList<Document> shown;
        bool same = false;
        qint64 pending = 0;
        std::optional<QDateTime> lastSync;
    };
    Answer<void> answer;
    // Numbers rise in the order reloads start. If reload 2 ends before reload 1, m_reloadShown is
    // 2, and the copy of reload 1 is dropped because 1 is not greater than 2.
    const quint64 reload = ++m_reloadsStarted;
    // Capturing m_documents copies no document, as QList shares its data until one side changes
    // it. The worker thus compares against a list that stays fixed.
    inBackground(this,
        [vault, shown = m_documents] {
            Copy copy {vault->documents(), shown, false, vault->pendingChanges(), vault->lastSync()};
            copy.same = copy.documents == copy.shown;
            return copy;
        },
        [this, vault, answer, reload](Outcome<Copy> copy) {
            // A copy of an account the model no longer holds is dropped, and
            // so is one older than a copy already shown.
            if (copy.value && m_vault == vault && reload > m_reloadShown) {
                m_reloadShown = reload;
                Copy& fresh = *copy.value;
                // shown keeps its block alive, so the same block means the list is unchanged since.
                const bool unchanged = m_documents.constData() == fresh.shown.constData()
                    && m_documents.size() == fresh.shown.size();
                // If the model still holds the list the worker compared, its verdict counts. If
                // the list was replaced meanwhile, the verdict is about the wrong list and the
                // comparison is made again here.
                if (unchanged ? !fresh.same : m_documents != fresh.documents) {
                    // The swap leaves the old list in the copy, so it is released in the
                    // background with it. The filter index is dropped before the signal because it
                    // describes the old list.
                    std::swap(m_documents, fresh.documents);
                    m_filterIndex.reset();
                    Q_EMIT documentsChanged();
                }
                setPendingChanges(fresh.pending);
                setLastSync(fresh.lastSync);
            } else if (copy.error) {
                qCWarning(modelLog) << "reload failed";
            }
            // The list let go (the old one or an unchanged copy) may hold the last reference to every document.
            releaseInBackground(std::move(copy));
            // Finished in every case, also for a failed or dropped copy, since the sync loop and
            // the callers' futures wait for it.
            answer.finish();
        });
    return answer.future();
}

QFuture<void> AppModel::finishOnboarding(std::shared_ptr<Vault> vault)
{
    Answer<void> answer;
    setVault(vault);
    // Here, unlike in start(), the phase waits for the token, so the client has it before the
    // first sync. A failed token request does not hold up the rest.
    inBackground(this, [vault] { return Accounts::kestrovalenUserToken(*vault); },
        [this, vault, answer](Outcome<std::optional<QString>> token) {
            if (token.value)
                vault->client().setUserToken(*token.value);
            setPhase(Phase::ready);
            whenDone(reload(), this, [this, answer] {
                whenDone(sync(), this, [this, answer] {
                    startSyncLoop();
                    rescheduleReminders();
                    answer.finish();
                });
            });
        });
    return answer.future();
}

// MARK: Loops

void AppModel::startSyncLoop()
{
    // Can be called while loops run. On the first start stopSyncLoop raises the sync generation
    // from 0 to 1 and the pass gets 2; a pass from an earlier start holds a smaller number and
    // ends itself.
    stopSyncLoop();
    m_services.scheduler->cancel(m_pairingTimer);
    m_pairingTimer = 0;
    syncPass(++m_syncLoopGeneration);
    pairingPass(++m_pairingLoopGeneration);
}

void AppModel::stopSyncLoop()
{
    // Cancelling the timer stops a waiting pass; the raised generation stops one whose sync is
    // still running and would set a new timer afterwards. The pairing loop is not touched.
    ++m_syncLoopGeneration;
    m_services.scheduler->cancel(m_syncTimer);
    m_syncTimer = 0;
}

void AppModel::syncPass(quint64 generation)
{
    if (generation != m_syncLoopGeneration)
        return;
    // The generation is tested again afterwards because the loop may have been stopped or
    // restarted during the sync.
    whenDone(sync(), this, [this, generation] {
        if (generation != m_syncLoopGeneration)
            return;
        m_syncTimer = m_services.scheduler->after(syncPause, this, [this, generation] { syncPass(generation); });
    });
}

void AppModel::pairingPass(quint64 generation)
{
    if (generation != m_pairingLoopGeneration)
        return;
    whenDone(checkPairings(), this, [this, generation] {
        if (generation != m_pairingLoopGeneration)
            return;
        m_pairingTimer
            = m_services.scheduler->after(pairingPause, this, [this, generation] { pairingPass(generation); });
    });
}

// MARK: Sync

namespace {

enum class VaultSyncEnd { done, offline, failed };

// Carries a failure from the worker as plain values. departure and signIn are set only along with
// failed; offline has no message.
struct VaultSyncResult {
    VaultSyncEnd end = VaultSyncEnd::done;
    QString message;
    std::optional<model::Departure> departure;
    bool signIn = false;
};

// Must be called with a real exception, as a null pointer cannot be rethrown.
VaultSyncResult mapped(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AccountDepartedError& departed) {
        return {VaultSyncEnd::failed, departed.message(), model::Departure::of(departed)};
    } catch (const ServerError& failure) {
        if (failure.errorCase() == ServerError::Case::offline)
            return {VaultSyncEnd::offline, {}};
        // The session was refused, or the sign-in that would renew it.
        const bool signIn = failure.errorCase() == ServerError::Case::unauthorized
            || (failure.errorCase() == ServerError::Case::http && failure.number() == 401);
        return {VaultSyncEnd::failed, failure.message(), std::nullopt, signIn};
    } catch (...) {
        return {VaultSyncEnd::failed, AppModel::userMessage(std::current_exception())};
    }
}

// The vault's sync, with one renewal of an expired session.
VaultSyncResult syncVault(Vault& vault, const QString& deviceName)
{
    try {
        (void)Accounts::sync(vault, deviceName);
        return {};
    } catch (...) {
        return mapped(std::current_exception());
    }
}

// Used only for the second run, right after syncVault went through, so it does without the renewal
// of the session.
VaultSyncResult syncOnce(Vault& vault)
{
    try {
        vault.sync();
        return {};
    } catch (...) {
        return mapped(std::current_exception());
    }
}

SyncState stateOf(const VaultSyncResult& result)
{
    switch (result.end) {
    case VaultSyncEnd::done:
        return SyncState::idle();
    case VaultSyncEnd::offline:
        return SyncState::offline();
    case VaultSyncEnd::failed:
        break;
    }
    return SyncState::error(result.message, result.signIn);
}

} // namespace

QFuture<void> AppModel::sync()
{
    if (m_services.demo.active)
        return readyFuture();
    std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture();
    // The caller gets a finished future at once, not one that waits for the run. As a flag,
    // m_syncAgain turns three requests during one run into a single further run.
    if (m_syncState.which == SyncState::Case::syncing) {
        m_syncAgain = true;
        return readyFuture();
    }
    // Set before the work leaves the GUI thread, so the next call already meets the test above.
    setSyncState(SyncState::syncing());

    Answer<void> answer;
    // Every way out passes through here, after the state has left syncing; otherwise the repeated
    // run would only set the flag again. The repeat is queued, so it starts from the event loop
    // and not inside this continuation.
    auto end = [this, answer] {
        whenDone(reload(), this, [this, answer] {
            rescheduleReminders();
            if (m_syncAgain) {
                m_syncAgain = false;
                QMetaObject::invokeMethod(this, [this] { (void)sync(); }, Qt::QueuedConnection);
            }
            answer.finish();
        });
    };
    const QString name = deviceName();
    inBackground(this, [vault, name] { return syncVault(*vault, name); },
        [this, vault, end](Outcome<VaultSyncResult> first) {
            const VaultSyncResult result = first.value ? *first.value : mapped(first.error);
            // After a reset or a change of account, the old vault's result must not set or clear
            // the departure of the present one. Being offline or failing otherwise leaves a known
            // departure in place.
            if (m_vault == vault) {
                if (result.departure)
                    departed(*result.departure);
                else if (result.end == VaultSyncEnd::done)
                    setDeparture(std::nullopt);
            }
            // For a departure, departed() left the state at syncing, and this is where the error
            // with its message is set.
            if (result.end != VaultSyncEnd::done) {
                setSyncState(stateOf(result));
                end();
                return;
            }
            // The inbox is filed only after a successful sync. Payslips filed there are new local
            // changes, so a count above zero leads to a second sync that sends them; a failure
            // counts as zero.
            continueLater(fileInbox(vault), this, [this, vault, end](QFuture<int> filed) {
                int count = 0;
                try {
                    count = filed.result();
                } catch (...) {
                    count = 0;
                }
                if (count <= 0) {
                    setSyncState(SyncState::idle());
                    end();
                    return;
                }
                inBackground(this, [vault] { return syncOnce(*vault); }, [this, end](Outcome<VaultSyncResult> second) {
                    setSyncState(stateOf(second.value ? *second.value : mapped(second.error)));
                    end();
                });
            });
        });
    return answer.future();
}

// MARK: Account

void AppModel::reset()
{
    // Loops stop before the vault goes, so no further pass starts. The pairing loop needs its own
    // generation step and cancel, since stopSyncLoop covers only the sync.
    stopSyncLoop();
    ++m_pairingLoopGeneration;
    m_services.scheduler->cancel(m_pairingTimer);
    m_pairingTimer = 0;
    // From here a reload still under way fails its vault comparison and cannot bring the old
    // documents back.
    setVault(nullptr);
    // This second reference keeps the list alive while setDocuments lets go of it, so the
    // documents are freed in the background and not on the GUI thread.
    QList<Document> documents = m_documents;
    setDocuments({});
    releaseInBackground(std::move(documents));
    // Decrypted data of one account must not outlive it, and its drafts must
    // never be saved into the next account. Queued imports drain themselves:
    // each lowers pendingImports once.
    discardAll();
    // A device asked this account for its key: never answer it with the next one's.
    setPairingRequest(std::nullopt);
    setDeparture(std::nullopt);
    setSelection(SidebarItem::overview());
    if (m_services.cancelReminders)
        m_services.cancelReminders();
    // Sent once the fields are cleared and before the first-start screen appears.
    Q_EMIT accountReset();
    setPhase(Phase::onboarding);
}

void AppModel::departed(const Departure& departure)
{
    // Nothing more goes to a server that no longer keeps the account; what
    // is only here stays until the user decides.
    stopSyncLoop();
    setDeparture(departure);
    // A sync under way says so itself as it ends.
    if (m_syncState.which != SyncState::Case::syncing)
        setSyncState(SyncState::error(departure.message));
}

bool AppModel::noteDeparture(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AccountDepartedError& departed) {
        // Only records the departure: unlike departed(), it leaves the sync loop and the sync
        // state alone.
        setDeparture(model::Departure::of(departed));
        return true;
    } catch (...) {
        return false;
    }
}

QString AppModel::userMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TypedError& typed) {
        // Only a TypedError brings its own text to the user; other exceptions get a fixed
        // sentence, and their what() is not used.
        return typed.message();
    } catch (const std::bad_alloc&) {
        return QStringLiteral("Nicht genug Arbeitsspeicher.");
    } catch (...) {
        return QStringLiteral("Ein unerwarteter Fehler ist aufgetreten.");
    }
}

} // namespace kestrovalen
