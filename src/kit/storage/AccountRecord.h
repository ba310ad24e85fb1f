#pragma once

#include "kit/network/ServerChoice.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QUuid>

namespace kestrovalen {

// The description of the account, kept in the account file and held by the
// vault.
struct AccountRecord {
    QUuid accountID;
    ServerChoice server;
    QString serverName;
    QString wrappedMasterKey; // the master key sealed under the wrapping key, Base64
    QDateTime createdAt;

    // The shared document coding: sorted keys, dates as milliseconds; all five
    // keys are required. fromJson throws DecodingError.
    [[nodiscard]] QByteArray toJson() const;
    [[nodiscard]] static AccountRecord fromJson(QByteArrayView json);

    friend bool operator==(const AccountRecord& a, const AccountRecord& b)
    {
        return a.accountID == b.accountID && a.server == b.server && a.serverName == b.serverName
            && a.wrappedMasterKey == b.wrappedMasterKey && a.createdAt == b.createdAt;
    }
};

} // namespace kestrovalen
