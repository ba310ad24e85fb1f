#pragma once

#include <QString>
#include <QStringView>
#include <QUrl>

#include <optional>

namespace kestrovalen {

// One browser sign-in with the account service: an authorization code with
// a proof key (PKCE, S256). The verifier stays on the device until the code
// is traded with ServerClient::connect.
struct ConnectRequest {
    QString verifier; // unpadded Base64URL of 32 random bytes
    QString state;    // likewise, made independently
    QUrl url;         // the sign-in page: <base>/connect?challenge&state&device

    // Throws ServerError::invalidURL when no address can be formed.
    ConnectRequest(const QUrl& server, const QString& deviceName);

    // The code of a callback that belongs to this request (its "state"
    // matches exactly), else absent.
    [[nodiscard]] std::optional<QString> code(QStringView callback) const;
    // As code(), but a callback of another sign-in fails with ServerError
    // http 400 before anything is sent.
    [[nodiscard]] QString requireCode(QStringView callback) const;
};

} // namespace kestrovalen
