#include "kit/storage/Accounts.h"
#include "kit/crypto/WipedBytes.h"

#include "kit/core/Url.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Keychain.h"
#include "kit/crypto/MasterKey.h"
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

Accounts::Moved Accounts::move(Vault& vault, const ServerChoice& target, const std::optional<QString>& invite,
    bool deleteOld, const QString& deviceName, const std::function<void(MoveProgress)>& progress)
{
    const auto recovery = recoveryKey(vault);
    if (!recovery)
        throw ServerError(ServerError::Case::unauthorized);
    const Copied copied = copy(vault, target, invite, deviceName, progress);
    const MasterKey master = vault.keys().unwrap(copied.record.wrappedMasterKey);
    // Until it is reset, the local state is the old server's: opened on the
    // new one, its cursor would pass over changes that others make there.
    // So a failure before the reset switches the account back.
    const QUuid id = vault.record().accountID;
    const auto oldSession = Keychain::get(sessionItem(id));
    std::shared_ptr<Vault> moved;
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

namespace {

// Whether the item on the server describes the document as it is here.
bool sameDocument(const Vault& vault, const RemoteItem& item, const Document& document)
{
    try {
        return DocumentCoder::decode(vault.master().openMeta(*item.meta, document.id)) == document;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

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

    // What an earlier, interrupted move left there, by id.
    std::map<QString, RemoteItem> present;
    qint64 cursor = 0;
    for (;;) {
        const ChangeSet page = client.changes(cursor);
        const qint64 before = cursor;
        for (const RemoteItem& item : page.items) {
            if (item.meta && !item.deleted)
                present.insert_or_assign(item.id.toLower(), item);
            else
                present.erase(item.id.toLower());
        }
        if (!page.items.empty())
            cursor = std::max(cursor, page.items.back().revision);
        // A page that brings no progress would be asked for again for ever.
        if (!page.hasMore || cursor == before)
            break;
    }

    const QList<Document> documents = vault.documentsToMove();
    const qint64 total = documents.size();
    for (qint64 index = 0; index < total; ++index) {
        if (progress)
            progress(MoveProgress { index, total });
        // The document as it is now, read together with its file: it may have
        // changed since the list was taken, or since an earlier move copied it.
        Document document = documents[index];
        const QByteArray sealed = vault.encryptedFile(document.id, &document);
        const auto there = present.find(lowerUuid(document.id));
        if (there != present.end() && sameDocument(vault, there->second, document))
            continue;
        const RemoteItem uploaded = client.uploadBlob(document.id, sealed);
        const QString meta = vault.sealedMeta(document);
        (void)client.putMeta(document.id, meta, there != present.end() ? uploaded.revision : 0);
    }
    if (progress)
        progress(MoveProgress { total, total });

    AccountRecord record = vault.record();
    record.server = target;
    record.serverName = info.name;
    return Copied { record, token };
}

} // namespace kestrovalen
