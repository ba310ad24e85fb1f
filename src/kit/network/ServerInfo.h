#pragma once

#include "kit/network/ServerStats.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen {

// A server's description of itself, the answer of ServerClient::info().
struct ServerInfo {
    QString product; // "kestrovalen" or "kestro" for a server of this system
    QString name;
    QString version;
    qint64 apiVersion = 0;
    QString publicUrl;
    QString registration; // "open", "invite", "closed" or anything else, kept as sent
    qint64 quotaBytes = 0;
    qint64 maxFileBytes = 0;
    std::optional<ServerStats> stats;
    std::optional<bool> accounts; // sign-in with the account service offered

    // JSON as the server writes it; fromJson throws AnswerDecodingError.
    [[nodiscard]] static ServerInfo fromJson(QByteArrayView json);
    [[nodiscard]] QByteArray toJson() const;

    friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

} // namespace kestrovalen
