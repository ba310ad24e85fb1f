#include "kit/storage/Employers.h"
#include "kit/storage/Employers_p.h"

#include "kit/core/UuidText.h"
#include "kit/crypto/Hkdf.h"
#include "kit/crypto/Keychain.h"
#include "kit/crypto/KeychainError.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/network/ServerChoice.h"
#include "kit/network/ServerClient.h"
#include "kit/network/RemoteItem.h"
#include "kit/network/ServerError.h"
#include "kit/storage/FileError.h"
#include "kit/storage/PrivateFile.h"
#include "kit/storage/Vault.h"

#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QTemporaryFile>

#include <cerrno>
#include <memory>
#include <mutex>

namespace kestrovalen::Employers {

std::function<void()> detail::beforeLocking;
std::function<void()> detail::afterReading;
std::function<void(const QString&)> detail::beforeFiling;

namespace {

QString settingsKey(const Vault& vault)
{
    return QStringLiteral("kestrovalen.companies.") + lowerUuid(vault.record().accountID);
}

QString tokenAccount(const QString& linkID)
{
    return QStringLiteral("kestrovalen-inbox:") + linkID;
}

QStringView trimmedSlashes(QStringView text)
{
    while (text.startsWith(u'/'))
        text = text.sliced(1);
    while (text.endsWith(u'/'))
        text.chop(1);
    return text;
}

// The client for one operation: the vault's own, with its session, only for
// the account's own server; any other server gets a fresh client without
// credentials, and only once its address passes the rules of a typed server,
// since the inbox token and key would otherwise travel to any host in clear.
class ChosenClient {
public:
    ChosenClient(Vault& vault, const Url& server)
    {
        const std::optional<Url> own = Url::parse(vault.record().server.url.toString());
        if (own && same(server, *own)) {
            m_client = &vault.client();
            return;
        }
        const QString text = server.toString();
        (void)ServerChoice::parse(text);
        if (server.scheme.isEmpty())
            throw ServerError(ServerError::Case::invalidURL);
        m_own = std::make_unique<ServerClient>(server.toQUrl());
        m_client = m_own.get();
    }

    ServerClient* operator->() const { return m_client; }

private:
    std::unique_ptr<ServerClient> m_own;
    ServerClient* m_client = nullptr;
};

// The list's changes read, change and write it whole, from whichever thread
// joins, files the inbox or leaves: one at a time, so that none writes back
// a list read before another's change.
std::mutex listMutex;

// The value as the settings file holds it, read past the settings' cache,
// which shows what was written as stored whether it was or not.
QVariant storedValue(const std::optional<QByteArray>& file, const QString& key)
{
    if (!file)
        return {};
    QTemporaryFile copy;
    if (!copy.open() || copy.write(*file) != file->size() || !copy.flush())
        throw FileError(copy.fileName(), EIO);
    return QSettings(copy.fileName(), QSettings::IniFormat).value(key);
}

std::vector<CompanyLink> linksIn(const QVariant& stored)
{
    if (!stored.isValid())
        return {};
    return CompanyLink::decode(stored.toByteArray()).value_or(std::vector<CompanyLink> {});
}

std::vector<CompanyLink> readLinks(const Vault& vault)
{
    QVariant stored;
    try {
        stored = storedValue(PrivateFile::read(settings()->fileName()), settingsKey(vault));
    } catch (const FileError&) {
        return {};
    }
    return linksIn(stored);
}

// Sets one key, or removes it, in the file as it is on disk at that moment,
// to what valueFor makes of the key's value there; nothing is written when
// it gives that value unchanged. Under the lock that every QSettings takes
// to write the file (in any process), the file is read, changed in a copy,
// checked and put in place whole: another writer's change is never written
// over, not even one to this key, and a failure leaves the file as it was,
// with nothing to put back.
void writeValue(const QString& key, const std::function<std::optional<QByteArray>(const QVariant& held)>& valueFor)
{
    const QString path = settings()->fileName();
    PrivateFile::makeFolder(QFileInfo(path).absolutePath());
    if (detail::beforeLocking)
        detail::beforeLocking();
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.lock())
        throw FileError(path + QStringLiteral(".lock"), lock.error() == QLockFile::PermissionError ? EACCES : EIO);
    const std::optional<QByteArray> current = PrivateFile::read(path);
    if (detail::afterReading)
        detail::afterReading();
    const QVariant before = storedValue(current, key);
    const std::optional<QByteArray> value = valueFor(before);
    if (value ? before == QVariant(*value) : !before.isValid())
        return;

    QTemporaryFile copy;
    if (!copy.open() || (current && copy.write(*current) != current->size()) || !copy.flush())
        throw FileError(copy.fileName(), EIO);
    {
        QSettings changed(copy.fileName(), QSettings::IniFormat);
        if (value)
            changed.setValue(key, *value);
        else
            changed.remove(key);
        changed.sync();
        if (changed.status() != QSettings::NoError)
            throw FileError(path, EIO);
    }
    // QSettings misses a write that fails as it closes its new file and
    // reports success over a cut-short file: the copy is read back.
    const std::optional<QByteArray> bytes = PrivateFile::read(copy.fileName());
    const QVariant held = storedValue(bytes, key);
    if (!bytes || (value ? held != QVariant(*value) : held.isValid()))
        throw FileError(path, EIO);
    PrivateFile::write(path, *bytes);
}

void writeLinks(const std::vector<CompanyLink>& list, const Vault& vault)
{
    writeValue(settingsKey(vault), [&](const QVariant&) { return CompanyLink::encode(list); });
}

// Changes the list as the file holds it under its lock, so that a list that
// another process changed after this one read it is never written back.
void changeLinks(const Vault& vault, const std::function<void(std::vector<CompanyLink>& list)>& change)
{
    writeValue(settingsKey(vault), [&](const QVariant& held) {
        std::vector<CompanyLink> list = linksIn(held);
        change(list);
        return CompanyLink::encode(list);
    });
}

// What the account's server holds under the id: nothing when it never did.
std::optional<RemoteItem> serverItem(Vault& vault, const QUuid& id)
{
    try {
        return vault.client().item(id);
    } catch (const ServerError& error) {
        if (error.errorCase() == ServerError::Case::notFound)
            return std::nullopt;
        throw;
    }
}

// Whether the item's document needs filing no more: held here, its deletion
// waiting to be sent, or on the server, described by another computer or
// deleted. A deleted id stays deleted there, so the same item filed again
// would only come back under the next id.
bool settled(Vault& vault, const QUuid& id)
{
    if (vault.holds(id) || vault.deleting(id))
        return true;
    const std::optional<RemoteItem> held = serverItem(vault, id);
    // A file without description is a filing on its way, perhaps never to
    // end: filed here too, the two become one document.
    return held && (held->deleted || held->meta);
}

} // namespace

std::unique_ptr<QSettings> settings()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Kestrovalen"),
        QStringLiteral("Kestrovalen"));
}

std::vector<CompanyLink> links(const Vault& vault)
{
    std::lock_guard lock(listMutex);
    return readLinks(vault);
}

void save(const std::vector<CompanyLink>& list, const Vault& vault)
{
    std::lock_guard lock(listMutex);
    writeLinks(list, vault);
}

std::optional<QString> token(const CompanyLink& link)
{
    try {
        const auto data = Keychain::get(tokenAccount(link.id));
        if (!data)
            return std::nullopt;
        const QString text = QString::fromUtf8(*data);
        if (text.toUtf8() != *data)
            return std::nullopt;
        return text;
    } catch (const KeychainError&) {
        return std::nullopt;
    }
}

bool same(const Url& a, const Url& b)
{
    return trimmedSlashes(a.toString()) == trimmedSlashes(b.toString());
}

CompanyInvitation invitation(Vault& vault, const Url& server, const QString& invitationToken)
{
    return ChosenClient(vault, server)->invitation(invitationToken);
}

CompanyLink join(Vault& vault, const Url& server, const QString& invitationToken, const RecoveryKey& recoveryKey)
{
    const ChosenClient client(vault, server);
    const InboxKeys keys(recoveryKey);
    const JoinedCompany joined = client->joinCompany(invitationToken, keys.publicKey());
    if (!joined.inboxToken)
        throw ServerError::http(500, QStringLiteral("Der Server hat kein Postfach-Token geschickt."));
    Keychain::set(joined.inboxToken->toUtf8(), tokenAccount(joined.id));

    CompanyLink link { joined.id, joined.company, server, std::nullopt };
    std::lock_guard lock(listMutex);
    changeLinks(vault, [&](std::vector<CompanyLink>& list) {
        std::erase_if(list, [&](const CompanyLink& other) { return other.id == joined.id; });
        list.insert(list.begin(), link);
    });
    return link;
}

void pin(const std::optional<QString>& key, const CompanyLink& link, const Vault& vault)
{
    std::lock_guard lock(listMutex);
    changeLinks(vault, [&](std::vector<CompanyLink>& list) {
        for (CompanyLink& stored : list) {
            if (stored.id == link.id)
                stored.signingKey = key;
        }
    });
}

qint64 fileInbox(Vault& vault, const RecoveryKey& recoveryKey, const FileHandler& file, const ItemFailed& failed)
{
    const InboxKeys keys(recoveryKey);
    qint64 count = 0;
    for (const CompanyLink& link : links(vault)) {
        const std::optional<QString> inboxToken = token(link);
        if (!inboxToken)
            continue;
        std::optional<ChosenClient> client;
        std::vector<InboxItem> items;
        try {
            client.emplace(vault, link.server);
            items = (*client)->inbox(*inboxToken);
        } catch (const std::exception&) {
            // An inbox that cannot be listed now is tried again next time.
            continue;
        }
        const auto done = [&](const InboxItem& item) {
            try {
                (*client)->inboxDone(item.id, *inboxToken);
            } catch (const std::exception&) {
                // The next run finds it settled and only deletes it.
            }
        };
        for (const InboxItem& item : items) {
            const QUuid filedAs = documentID(vault, link, item.id);
            std::optional<InboxKeys::Message> opened;
            try {
                if (settled(vault, filedAs)) {
                    done(item);
                    continue;
                }
                opened = keys.open((*client)->inboxFile(item.id, *inboxToken));
            } catch (const ServerError& error) {
                // A server went away: the rest of this inbox waits for the next run.
                if (error.errorCase() == ServerError::Case::offline)
                    break;
                if (failed)
                    failed(link, item.id, std::current_exception());
                continue;
            } catch (const std::exception&) {
                // One bad item must not hold back those behind it; it stays for the next run.
                if (failed)
                    failed(link, item.id, std::current_exception());
                continue;
            }
            if (detail::beforeFiling)
                detail::beforeFiling(item.id);
            // Fetching took a while: held or deleted here meanwhile, it is settled.
            if (vault.holds(filedAs) || vault.deleting(filedAs)) {
                done(item);
                continue;
            }
            try {
                file(opened->header, opened->file, link, filedAs);
            } catch (const ItemKept&) {
                continue;
            }
            // Deleted on another computer while it was being filed here: the
            // copy filed here is that deleted document, not one to keep. One
            // deleted here just before is not filed at all.
            bool filed = !vault.deleting(filedAs);
            try {
                const std::optional<RemoteItem> now = serverItem(vault, filedAs);
                if (now && now->deleted && vault.holds(filedAs)) {
                    vault.remove(filedAs);
                    filed = false;
                }
            } catch (const std::exception&) {
                // Unchecked, the copy stays filed, as before any such check.
            }
            if (filed)
                ++count;
            done(item);
        }
    }
    return count;
}

QUuid documentID(const Vault& vault, const CompanyLink& link, const QString& itemID)
{
    const QByteArray info = QByteArray(labels::inboxDocument) + '|' + link.id.toUtf8() + '|' + itemID.toUtf8();
    QByteArray bytes = Hkdf::sha256(vault.master().raw().view(), labels::protocol, info, 16);
    bytes[6] = char((quint8(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = char((quint8(bytes[8]) & 0x3F) | 0x80);
    return QUuid::fromRfc4122(bytes);
}

void leave(Vault& vault, const CompanyLink& link)
{
    if (const std::optional<QString> inboxToken = token(link)) {
        try {
            ChosenClient(vault, link.server)->leaveCompany(link.id, *inboxToken);
        } catch (const std::exception&) {
            // The device forgets the link even when the employer cannot be told.
        }
    }
    Keychain::remove(tokenAccount(link.id));
    std::lock_guard lock(listMutex);
    try {
        changeLinks(vault, [&](std::vector<CompanyLink>& list) {
            std::erase_if(list, [&](const CompanyLink& stored) { return stored.id == link.id; });
        });
    } catch (const FileError&) {
        // Leaving does not fail; the link that stays listed shows it.
    }
}

void forget(const Vault& vault)
{
    std::lock_guard lock(listMutex);
    for (const CompanyLink& link : readLinks(vault))
        Keychain::remove(tokenAccount(link.id));
    try {
        writeValue(settingsKey(vault), [](const QVariant&) { return std::optional<QByteArray>(); });
    } catch (const FileError&) {
        // Forgetting does not fail; the links that stay have no tokens left.
    }
}

} // namespace kestrovalen::Employers
