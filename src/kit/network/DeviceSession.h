#pragma once

#include <QDateTime>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen {

// One signed-in device of the account.
struct DeviceSession {
    QString id; // the argument of ServerClient::revoke
    QString deviceName;
    QDateTime createdAt;
    QDateTime lastUsedAt;
    QDateTime expiresAt;
    bool current = false; // the session of the asking device

    // JSON as the server writes it; fromJson throws AnswerDecodingError.
    [[nodiscard]] static DeviceSession fromJson(QByteArrayView json);
    [[nodiscard]] QByteArray toJson() const;

    friend bool operator==(const DeviceSession&, const DeviceSession&) = default;
};

} // namespace kestrovalen
