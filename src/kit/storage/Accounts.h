#pragma once

#include "kit/crypto/RecoveryKey.h"
#include "kit/network/ServerChoice.h"
#include "kit/storage/AccountRecord.h"
#include "kit/storage/Vault.h"

#include <QString>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kestrovalen {

class AccountKeys;
class MasterKey;

// The account life cycle of this computer: the account file, the account's
// keychain items and the vault they open. Holds no state; callers run one
// life-cycle operation at a time. Every operation blocks and may be called
// from any thread but the GUI thread.
class Accounts {
public:
    struct Created {
        RecoveryKey recoveryKey; // shown once, then only read back from the keychain
        std::shared_ptr<Vault> vault;
    };

    struct MoveProgress {
        qint64 done = 0; // documents handled before the one now being copied
        qint64 total = 0;
        friend bool operator==(const MoveProgress&, const MoveProgress&) = default;
    };

    struct Moved {
        std::shared_ptr<Vault> vault; // the account on its new server
        // The failure of deleting the account on the old server, when asked.
        std::exception_ptr deleteError;
        // The failure of leaving word of the move on the old server, when it
        // was kept: its other computers then learn of it only from the user.
        std::exception_ptr departError;
    };

    // What exists only on this computer, which a sign-out or deletion would
    // take along and the caller did not agree to lose: the step did nothing.
    struct Kept {
        Vault::Unsent unsent;
        // Why it was not sent, when the sign-out tried; else none.
        std::exception_ptr notSent;
    };

    struct Copied {
        AccountRecord record;
        QString token; // the new server's session
    };

    // Application data followed by "Kestrovalen/account.json".
    [[nodiscard]] static QString accountFilePath();

    // The saved record; nothing when the file is missing or unreadable.
    [[nodiscard]] static std::optional<AccountRecord> savedRecord();
    // Reopens the saved account without a network request; nothing when
    // there is no account. Throws KeychainError, RecoveryKeyError,
    // CryptoError and the vault's errors.
    [[nodiscard]] static std::shared_ptr<Vault> restore();
    [[nodiscard]] static Created create(const ServerChoice& server, const std::optional<QString>& invite,
        const QString& deviceName, const std::optional<QString>& userToken);
    [[nodiscard]] static std::shared_ptr<Vault> signIn(const ServerChoice& server, const RecoveryKey& recoveryKey,
        const QString& deviceName, const std::optional<QString>& userToken);
    // A new session after the server answered unauthorized. A server that
    // no longer keeps the account fails it with AccountDepartedError.
    static void refreshSession(Vault& vault, const QString& deviceName);
    // The vault's sync with one renewal of an expired session. Throws what
    // the last attempt throws.
    static Vault::SyncResult sync(Vault& vault, const QString& deviceName);
    // Signs this computer out. What is pending is sent first; when anything
    // then stays only here that agreed does not name, nothing else happens
    // and it is returned. Otherwise the employer links, the session, the
    // keychain items, the account file and the local folder go, also without
    // a server. Never fails.
    [[nodiscard]] static std::optional<Kept> signOut(Vault& vault, const QString& deviceName,
        const Vault::Unsent& agreed = {}) noexcept;
    // Deletes the account on its server, leaving word for its other
    // computers; only then leaves its employers and removes everything here.
    // What exists only on this computer goes along only when agreed names
    // it: otherwise nothing happens and it is returned. A failure on the
    // server is thrown, and then everything stays.
    [[nodiscard]] static std::optional<Kept> deleteAccount(Vault& vault, const Vault::Unsent& agreed = {});
    [[nodiscard]] static std::optional<RecoveryKey> recoveryKey(const Vault& vault);
    // The hosted account service's token; nothing on any failure.
    [[nodiscard]] static std::optional<QString> kestrovalenUserToken(const Vault& vault) noexcept;

    // Moves the account with every document to another server. The progress
    // callback runs on the calling thread. The vault may be changed while the
    // documents are copied: the new server ends up holding the vault as it is
    // at the switch-over, and from then on this vault refuses changes with
    // AccountMovedError, for the returned one has taken over its folder.
    [[nodiscard]] static Moved move(Vault& vault, const ServerChoice& target, const std::optional<QString>& invite,
        bool deleteOld, const QString& deviceName, const std::function<void(MoveProgress)>& progress);
    // The copying step of move(): the new server then holds the account and
    // every document; nothing here is switched yet. Resumable.
    [[nodiscard]] static Copied copy(Vault& vault, const ServerChoice& target, const std::optional<QString>& invite,
        const QString& deviceName, const std::function<void(MoveProgress)>& progress);
    // Follows the account to the server it moved to, as another computer
    // moved it (AccountDepartedError::movedTo): signs this computer in there
    // and hands the folder over with everything that exists only here, which
    // the returned vault's first sync sends; that sync has run when this
    // returns, its failure left to the next. Throws what the sign-in throws,
    // and then nothing changed.
    [[nodiscard]] static std::shared_ptr<Vault> follow(Vault& vault, const ServerChoice& target, const QString& deviceName);

private:
    static std::shared_ptr<Vault> persist(const AccountRecord& record, const RecoveryKey& recoveryKey,
        const QString& token, const AccountKeys& keys, const MasterKey& master);
    // The keychain items and the account file of persist().
    static void store(const AccountRecord& record, const RecoveryKey& recoveryKey, const QString& token);
    // sync(), or with afterRunning one that first lets a sync under way end,
    // so that what is queued now is sent.
    static Vault::SyncResult sync(Vault& vault, const QString& deviceName, bool afterRunning);
    static void writeAccountFile(const AccountRecord& record);
    static void forget(const QUuid& accountID) noexcept;
};

} // namespace kestrovalen
