#pragma once

#include "app/model/ModelTypes.h"
#include "kit/network/AccountInfo.h"
#include "kit/network/DeviceSession.h"
#include "kit/network/KestrovalenUser.h"
#include "kit/network/ServerInfo.h"

#include <QImage>
#include <QList>
#include <QString>

#include <optional>

namespace kestrovalen {

// The account as its server describes it, for the settings: each part is
// absent when its request failed or was not made.
struct AccountOverview {
    std::optional<ServerInfo> serverInfo;
    // The client holds a user token of the account service, so the user was asked for.
    bool userAsked = false;
    std::optional<KestrovalenUser> user;
    // The picture, drawn by a reader; absent when none was asked for, the
    // user has none or the request failed; null when it is no picture.
    std::optional<QImage> avatar;
    std::optional<AccountInfo> account;
    std::optional<QList<DeviceSession>> sessions;
    // The message of a failed account or sessions request.
    std::optional<QString> loadError;
    // The server no longer keeps the account: where it went, in place of a
    // failure.
    std::optional<model::Departure> departure;
};

} // namespace kestrovalen
