#include "kit/storage/Accounts.h"
#include "kit/crypto/WipedBytes.h"

#include "kit/core/Url.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Keychain.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/Sha256.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/model/DocumentCoder.h"
#include "kit/network/AccountInfo.h"
#include "kit/network/ChangeSet.h"
#include "kit/network/RemoteItem.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"
#include "kit/network/ServerInfo.h"
#include "kit/storage/Employers.h"
#include "kit/storage/PrivateFile.h"
#include "kit/storage/Vault.h"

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

std::shared_ptr<Vault> Accounts::signIn(const ServerChoice& server, const RecoveryKey& recoveryKey,
    const QString& deviceName, const std::optional<QString>& userToken)
{
    ServerClient client(server.url, std::nullopt);
    const ServerInfo info = client.info();
    const AccountKeys keys(recoveryKey);
    const QString token = client.signIn(keys, deviceName);
    const AccountInfo account = client.account();
    // A server that answers with another account's record must not hand
    // this computer a foreign master key.
    if (parseUuid(account.id) != keys.accountID())
        throw CryptoError(CryptoError::Case::authenticationFailed);
    const MasterKey master = keys.unwrap(account.wrappedMasterKey);

    const AccountRecord record { keys.accountID(), server, info.name, account.wrappedMasterKey,
        QDateTime::currentDateTimeUtc() };
    if (userToken)
        Keychain::set(userToken->toUtf8(), userItem(record.accountID));
    return persist(record, recoveryKey, token, keys, master);
}

void Accounts::refreshSession(Vault& vault, const QString& deviceName)
{
    const QString token = vault.client().signIn(vault.keys(), deviceName);
    Keychain::set(token.toUtf8(), sessionItem(vault.record().accountID));
}

void Accounts::signOut(Vault& vault) noexcept
{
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
}

void Accounts::deleteAccount(Vault& vault)
{
    for (const CompanyLink& link : Employers::links(vault))
        Employers::leave(vault, link);
    vault.client().deleteAccount(vault.keys());
    forget(vault.record().accountID);
    try {
        vault.wipeLocal();
    } catch (const std::exception&) {
    }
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
    {
        const WipedBytes raw(recoveryKey.bytes());
        Keychain::set(raw.view(), recoveryKeyItem(record.accountID));
    }
    Keychain::set(token.toUtf8(), sessionItem(record.accountID));
    writeAccountFile(record);
    return std::make_shared<Vault>(record, keys, master, token, Vault::defaultRoot());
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
    const QUuid id = vault.record().accountID;
    std::shared_ptr<Vault> moved;
    // The documents may have changed while they were copied (the application
    // stays open): with every change held off, the new server is made to hold
    // the vault exactly as it is, and the account switches over.
    vault.handOver([&](const std::map<QUuid, Vault::Entry>& entries, const Vault::SealedFile& sealedFile) {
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

    Moved result { std::move(moved), nullptr };
    if (deleteOld) {
        try {
            vault.client().deleteAccount(vault.keys());
        } catch (...) {
            result.deleteError = std::current_exception();
        }
    } else {
        try {
            vault.client().signOut();
        } catch (const std::exception&) {
        }
    }
    return result;
}

Accounts::Copied Accounts::copy(Vault& vault, const ServerChoice& target, const std::optional<QString>& invite,
    const QString& deviceName, const std::function<void(MoveProgress)>& progress)
{
    const auto origin = [](const QUrl& url) {
        const auto parsed = Url::parse(url.toString());
        return parsed ? parsed->kestrovalenOrigin() : url.toString();
    };
    if (origin(vault.record().server.url) == origin(target.url))
        throw ServerError::http(400, QStringLiteral("Das ist schon dein Server."));

    ServerClient client(target.url, std::nullopt);
    const ServerInfo info = client.info();
    try {
        (void)vault.sync();
    } catch (const std::exception&) {
    }
    try {
        client.registerAccount(vault.keys(), vault.record().wrappedMasterKey, nonEmpty(invite));
    } catch (const ServerError& error) {
        // Registered by an earlier, interrupted move.
        if (error.errorCase() != ServerError::Case::conflict)
            throw;
    }
    const QString token = client.signIn(vault.keys(), deviceName);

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
