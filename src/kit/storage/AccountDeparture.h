#pragma once

#include "kit/network/ServerChoice.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

namespace kestrovalen {

class MasterKey;

// Word that the account left a server: moved to another one, or deleted.
// The computer that moved or deleted the account leaves it on the server it
// left, which keeps it, refuses the account's synchronisation from then on
// and hands it to every other computer of the account. Only a request signed
// with the account's key leaves it there, and it is sealed under the
// account's master key: neither a stranger nor the server can forge it or
// send a computer elsewhere with it.
struct AccountDeparture {
    std::optional<ServerChoice> to; // where the account went; none when deleted
    QDateTime at;

    [[nodiscard]] QString seal(const MasterKey& master, const QUuid& accountID) const;
    // Nothing when the text does not open under the account's master key or
    // holds no whole word; a target that is no address a server may have
    // (plain http outside this computer) counts as none.
    [[nodiscard]] static std::optional<AccountDeparture> open(QStringView sealed, const MasterKey& master,
        const QUuid& accountID);
};

} // namespace kestrovalen
