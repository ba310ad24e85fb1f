#include "kit/storage/Accounts.h"
#include "kit/crypto/WipedBytes.h"

#include "kit/core/UuidText.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Keychain.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/Sha256.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/model/DocumentCoder.h"
#include "kit/model/DocumentMerge.h"
#include "kit/network/AccountInfo.h"
#include "kit/network/ChangeSet.h"
#include "kit/network/RemoteItem.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"
#include "kit/network/ServerInfo.h"
#include "kit/network/TransferError.h"
#include "kit/storage/AccountDepartedError.h"
#include "kit/storage/AccountDeparture.h"
#include "kit/storage/AccountMovedError.h"
#include "kit/storage/Employers.h"
#include "kit/storage/PrivateFile.h"
#include "kit/storage/Vault.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>

namespace kestrovalen {

namespace {

QString recoveryKeyItem(const QUuid& id) { return QStringLiteral("recovery-key:") + lowerUuid(id); }
QString sessionItem(const QUuid& id) { return QStringLiteral("session:") + lowerUuid(id); }
QString userItem(const QUuid& id) { return QStringLiteral("kestrovalen-user:") + lowerUuid(id); }

std::optional<QString> utf8Text(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QString> nonEmpty(const std::optional<QString>& invite)
{
    if (!invite || invite->isEmpty())
        return std::nullopt;
    return invite;
}

std::optional<RecoveryKey> readRecoveryKey(const QUuid& accountID)
{
    auto stored = Keychain::get(recoveryKeyItem(accountID));
    if (!stored)
        return std::nullopt;
    const WipedBytes bytes(std::move(*stored));
    return RecoveryKey(bytes.view());
}

} // namespace

QString Accounts::accountFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Kestrovalen/account.json");
}

std::optional<AccountRecord> Accounts::savedRecord()
{
    try {
        const auto bytes = PrivateFile::read(accountFilePath());
        if (!bytes)
            return std::nullopt;
        return AccountRecord::fromJson(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::shared_ptr<Vault> Accounts::restore()
{
    const auto record = savedRecord();
    if (!record)
        return nullptr;
    auto stored = Keychain::get(recoveryKeyItem(record->accountID));
    if (!stored)
        return nullptr;
    const WipedBytes bytes(std::move(*stored));
    try {
        PrivateFile::restrict(accountFilePath());
    } catch (const std::exception&) {
    }
    const RecoveryKey recoveryKey(bytes.view());
    const AccountKeys keys(recoveryKey);
    const MasterKey master = keys.unwrap(record->wrappedMasterKey);
    std::optional<QString> token;
    if (const auto session = Keychain::get(sessionItem(record->accountID)))
        token = utf8Text(*session);
    return std::make_shared<Vault>(*record, keys, master, token, Vault::defaultRoot());
}

Accounts::Created Accounts::create(const ServerChoice& server, const std::optional<QString>& invite,
    const QString& deviceName, const std::optional<QString>& userToken)
{
    ServerClient client(server.url, std::nullopt);
    if (userToken)
        client.setUserToken(userToken);
    const ServerInfo info = client.info();

    RecoveryKey recoveryKey;
    const AccountKeys keys(recoveryKey);
    const MasterKey master;
    const QString wrapped = keys.wrap(master);
    client.registerAccount(keys, wrapped, nonEmpty(invite));
    const QString token = client.signIn(keys, deviceName);

    const AccountRecord record { keys.accountID(), server, info.name, wrapped, QDateTime::currentDateTimeUtc() };
    if (userToken)
        Keychain::set(userToken->toUtf8(), userItem(record.accountID));
    auto vault = persist(record, recoveryKey, token, keys, master);
    return Created { recoveryKey, std::move(vault) };
}

namespace {

struct SignedIn {
    AccountRecord record;
    QString token;
    MasterKey master;
};

// Signs in on the server with the account's keys and reads its master key
// there: the record for this computer on that server. A server the account
// left tells where it went to a computer that holds the master key, else
// only that it left.
SignedIn signInOn(const ServerChoice& server, const AccountKeys& keys, const QString& deviceName,
    const MasterKey* master = nullptr)
{
    ServerClient client(server.url, std::nullopt);
    const ServerInfo info = client.info();
    QString token;
    try {
        token = client.signIn(keys, deviceName);
    } catch (const ServerError& error) {
        if (error.errorCase() != ServerError::Case::departed)
            throw;
        if (!master)
            throw AccountDepartedError::unread();
        throw AccountDepartedError::from(error, AccountRecord { keys.accountID(), server, {}, {}, {} }, *master);
    }
    const AccountInfo account = client.account();
    // A server that answers with another account's record must not hand
    // this computer a foreign master key.
    if (parseUuid(account.id) != keys.accountID())
        throw CryptoError(CryptoError::Case::authenticationFailed);
    MasterKey unwrapped = keys.unwrap(account.wrappedMasterKey);
    return SignedIn { AccountRecord { keys.accountID(), server, info.name, account.wrappedMasterKey,
                          QDateTime::currentDateTimeUtc() },
        token, std::move(unwrapped) };
}

} // namespace

std::shared_ptr<Vault> Accounts::signIn(const ServerChoice& server, const RecoveryKey& recoveryKey,
    const QString& deviceName, const std::optional<QString>& userToken)
{
    const AccountKeys keys(recoveryKey);
    const SignedIn signedIn = signInOn(server, keys, deviceName);
    const AccountRecord& record = signedIn.record;
    if (userToken)
        Keychain::set(userToken->toUtf8(), userItem(record.accountID));
    // A folder this account left here (a computer that followed it
    // elsewhere, a sign-out that could not remove it) stood on another
    // server, or on this one as it was: what is only in it goes there too,
    // and the rest comes anew. It is opened before the account file names
    // this server, so that no start opens it with the old cursor.
    auto vault = std::make_shared<Vault>(record, keys, signedIn.master, signedIn.token, Vault::defaultRoot());
    vault->rebase();
    store(record, recoveryKey, signedIn.token);
    return vault;
}

void Accounts::refreshSession(Vault& vault, const QString& deviceName)
{
    QString token;
    try {
        token = vault.client().signIn(vault.keys(), deviceName);
    } catch (const ServerError& error) {
        if (error.errorCase() == ServerError::Case::departed)
            throw AccountDepartedError::from(error, vault.record(), vault.master());
        throw;
    }
    Keychain::set(token.toUtf8(), sessionItem(vault.record().accountID));
}

Vault::SyncResult Accounts::sync(Vault& vault, const QString& deviceName)
{
    return sync(vault, deviceName, false);
}

Vault::SyncResult Accounts::sync(Vault& vault, const QString& deviceName, bool afterRunning)
{
    const auto once = [&] { return afterRunning ? vault.sendPending() : vault.sync(); };
    try {
        return once();
    } catch (const ServerError& error) {
        if (error.errorCase() != ServerError::Case::unauthorized)
            throw;
    }
    refreshSession(vault, deviceName);
    return once();
}

std::optional<Accounts::Kept> Accounts::signOut(Vault& vault, const QString& deviceName,
    const Vault::Unsent& agreed) noexcept
{
    std::exception_ptr notSent;
    try {
        (void)sync(vault, deviceName, true);
    } catch (...) {
        notSent = std::current_exception();
    }
    try {
        Kept kept { {}, notSent };
        if (!vault.close(agreed, &kept.unsent))
            return kept;
    } catch (const AccountMovedError&) {
        // The folder is the moved account's: nothing here to sign out.
        return std::nullopt;
    } catch (const std::exception&) {
        // Closed already by a sign-out that did not get to its end.
    }
    Employers::forget(vault);
    try {
        vault.client().signOut();
    } catch (const std::exception&) {
    }
    forget(vault.record().accountID);
    try {
        vault.wipeLocal();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<Accounts::Kept> Accounts::deleteAccount(Vault& vault, const Vault::Unsent& agreed)
{
    Kept kept;
    if (!vault.close(agreed, &kept.unsent))
        return kept;
    try {
        const AccountDeparture word { std::nullopt, QDateTime::currentDateTimeUtc() };
        vault.client().deleteAccount(vault.keys(), word.seal(vault.master(), vault.record().accountID));
    } catch (...) {
        vault.reopen();
        throw;
    }
    // Only once the account is gone: one that stays keeps its employers,
    // whose payslips go on coming.
    for (const CompanyLink& link : Employers::links(vault))
        Employers::leave(vault, link);
    forget(vault.record().accountID);
    try {
        vault.wipeLocal();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<RecoveryKey> Accounts::recoveryKey(const Vault& vault)
{
    return readRecoveryKey(vault.record().accountID);
}

std::optional<QString> Accounts::kestrovalenUserToken(const Vault& vault) noexcept
{
    try {
        const auto stored = Keychain::get(userItem(vault.record().accountID));
        if (!stored)
            return std::nullopt;
        return utf8Text(*stored);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::shared_ptr<Vault> Accounts::persist(const AccountRecord& record, const RecoveryKey& recoveryKey,
    const QString& token, const AccountKeys& keys, const MasterKey& master)
{
    store(record, recoveryKey, token);
    return std::make_shared<Vault>(record, keys, master, token, Vault::defaultRoot());
}

void Accounts::store(const AccountRecord& record, const RecoveryKey& recoveryKey, const QString& token)
{
    {
        const WipedBytes raw(recoveryKey.bytes());
        Keychain::set(raw.view(), recoveryKeyItem(record.accountID));
    }
    Keychain::set(token.toUtf8(), sessionItem(record.accountID));
    writeAccountFile(record);
}

void Accounts::writeAccountFile(const AccountRecord& record)
{
    const QString path = accountFilePath();
    PrivateFile::makeFolder(QFileInfo(path).absolutePath());
    PrivateFile::write(path, record.toJson());
    PrivateFile::restrict(path);
}

void Accounts::forget(const QUuid& accountID) noexcept
{
    try {
        Keychain::remove(userItem(accountID));
        Keychain::remove(recoveryKeyItem(accountID));
        Keychain::remove(sessionItem(accountID));
    } catch (const std::exception&) {
    }
    try {
        PrivateFile::remove(accountFilePath());
    } catch (const std::exception&) {
    }
}

// Moving to another server

namespace {

// Times a change carried from the old server goes again over the new
// server's item, changed meanwhile by a computer already there.
constexpr int mostCarryAttempts = 10;

// One item of the account on the new server, as far as the move knows it.
struct Placed {
    std::optional<Document> document; // absent while it has no readable description
    qint64 revision = 0;
    std::optional<QString> blobHash;
};
using PlacedItems = std::map<QUuid, Placed>;

// Every item the new server holds for the account: an earlier, interrupted
// move may have left some there.
PlacedItems listPlaced(const Vault& vault, ServerClient& client)
{
    PlacedItems placed;
    qint64 cursor = 0;
    for (;;) {
        const ChangeSet page = client.changes(cursor);
        const qint64 before = cursor;
        for (const RemoteItem& item : page.items) {
            const auto id = parseUuid(item.id);
            if (!id)
                continue;
            if (item.deleted) {
                placed.erase(*id);
                continue;
            }
            Placed& here = placed[*id];
            here.revision = item.revision;
            here.blobHash = item.blobHash;
            here.document.reset();
            if (item.meta) {
                try {
                    here.document = DocumentCoder::decode(vault.master().openMeta(*item.meta, *id));
                } catch (const std::exception&) {
                }
            }
        }
        if (!page.items.empty())
            cursor = std::max(cursor, page.items.back().revision);
        // A page that brings no progress would be asked for again for ever.
        if (!page.hasMore || cursor == before)
            break;
    }
    return placed;
}

// Makes the new server's item describe the document with this sealed file:
// nothing when it does already, only the description when it holds the
// file, else the file and then its description.
void place(const Vault& vault, ServerClient& client, PlacedItems& placed, const Document& document,
    const QByteArray& sealed)
{
    const auto there = placed.find(document.id);
    const bool described = there != placed.end() && there->second.document;
    if (described && *there->second.document == document)
        return;
    const QString blobHash = Sha256::hex(sealed);
    qint64 base = 0;
    if (described && there->second.blobHash == blobHash) {
        base = there->second.revision;
    } else {
        // A file that an interrupted move left without description is
        // another one by now when its hash differs: this one waits beside it
        // and goes in with the description based on its upload.
        const RemoteItem uploaded = client.uploadBlob(document.id, sealed);
        base = described || (uploaded.blobHash && *uploaded.blobHash != blobHash) ? uploaded.revision : 0;
    }
    const RemoteItem answer = client.putMeta(document.id, vault.sealedMeta(document), base);
    placed.insert_or_assign(document.id, Placed { document, answer.revision, answer.blobHash.value_or(blobHash) });
}

// Every deletion the old server holds, and those queued here, is made on the
// new one too: a copy of such a document that another computer made and
// never sent (under an id every computer derives alike) must meet it there.
void carryDeletions(const Vault& vault, ServerClient& from, ServerClient& to)
{
    std::set<QUuid> deleted;
    for (const Vault::Op& op : vault.snapshot().outbox) {
        if (op.kind == Vault::Op::Kind::remove)
            deleted.insert(op.id);
    }
    // An old server that cannot be asked (the reason to move, perhaps)
    // leaves the deletions known here.
    try {
        qint64 cursor = 0;
        for (;;) {
            const ChangeSet page = from.changes(cursor);
            const qint64 before = cursor;
            for (const RemoteItem& item : page.items) {
                if (const auto id = parseUuid(item.id); id && item.deleted)
                    deleted.insert(*id);
                cursor = std::max(cursor, item.revision);
            }
            if (!page.hasMore || cursor == before)
                break;
        }
    } catch (const ServerError&) {
    }
    for (const QUuid& id : deleted) {
        try {
            to.deleteItem(id);
        } catch (const ServerError& error) {
            if (error.errorCase() != ServerError::Case::gone)
                throw;
        }
    }
}

// The description a change of another computer, sent to the old server, gives
// the item the new server holds: merged with what changed there since the
// move, over the description it was made on (none: a document that came to
// the new server from the computer that made it, which keeps what it sent).
// Conflicts go again over the fresh item.
void carryChange(const Vault& moved, ServerClient& from, ServerClient& to, const QUuid& id, const RemoteItem& sent,
    const Document& theirs, const Vault::Entry* handed)
{
    // The file the old server held when the account was handed over.
    const std::optional<QString> handedFile = handed ? handed->fileBase ? handed->fileBase : handed->blobHash : std::nullopt;
    for (int attempt = 1;; ++attempt) {
        try {
            std::optional<RemoteItem> there;
            try {
                there = to.item(id);
            } catch (const ServerError& error) {
                if (error.errorCase() != ServerError::Case::notFound)
                    throw;
            }
            if (there && there->deleted)
                return; // deleted on the new server since: that stays
            if (!there || !there->meta) {
                PlacedItems placed;
                if (there)
                    placed.emplace(id, Placed { std::nullopt, there->revision, there->blobHash });
                place(moved, to, placed, theirs, from.downloadBlob(id, sent.blobHash));
                return;
            }
            const Document current = DocumentCoder::decode(moved.master().openMeta(*there->meta, id));
            if (!handed || current.id != id)
                return;
            const Document base = handed->dirty && handed->base ? *handed->base : handed->doc;
            Document merged = mergedDescription(base, current, theirs, moved.serverTime());
            // A file replaced there goes over, unless it was replaced on the
            // new server as well.
            if (sent.blobHash != handedFile && there->blobHash == handed->blobHash) {
                const RemoteItem uploaded = to.uploadBlob(id, from.downloadBlob(id, sent.blobHash));
                (void)to.putMeta(id, moved.sealedMeta(withFileOf(merged, theirs)), uploaded.revision);
                return;
            }
            if (!(merged == current))
                (void)to.putMeta(id, moved.sealedMeta(merged), there->revision);
            return;
        } catch (const ServerError& error) {
            if (error.errorCase() == ServerError::Case::gone)
                return;
            if (error.errorCase() != ServerError::Case::conflict || attempt == mostCarryAttempts)
                throw;
        }
    }
}

// What the account's other computers sent to the old server after this
// computer's last pull there (since) and before its word turned them away
// reaches the new server: each deletion, and each change over the vault as
// it was handed over, with its file where it is new or replaced. Returns how
// many came.
qint64 carryLastChanges(const Vault& moved, ServerClient& from, ServerClient& to, qint64 since,
    const std::map<QUuid, Vault::Entry>& handed)
{
    std::map<QUuid, RemoteItem> arrived;
    for (qint64 cursor = since;;) {
        const ChangeSet page = from.changes(cursor, true);
        const qint64 before = cursor;
        for (const RemoteItem& item : page.items) {
            if (const auto id = parseUuid(item.id))
                arrived.insert_or_assign(*id, item);
            cursor = std::max(cursor, item.revision);
        }
        if (!page.hasMore || cursor == before)
            break;
    }
    for (const auto& [id, item] : arrived) {
        if (item.deleted) {
            try {
                to.deleteItem(id);
            } catch (const ServerError& error) {
                if (error.errorCase() != ServerError::Case::gone)
                    throw;
            }
            continue;
        }
        if (!item.meta)
            continue; // a file that its description never followed
        Document theirs;
        try {
            theirs = DocumentCoder::decode(moved.master().openMeta(*item.meta, id));
        } catch (const std::exception&) {
            continue; // not the account's, as every computer of it would find
        }
        if (theirs.id != id)
            continue;
        const auto found = handed.find(id);
        carryChange(moved, from, to, id, item, theirs, found != handed.end() ? &found->second : nullptr);
    }
    return qint64(arrived.size());
}

// Deletes what the new server holds of documents the vault no longer has.
void removeStray(ServerClient& client, PlacedItems& placed, const std::map<QUuid, Vault::Entry>& entries)
{
    for (auto it = placed.begin(); it != placed.end();) {
        if (entries.contains(it->first)) {
            ++it;
            continue;
        }
        try {
            client.deleteItem(it->first);
        } catch (const ServerError& error) {
            if (error.errorCase() != ServerError::Case::notFound && error.errorCase() != ServerError::Case::gone)
                throw;
        }
        it = placed.erase(it);
    }
}

} // namespace

Accounts::Moved Accounts::move(Vault& vault, const ServerChoice& target, const std::optional<QString>& invite,
    bool deleteOld, const QString& deviceName, const std::function<void(MoveProgress)>& progress)
{
    const auto recovery = recoveryKey(vault);
    if (!recovery)
        throw ServerError(ServerError::Case::unauthorized);
    const Copied copied = copy(vault, target, invite, deviceName, progress);
    const MasterKey master = vault.keys().unwrap(copied.record.wrappedMasterKey);
    // What the account's other computers sent to the old server while the
    // documents were copied comes along too: until the old server holds the
    // word of the move below, they still send there. An old server out of
    // reach sends nothing; a fault here, on this computer, ends the move
    // before anything is switched.
    try {
        (void)vault.sync();
    } catch (const ServerError&) {
    } catch (const TransferError&) {
    } catch (const AccountDepartedError&) {
    }
    const QUuid id = vault.record().accountID;
    // Where the old server's changes stop being in the vault handed over.
    const qint64 lastPulled = vault.snapshot().cursor;
    std::map<QUuid, Vault::Entry> handed;
    std::shared_ptr<Vault> moved;
    // The documents may have changed while they were copied (the application
    // stays open): with every change held off, the new server is made to hold
    // the vault exactly as it is, and the account switches over.
    vault.handOver([&](const std::map<QUuid, Vault::Entry>& entries, const Vault::SealedFile& sealedFile) {
        handed = entries;
        ServerClient client(target.url, copied.token);
        PlacedItems placed = listPlaced(vault, client);
        for (const auto& [documentID, entry] : entries) {
            const auto there = placed.find(documentID);
            if (there != placed.end() && there->second.document && *there->second.document == entry.doc)
                continue;
            place(vault, client, placed, entry.doc, sealedFile(documentID));
        }
        removeStray(client, placed, entries);

        // Until it is reset, the local state is the old server's: opened on
        // the new one, its cursor would pass over changes that others make
        // there. So a failure before the reset switches the account back.
        const auto oldSession = Keychain::get(sessionItem(id));
        try {
            moved = persist(copied.record, *recovery, copied.token, vault.keys(), master);
            moved->resetSyncState();
        } catch (...) {
            moved.reset();
            try {
                if (oldSession)
                    Keychain::set(*oldSession, sessionItem(id));
                // Only this move's own record goes back, not one written since.
                if (savedRecord() == copied.record)
                    writeAccountFile(vault.record());
            } catch (const std::exception&) {
            }
            throw;
        }
    });
    (void)moved->sync();

    Moved result { std::move(moved), nullptr, nullptr };
    // The account's other computers still sync with the old server: what it
    // keeps of the account tells them where it went. Once it is there they
    // send nothing more, and what they sent since the last pull of it goes
    // over.
    const AccountDeparture word { target, QDateTime::currentDateTimeUtc() };
    const QString sealed = word.seal(master, id);
    std::exception_ptr departError;
    try {
        vault.client().depart(vault.keys(), sealed);
    } catch (...) {
        departError = std::current_exception();
    }
    std::exception_ptr carryError;
    if (!departError) {
        qint64 carried = 0;
        try {
            ServerClient client(target.url, copied.token);
            carried = carryLastChanges(*result.vault, vault.client(), client, lastPulled, handed);
        } catch (...) {
            carryError = std::current_exception();
        }
        // The move is complete: what did not come in now comes with the next sync.
        try {
            if (carried > 0)
                (void)result.vault->sync();
        } catch (const std::exception&) {
        }
    }
    if (deleteOld) {
        // Not while the old server holds work that did not come over.
        result.deleteError = carryError;
        if (!carryError) {
            try {
                vault.client().deleteAccount(vault.keys(), sealed);
            } catch (...) {
                result.deleteError = std::current_exception();
            }
        }
    } else {
        result.departError = departError;
        try {
            vault.client().signOut();
        } catch (const std::exception&) {
        }
    }
    return result;
}

std::shared_ptr<Vault> Accounts::follow(Vault& vault, const ServerChoice& target, const QString& deviceName)
{
    const auto recovery = recoveryKey(vault);
    if (!recovery)
        throw ServerError(ServerError::Case::unauthorized);
    SignedIn signedIn = signInOn(target, vault.keys(), deviceName, &vault.master());
    // The account is the same, as after a move.
    signedIn.record.createdAt = vault.record().createdAt;
    // What the new server does not hold goes there from here (Vault::rebase),
    // its file too: one not held here is fetched while the old server still
    // gives it.
    std::optional<PlacedItems> there;
    try {
        ServerClient client(target.url, signedIn.token);
        there = listPlaced(vault, client);
    } catch (const std::exception&) {
    }
    std::shared_ptr<Vault> followed;
    vault.handOver([&](const std::map<QUuid, Vault::Entry>& entries, const Vault::SealedFile& sealedFile) {
        for (const auto& [documentID, entry] : entries) {
            const auto placed = there ? there->find(documentID) : PlacedItems::iterator();
            if (!there || entry.revision == 0 || (placed != there->end() && placed->second.document)
                || QFile::exists(vault.blobPath(documentID)))
                continue;
            try {
                PrivateFile::write(vault.blobPath(documentID), sealedFile(documentID));
            } catch (const std::exception&) {
            }
        }
        followed = std::make_shared<Vault>(signedIn.record, vault.keys(), signedIn.master, signedIn.token,
            Vault::defaultRoot());
        followed->rebase();
        store(signedIn.record, *recovery, signedIn.token);
    });
    try {
        (void)followed->sync();
    } catch (const std::exception&) {
    }
    return followed;
}

Accounts::Copied Accounts::copy(Vault& vault, const ServerChoice& target, const std::optional<QString>& invite,
    const QString& deviceName, const std::function<void(MoveProgress)>& progress)
{
    if (vault.record().server.origin() == target.origin())
        throw ServerError::http(400, QStringLiteral("Das ist schon dein Server."));

    ServerClient client(target.url, std::nullopt);
    const ServerInfo info = client.info();
    try {
        (void)vault.sync();
    } catch (const std::exception&) {
    }
    bool there = false;
    try {
        client.registerAccount(vault.keys(), vault.record().wrappedMasterKey, nonEmpty(invite));
    } catch (const ServerError& error) {
        // Registered by an earlier, interrupted move, or kept there by a
        // move away from it.
        if (error.errorCase() != ServerError::Case::conflict)
            throw;
        there = true;
    }
    const QString token = client.signIn(vault.keys(), deviceName);
    // The word such a move left there no longer holds.
    if (there)
        client.depart(vault.keys(), std::nullopt);

    carryDeletions(vault, vault.client(), client);
    PlacedItems placed = listPlaced(vault, client);
    // Copies one document as it is now, read together with its file: it may
    // have changed since the list was taken, or since an earlier move copied
    // it, and one removed meanwhile is passed over.
    const auto copyOne = [&](const QUuid& documentID) {
        Document document;
        QByteArray sealed;
        try {
            sealed = vault.encryptedFile(documentID, &document);
        } catch (const ServerError& error) {
            if (error.errorCase() == ServerError::Case::notFound && !vault.holds(documentID))
                return;
            throw;
        }
        place(vault, client, placed, document, sealed);
    };

    const QList<Document> documents = vault.documentsToMove();
    const qint64 total = documents.size();
    for (qint64 index = 0; index < total; ++index) {
        if (progress)
            progress(MoveProgress { index, total });
        copyOne(documents[index].id);
    }
    // What changed while the copy ran is copied again, a few rounds at most;
    // the rest is left to the switch-over, which holds changes off.
    for (int round = 0; round < 3; ++round) {
        const Vault::LocalState state = vault.snapshot();
        bool changed = false;
        for (const auto& [documentID, entry] : state.entries) {
            const auto there = placed.find(documentID);
            if (there != placed.end() && there->second.document && *there->second.document == entry.doc)
                continue;
            changed = true;
            copyOne(documentID);
        }
        if (std::any_of(placed.begin(), placed.end(), [&](const auto& item) { return !state.entries.contains(item.first); })) {
            changed = true;
            removeStray(client, placed, state.entries);
        }
        if (!changed)
            break;
    }
    if (progress)
        progress(MoveProgress { total, total });

    AccountRecord record = vault.record();
    record.server = target;
    record.serverName = info.name;
    return Copied { record, token };
}

} // namespace kestrovalen
