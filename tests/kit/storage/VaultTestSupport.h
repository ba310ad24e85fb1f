/*
 * Builds the accounts, vaults and documents that storage tests work on. A TestAccount holds one
 * set of keys and derives both the account record and opened vaults from it, so vaults opened from
 * one account share its keys and master key. registerOn sends those same keys to a server, and the
 * session tokens it yields can be passed to open. The remaining helpers make documents with UTC
 * times, wait for a later timestamp and read a file's mode.
 */
#pragma once

#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/model/Document.h"
#include "kit/storage/AccountRecord.h"
#include "kit/network/ServerClient.h"
#include "kit/storage/Vault.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>

#include <functional>
#include <memory>
#include <sys/stat.h>

namespace kestrovalen::test {

// One account's keys, as creating it would make them.
struct TestAccount {
    RecoveryKey recoveryKey;
    // Built from recoveryKey, so it must stay declared below it: members are initialised in
    // declaration order.
    AccountKeys keys { recoveryKey };
    MasterKey master;

    AccountRecord record(const QUrl& server = QUrl(QStringLiteral("http://127.0.0.1:9"))) const
    {
        // The creation time is fixed and has a millisecond part (.123), so a copy cut to whole
        // seconds would not compare equal.
        return AccountRecord { keys.accountID(), ServerChoice { server, false }, QStringLiteral("Testserver"),
            keys.wrap(master), QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC) };
    }

    std::unique_ptr<Vault> open(const QString& root, const QUrl& server = QUrl(QStringLiteral("http://127.0.0.1:9")),
        const std::optional<QString>& token = std::nullopt) const
    {
        return std::make_unique<Vault>(record(server), keys, master, token, root);
    }
};

// Registers the account on a real server; each call to the returned
// function signs in another device and gives its session token.
inline std::function<QString()> registerOn(const TestAccount& account, const QUrl& server)
{
    ServerClient client(server);
    client.registerAccount(account.keys, account.keys.wrap(account.master), std::nullopt);
    // The account is captured by reference and must outlive the returned function; the server URL
    // is copied.
    return [&account, server] {
        ServerClient device(server);
        return device.signIn(account.keys, QStringLiteral("Testgerät"));
    };
}

inline QDateTime utc(int year, int month, int day, int hour = 12, int minute = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC);
}

inline Document makeDocument(const QString& title, const QDateTime& createdAt = utc(2024, 3, 5),
    const std::optional<QDateTime>& date = std::nullopt)
{
    Document document;
    // A fresh id each time keeps documents with equal titles distinct.
    document.id = QUuid::createUuid();
    document.kind = DocumentKind::payslip;
    document.title = title;
    document.date = date;
    document.text = QStringLiteral("Erkannter Text von ") + title;
    document.fields.insert(QStringLiteral("net"), Field { FieldValue::money(245678), FieldSource::extracted, std::nullopt });
    document.createdAt = createdAt;
    document.modifiedAt = createdAt;
    return document;
}

// So that a change made next is later than the one made before.
inline void afterTheClockMoves()
{
    const QDateTime before = QDateTime::currentDateTimeUtc();
    // Spins until the millisecond clock ticks: entered at .123, it returns at .124 or later.
    while (QDateTime::currentDateTimeUtc() <= before) {
    }
}

inline mode_t fileMode(const QString& path)
{
    struct stat info {};
    // A failed stat also gives 0, the same result as a file with no mode bits set.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // Drops the file type bits, so a regular file's 0100600 becomes 0600.
    return info.st_mode & 07777;
}

} // namespace kestrovalen::test
