#pragma once

#include "support/HttpClient.h"
#include "support/ServerProcess.h"

#include "kit/network/ConnectRequest.h"
#include "kit/network/ServerClient.h"

#include <QUrlQuery>

#include <stdexcept>

namespace kestrovalen::test {

// Adds a user to the server's account service and signs it in on the
// server's connect page, as the browser would; gives the user token.
inline QString serviceUserToken(const ServerProcess& process, const QString& email = QStringLiteral("erika@example.org"),
    const QString& name = QStringLiteral("Erika"))
{
    const QByteArray password = "ein-gutes-passwort";
    (void)process.admin({QStringLiteral("add-user"), QStringLiteral("--email"), email, QStringLiteral("--name"), name,
                            QStringLiteral("--verified")},
        password + '\n');
    const ConnectRequest request(QUrl(process.baseUrl()), QStringLiteral("Testrechner"));
    // Checking the password takes long under the sanitizers.
    httplib::Client browser = httpClient("127.0.0.1", process.port());
    QUrlQuery form(request.url);
    form.addQueryItem(QStringLiteral("email"), email);
    form.addQueryItem(QStringLiteral("password"), QString::fromLatin1(password));
    const auto answer = browser.Post("/connect", form.toString(QUrl::FullyEncoded).toStdString(),
        "application/x-www-form-urlencoded");
    if (!answer || answer->status != 303)
        throw std::runtime_error("browser sign-in failed");
    ServerClient client {QUrl(process.baseUrl())};
    return client.connect(
        request.requireCode(QString::fromStdString(answer->get_header_value("Location"))), request.verifier);
}

} // namespace kestrovalen::test
