#include "kit/storage/Vault.h"

#include "kit/core/UuidText.h"
#include "kit/crypto/CryptoError.h"
#include "kit/model/DocumentCoder.h"
#include "kit/model/DocumentMerge.h"
#include "kit/network/ChangeSet.h"
#include "kit/network/Household.h"
#include "kit/network/RemoteItem.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"
#include "kit/storage/AccountDepartedError.h"
#include "kit/storage/FileError.h"
#include "kit/storage/PrivateFile.h"
#include "kit/storage/Vault_p.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrovalen {

using namespace vaultdetail;

namespace {

// Documents sent at once, each over a kept-alive connection of its own (as
// many as the client keeps): a document waiting on its answers leaves the
// line to the others. The server keeps room for a household's computers
// sending as many each.
constexpr size_t sendersAtOnce = requestsAtOnce;

// An operation that meets another computer's change goes again over the
// fresh state; each conflict means that the other computer's change went
// through, so a few more times settle several computers syncing at once.
constexpr int mostConflictRetries = 10;

// The pause before the next attempt grows with each, and differs between
// computers, so that they do not go again in step.
std::chrono::milliseconds conflictPause(int attempt)
{
    return std::chrono::milliseconds(50 * attempt + QRandomGenerator::global()->bounded(50));
}

} // namespace

Vault::SyncResult Vault::sync()
try {
    Lock lock(m_mutex);
    refuseWhenHandedOver();
    if (m_syncing || m_handingOver)
        return {};
    m_syncing = true;
    struct Done {
        Vault& vault;
        ~Done()
        {
            vault.m_syncing = false;
            vault.m_syncEnded.notify_all();
        }
    } done { *this };

    // A hand-over waiting for this sync: what is on its way ends, nothing
    // more starts.
    SyncResult result;
    result.pulled = pull(lock);
    if (!m_handingOver)
        result.pushed = push(lock);
    if (result.pushed > 0 && !m_handingOver)
        result.pulled += pull(lock);
    m_state.lastSync = m_clock();
    save();
    return result;
} catch (const ServerError& error) {
    if (error.errorCase() == ServerError::Case::departed)
        throw AccountDepartedError::from(error, m_record, m_master);
    throw;
}

qint64 Vault::pull(Lock& lock)
{
    qint64 count = 0;
    for (;;) {
        const qint64 since = m_state.cursor;
        const QDateTime asked = m_clock();
        const ChangeSet page = unlocked(lock, [&] { return m_client->changes(since); });
        learnServerTime(page.serverTime, asked, m_clock());
        for (const RemoteItem& item : page.items) {
            apply(item);
            m_state.cursor = std::max(m_state.cursor, item.revision);
            ++count;
        }
        if (!page.hasMore) {
            sendUnlistedAsNew();
            break;
        }
        // A page that does not move the cursor would be asked for again
        // unchanged, for ever.
        if (m_state.cursor == since)
            break;
        if (m_handingOver) {
            save();
            return count;
        }
    }
    settleRestores();
    save();
    return count;
}

void Vault::sendUnlistedAsNew()
{
    if (m_state.unlisted.empty())
        return;
    for (const QUuid& id : std::exchange(m_state.unlisted, {})) {
        if (const auto found = m_state.entries.find(id); found != m_state.entries.end() && found->second.revision > 0)
            queueAsNew(id);
    }
    m_unsaved = true;
}

void Vault::queueAsNew(const QUuid& id)
{
    const auto found = m_state.entries.find(id);
    if (found == m_state.entries.end())
        return;
    Entry& entry = found->second;
    beginChange(entry);
    entry.revision = 0;
    entry.fileBase.reset();
    entry.madeAt = m_state.cursor;
    removeOps([&](const Op& op) { return op.id == id && !m_inFlight.contains(op.serial); });
    enqueue(Op::Kind::upload, id);
    m_unsaved = true;
}

bool Vault::notOnServer(Lock& lock, const QUuid& id)
{
    const auto sent = [&] {
        const auto found = m_state.entries.find(id);
        return found != m_state.entries.end() && found->second.revision > 0;
    };
    if (!sent())
        return false;
    try {
        (void)unlocked(lock, [&] { return m_client->item(id); });
        return false;
    } catch (const ServerError& error) {
        if (error.errorCase() != ServerError::Case::notFound)
            throw;
    }
    return sent();
}

void Vault::apply(const RemoteItem& item)
{
    const auto id = parseUuid(item.id);
    if (!id)
        return;
    // A file alone, without a description, is not the document yet.
    if (item.deleted || item.meta)
        m_state.unlisted.erase(*id);
    if (item.deleted) {
        // Never sent from here: this very document, deleted elsewhere (an
        // inbox payslip, an archived one imported there too), or, when it
        // was made here after that deletion, an earlier one under the same
        // derived id, and it moves on to the next id.
        if (const auto found = m_state.entries.find(*id);
            found != m_state.entries.end() && found->second.revision == 0 && queuedIdle(*id, { Op::Kind::upload })) {
            settleNeverSent(*id, item.revision);
            return;
        }
        // Held here when a restore could not ask the server: the deletion
        // came before that restore, which brings the document back.
        if (const auto found = m_state.entries.find(*id); found != m_state.entries.end()
            && found->second.heldForRestore && QFileInfo::exists(heldBlobPath(*id))) {
            moveNeverSent(*id, archivedID(found->second.doc));
            return;
        }
        m_state.entries.erase(*id);
        removeOps([&](const Op& op) { return op.id == *id; });
        retireBlob(*id);
        return;
    }
    if (!item.meta)
        return;
    // Deleted here, its deletion not sent yet: the server's copy is what
    // that deletion is about to remove, not a document to bring back.
    const bool deletedHere = std::any_of(m_state.outbox.begin(), m_state.outbox.end(),
        [&](const Op& op) { return op.id == *id && op.kind == Op::Kind::remove; });
    if (deletedHere && !m_state.entries.contains(*id))
        return;
    const Document document = DocumentCoder::decode(m_master.openMeta(*item.meta, *id));
    if (document.id != *id)
        throw CryptoError(CryptoError::Case::authenticationFailed);
    sawStamp(document.modifiedAt);

    const auto found = m_state.entries.find(*id);
    if (found != m_state.entries.end() && found->second.dirty) {
        Entry& entry = found->second;
        // A file replaced here and not yet sent is the only copy of the new
        // file: it keeps its blob and hash until its upload commits.
        bool keepsFile = queuedIdle(*id, { Op::Kind::upload, Op::Kind::replace });
        if (adoptSameCopy(entry, item, document))
            return;
        // What the other computer changed in the description since this
        // change began stays, and so do the changes made here.
        if (entry.base) {
            entry.doc = mergedDescription(*entry.base, entry.doc, document, serverNow());
            entry.base = document;
        }
        // Never sent from here, yet the server holds another file under its
        // id: the same inbox item was filed on another computer as well. It
        // stays one document, with that computer's file and the description
        // made here.
        const bool filedThere = entry.revision == 0 && item.blobHash && entry.blobHash != item.blobHash
            && queuedIdle(*id, { Op::Kind::upload });
        if (filedThere && entry.replacedOver && document.contentHash == entry.replacedOver) {
            // Sent there as it came, while its file was replaced here: this
            // file replaces that one, under the description merged above.
            removeOps([&](const Op& op) {
                return op.id == *id && op.kind == Op::Kind::upload && !m_inFlight.contains(op.serial);
            });
            entry.revision = item.revision;
            entry.fileBase = item.blobHash;
            entry.replacedOver.reset();
            if (!queuedIdle(*id, { Op::Kind::upload, Op::Kind::replace }))
                enqueue(Op::Kind::replace, *id);
            return;
        }
        if (filedThere) {
            removeOps([&](const Op& op) {
                return op.id == *id && op.kind == Op::Kind::upload && !m_inFlight.contains(op.serial);
            });
            // Described alike there (the same archived document imported on
            // both): nothing is left to send, and a later edit made there
            // stays.
            if (withFileOf(entry.doc, document) == document && !queuedIdle(*id, { Op::Kind::update, Op::Kind::replace })
                && !std::any_of(m_state.outbox.begin(), m_state.outbox.end(), [&](const Op& op) { return op.id == *id; })) {
                retireStaleBlob(*id);
                m_state.entries.insert_or_assign(*id, Entry { document, item.revision, item.blobHash, false });
                return;
            }
            if (!queuedIdle(*id, { Op::Kind::update }))
                enqueue(Op::Kind::update, *id);
            keepsFile = false;
        }
        const bool replacedThere = entry.fileBase && entry.fileBase != item.blobHash && entry.blobHash != item.blobHash;
        if (keepsFile && replacedThere && !queuedIdle(*id, { Op::Kind::upload })) {
            // Unless it was made from a file that has been replaced on the
            // server since (by another computer, not by this one's upload):
            // then it would overwrite a newer file, and gives way to it; the
            // description's changes stay queued.
            removeOps([&](const Op& op) {
                return op.id == *id && op.kind == Op::Kind::replace && !m_inFlight.contains(op.serial);
            });
            if (!queuedIdle(*id, { Op::Kind::update }))
                enqueue(Op::Kind::update, *id);
            keepsFile = false;
        }
        if (!keepsFile && entry.blobHash != item.blobHash)
            retireStaleBlob(*id);
        entry.revision = item.revision;
        if (!keepsFile) {
            // The local change is to the description: the file is the
            // server's, and so is what describes it.
            entry.fileBase.reset();
            entry.blobHash = item.blobHash;
            entry.doc = withFileOf(entry.doc, document);
        }
        return;
    }
    // A cached file that cannot be put out of reach fails the item before it
    // changes anything, so that the next pull meets it again.
    if (found != m_state.entries.end() && found->second.blobHash != item.blobHash)
        retireStaleBlob(*id);
    m_state.entries.insert_or_assign(*id, Entry { document, item.revision, item.blobHash, false });
}

bool Vault::adoptSameCopy(Entry& entry, const RemoteItem& item, const Document& document)
{
    const QUuid id = entry.doc.id;
    const bool neverSent = entry.revision == 0 && item.blobHash && queuedIdle(id, { Op::Kind::upload })
        && std::all_of(m_state.outbox.begin(), m_state.outbox.end(),
            [&](const Op& op) { return op.id != id || op.kind == Op::Kind::upload; });
    if (!neverSent || !entry.doc.contentHash || entry.doc.contentHash != document.contentHash)
        return false;
    if (!entry.asImported && !(withFileOf(entry.doc, document) == document))
        return false;
    const bool ownFile = entry.blobHash == item.blobHash;
    const bool ownDescription = entry.doc.fileKey == document.fileKey;
    if (ownFile == ownDescription) {
        if (ownFile)
            return false; // its own upload, whose answer was lost
        // The other computer's copy, whole: taken as if pulled, with any
        // edit made there.
        retireStaleBlob(id);
        removeOps([&](const Op& op) { return op.id == id; });
        entry = Entry { document, item.revision, item.blobHash, false };
        return true;
    }
    if (ownFile) {
        // This file under the other computer's description: that computer
        // saw its own file overwritten and sends it again. Until then the
        // entry keeps the file it holds, and the description it shares.
        removeOps([&](const Op& op) { return op.id == id; });
        entry = Entry { withFileOf(document, entry.doc), item.revision, entry.blobHash, false };
        return true;
    }
    // This description over the other computer's file (the answer to it
    // was lost): the file goes out again, as when that answer comes.
    removeOps([&](const Op& op) { return op.id == id; });
    enqueue(Op::Kind::replace, id);
    entry.revision = item.revision;
    entry.fileBase = item.blobHash;
    return true;
}

void Vault::settleRestores()
{
    const auto marked = [](const auto& held) { return held.second.restoredOffline || held.second.heldForRestore; };
    if (std::none_of(m_state.entries.begin(), m_state.entries.end(), marked))
        return;
    // The documents the server holds, by content.
    std::map<QString, QUuid> sent;
    for (const auto& [id, entry] : m_state.entries) {
        if (entry.revision > 0 && entry.doc.contentHash)
            sent.emplace(*entry.doc.contentHash, id);
    }
    std::vector<QUuid> twice;
    for (auto& [id, entry] : m_state.entries) {
        // Not deleted up to the server's latest revision: what the restore
        // found here is what the account holds.
        entry.heldForRestore = false;
        if (!std::exchange(entry.restoredOffline, false) || entry.revision != 0 || !entry.doc.contentHash)
            continue;
        const auto twin = sent.find(*entry.doc.contentHash);
        if (twin == sent.end() || !queuedIdle(id, { Op::Kind::upload }))
            continue;
        Entry& held = m_state.entries.at(twin->second);
        if (!entry.asImported) {
            // Edited here since the restore: the edit goes to the document
            // the account holds, unless that has a change of its own waiting.
            if (held.dirty)
                continue;
            Document base = withFileOf(entry.base.value_or(entry.doc), held.doc);
            Document mine = withFileOf(entry.doc, held.doc);
            base.id = mine.id = held.doc.id;
            beginChange(held);
            held.doc = mergedDescription(base, mine, held.doc, serverNow());
            if (!queuedIdle(held.doc.id, { Op::Kind::update }))
                enqueue(Op::Kind::update, held.doc.id);
        }
        twice.push_back(id);
    }
    for (const QUuid& id : twice) {
        m_state.entries.erase(id);
        removeOps([&](const Op& op) { return op.id == id; });
        retireBlob(id);
    }
    m_unsaved = true;
}

qint64 Vault::push(Lock& lock)
{
    // Shared by the senders, under the vault's lock.
    struct Round {
        qint64 settled = 0;
        int running = 0; // operations on their way
        int waitingToPull = 0; // conflicts waiting for the others to finish
        bool pulling = false;
        std::exception_ptr failure;
        std::set<QUuid> busy; // documents with an operation on its way
        std::condition_variable changed;
    } round;
    struct Idle {
        std::set<quint64>& inFlight;
        ~Idle() { inFlight.clear(); }
    } idle { m_inFlight };

    // Equal operations queued before one started are settled with it; equal
    // ones queued while it was sent stay. Settled operations are saved in
    // batches: one that a crash leaves unsaved is performed again, which the
    // server takes like an answer that was lost.
    const auto settle = [&](const std::set<quint64>& batch) {
        removeOps([&](const Op& op) { return batch.contains(op.serial); });
        ++round.settled;
        saveBatched();
    };
    const auto setInFlight = [&](const std::set<quint64>& batch, bool on) {
        for (const quint64 serial : batch) {
            if (on)
                m_inFlight.insert(serial);
            else
                m_inFlight.erase(serial);
        }
    };
    // A document's operations go in queue order, one at a time, so that its
    // description never reaches the server before its file, nor a deletion
    // before its upload.
    using Batch = std::pair<Op, std::set<quint64>>;
    const auto next = [&]() -> std::optional<Batch> {
        std::set<QUuid> passed;
        for (const Op& op : m_state.outbox) {
            if (round.busy.contains(op.id) || !passed.insert(op.id).second)
                continue;
            Batch batch { op, {} };
            for (const Op& other : m_state.outbox) {
                if (other == op)
                    batch.second.insert(other.serial);
            }
            return batch;
        }
        return std::nullopt;
    };

    // A conflict (or a deletion met) pulls, and sends once more, when
    // nothing else is on its way: the pull must not meet answers that are
    // still coming in.
    const auto pullMidPush = [&](Lock& held) {
        --round.running;
        ++round.waitingToPull;
        round.changed.notify_all();
        round.changed.wait(held, [&] { return round.running == 0 && !round.pulling; });
        round.pulling = true;
        const auto resume = qScopeGuard([&] {
            round.pulling = false;
            --round.waitingToPull;
            ++round.running;
            round.changed.notify_all();
        });
        pull(held);
    };

    const auto sendOne = [&](Lock& held, const Batch& picked) {
        const Op& head = picked.first;
        const std::set<quint64>& batch = picked.second;
        try {
            perform(held, head);
        } catch (const ServerError& error) {
            setInFlight(batch, false);
            const bool missing = error.errorCase() == ServerError::Case::notFound
                || error.errorCase() == ServerError::Case::gone;
            if (missing && head.kind == Op::Kind::remove) {
                m_state.entries.erase(head.id);
                settle(batch);
                return;
            }
            // Deleted on another computer meanwhile: the pull brings that
            // deletion, and the change made here goes with the document. A
            // document never sent that stays was made after the deletion
            // was pulled (an import again) and goes on under its next id.
            if (error.errorCase() == ServerError::Case::gone) {
                pullMidPush(held);
                if (round.failure)
                    return;
                if (const auto still = m_state.entries.find(head.id); still != m_state.entries.end()) {
                    if (still->second.revision == 0 && head.kind == Op::Kind::upload) {
                        settleNeverSent(head.id, std::nullopt);
                    } else {
                        m_state.entries.erase(still);
                        removeOps([&](const Op& op) { return op.id == head.id; });
                        retireBlob(head.id);
                        m_unsaved = true;
                    }
                }
                settle(batch);
                return;
            }
            if (error.errorCase() != ServerError::Case::conflict)
                throw;
            for (int attempt = 1;; ++attempt) {
                unlocked(held, [&] { m_pause(conflictPause(attempt)); });
                pullMidPush(held);
                // A failure meanwhile ends the push: the operation stays queued.
                if (round.failure)
                    return;
                const bool stillQueued = std::any_of(m_state.outbox.begin(), m_state.outbox.end(),
                    [&](const Op& op) { return batch.contains(op.serial); });
                if (!stillQueued)
                    break;
                // No revision fits an item the server has never held (the
                // account came from another server, or this one lost it):
                // rather than conflict for ever, the document goes as new.
                if (attempt == 1 && head.kind != Op::Kind::remove && notOnServer(held, head.id)) {
                    queueAsNew(head.id);
                    break;
                }
                setInFlight(batch, true);
                try {
                    perform(held, head);
                    break;
                } catch (const ServerError& again) {
                    setInFlight(batch, false);
                    if (again.errorCase() != ServerError::Case::conflict || attempt == mostConflictRetries)
                        throw;
                }
            }
        }
        settle(batch);
    };

    // Each sender takes the next document that may go and waits for its
    // answers; an error ends the push once the others have finished theirs.
    const auto send = [&](Lock& held) {
        for (;;) {
            std::optional<Batch> picked;
            round.changed.wait(held, [&] {
                if (round.failure || m_handingOver)
                    return true;
                if (round.waitingToPull == 0 && (picked = next()))
                    return true;
                return round.running == 0 && round.waitingToPull == 0;
            });
            if (!picked || round.failure || m_handingOver)
                return;
            ++round.running;
            round.busy.insert(picked->first.id);
            setInFlight(picked->second, true);
            try {
                sendOne(held, *picked);
            } catch (...) {
                if (!round.failure)
                    round.failure = std::current_exception();
            }
            setInFlight(picked->second, false);
            round.busy.erase(picked->first.id);
            --round.running;
            round.changed.notify_all();
        }
    };

    std::vector<std::thread> helpers;
    const size_t wanted = std::min(sendersAtOnce, m_state.outbox.size());
    for (size_t index = 1; index < wanted; ++index) {
        try {
            helpers.emplace_back([&] {
                Lock held(m_mutex);
                send(held);
            });
        } catch (const std::system_error&) {
            break; // fewer senders, the same work
        }
    }
    send(lock);
    unlocked(lock, [&] {
        for (std::thread& helper : helpers)
            helper.join();
    });

    if (round.failure) {
        // What was settled before the failure is kept as far as possible.
        try {
            saveIfUnsaved();
        } catch (const std::exception&) {
        }
        std::rethrow_exception(round.failure);
    }
    saveIfUnsaved();
    return round.settled;
}

void Vault::perform(Lock& lock, const Op& op)
{
    if (op.kind == Op::Kind::remove) {
        unlocked(lock, [&] { m_client->deleteItem(op.id); });
        return;
    }
    const auto found = m_state.entries.find(op.id);
    if (found == m_state.entries.end())
        return;
    Entry entry = found->second;
    switch (op.kind) {
    case Op::Kind::update:
        commitMeta(lock, entry, entry.revision);
        return;
    case Op::Kind::upload:
    case Op::Kind::replace: {
        const QString path = heldBlobPath(op.id);
        const auto blob = PrivateFile::read(path);
        if (!blob)
            throw FileError(path, ENOENT);
        const RemoteItem uploaded = unlocked(lock, [&] { return m_client->uploadBlob(op.id, *blob); });
        // What the server answers as its file now: the one just sent, or,
        // where the new file waits for its description, the one it replaces.
        if (const auto now = m_state.entries.find(op.id); now != m_state.entries.end() && now->second.fileBase)
            now->second.fileBase = uploaded.blobHash;
        // A new document commits against revision 0. When an earlier attempt
        // reached the server but its answer was lost, a pull has given the
        // entry the server's revision; the blob just sent has moved that on,
        // so only the upload's answer is current, and base 0 would conflict
        // for ever.
        bool neverSeen = op.kind == Op::Kind::upload && entry.revision == 0;
        // Another computer's file waits there for its first description (the
        // same document, under an id derived alike): this file waits behind
        // it and goes in with this description if that comes first.
        if (neverSeen && !uploaded.meta && uploaded.blobHash && uploaded.blobHash != entry.blobHash)
            neverSeen = false;
        // The description goes in against the upload's revision, which the
        // server takes whatever described the item meanwhile: what the
        // upload's answer shows of it is merged in first, here and in what
        // is sent.
        if (!neverSeen && uploaded.meta)
            takeDescription(op.id, *uploaded.meta, entry);
        commitMeta(lock, entry, neverSeen ? 0 : uploaded.revision, entry.blobHash);
        return;
    }
    case Op::Kind::remove:
        break;
    }
}

void Vault::takeDescription(const QUuid& id, const QString& meta, Entry& sending)
{
    const Document theirs = DocumentCoder::decode(m_master.openMeta(meta, id));
    if (theirs.id != id)
        throw CryptoError(CryptoError::Case::authenticationFailed);
    sawStamp(theirs.modifiedAt);
    if (sending.base)
        sending.doc = mergedDescription(*sending.base, sending.doc, theirs, serverNow());
    sending.base = theirs;
    const auto found = m_state.entries.find(id);
    if (found == m_state.entries.end() || !found->second.dirty)
        return;
    Entry& now = found->second;
    if (now.base)
        now.doc = mergedDescription(*now.base, now.doc, theirs, serverNow());
    now.base = theirs;
}

void Vault::commitMeta(Lock& lock, const Entry& entry, qint64 base, const std::optional<QString>& sentBlob)
{
    const QUuid id = entry.doc.id;
    const QString meta = m_master.sealMeta(DocumentCoder::encode(entry.doc), id);
    const RemoteItem answer = unlocked(lock, [&] { return m_client->putMeta(id, meta, base); });
    const auto found = m_state.entries.find(id);
    if (found == m_state.entries.end()) {
        // Deleted here while it was being sent: the server now holds it, so
        // it must be deleted there too or the next pull brings it back.
        if (!queuedIdle(id, { Op::Kind::remove }))
            enqueue(Op::Kind::remove, id);
        return;
    }
    Entry& now = found->second;
    now.revision = answer.revision;
    now.asImported = false;
    now.fromInbox = false;
    now.replacedOver.reset();
    // What the server holds now; a change made meanwhile is made over it.
    now.base = entry.doc;
    // Another computer's upload under the same id (a derived one) came
    // between this file and its description: the server holds that file
    // under this description. The entry keeps its own file, which goes out
    // again, so that the server's file and description agree whichever
    // computer sends last.
    if (sentBlob && answer.blobHash && *answer.blobHash != *sentBlob) {
        now.dirty = true;
        now.fileBase = answer.blobHash;
        if (!queuedIdle(id, { Op::Kind::upload, Op::Kind::replace }))
            enqueue(Op::Kind::replace, id);
        return;
    }
    // A replacement queued meanwhile was made over the server's file as it
    // is now.
    if (now.fileBase && answer.blobHash)
        now.fileBase = answer.blobHash;
    // Changed while it was being sent: what the server got is already old,
    // so the entry stays dirty for the operation that the change queued.
    if (!(now.doc == entry.doc) || now.blobHash != entry.blobHash)
        return;
    if (answer.blobHash)
        now.blobHash = answer.blobHash;
    now.dirty = false;
    now.base.reset();
    now.fileBase.reset();
}

} // namespace kestrovalen
