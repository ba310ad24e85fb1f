#pragma once

#include "kit/crypto/RecoveryKey.h"
#include "kit/network/ServerChoice.h"
#include "kit/storage/AccountRecord.h"

#include <QString>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kestrovalen {

class AccountKeys;
class MasterKey;
class Vault;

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
    // A new session after the server answered unauthorized.
    static void refreshSession(Vault& vault, const QString& deviceName);
    // Signs this computer out; never fails.
    static void signOut(Vault& vault) noexcept;
    // Deletes the account on its server, then everything here.
    static void deleteAccount(Vault& vault);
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

private:
    static std::shared_ptr<Vault> persist(const AccountRecord& record, const RecoveryKey& recoveryKey,
        const QString& token, const AccountKeys& keys, const MasterKey& master);
    static void writeAccountFile(const AccountRecord& record);
    static void forget(const QUuid& accountID) noexcept;
};

} // namespace kestrovalen
