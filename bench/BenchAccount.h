#pragma once

#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/network/ServerChoice.h"
#include "kit/storage/AccountRecord.h"

#include <QDateTime>
#include <QUrl>

namespace kestrovalen::bench {

// A fresh account's keys, and its record for a vault on the given server.
struct Account {
    RecoveryKey recoveryKey;
    AccountKeys keys { recoveryKey };
    MasterKey master;
    AccountRecord record(const QUrl& server) const
    {
        return AccountRecord { keys.accountID(), ServerChoice { server, false }, QStringLiteral("Bench"),
            keys.wrap(master), QDateTime::currentDateTimeUtc() };
    }
};

} // namespace kestrovalen::bench
