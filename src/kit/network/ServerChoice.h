#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>
#include <QUrl>

namespace kestrovalen {

// The server of an account: the hosted service or one the user runs. Its
// JSON form is part of the account file.
struct ServerChoice {
    QUrl url; // scheme, host and port only for a parsed address
    bool isOfficial = false;

    // The hosted service; its address is fixed when the program is built.
    [[nodiscard]] static const ServerChoice& official();
    // Takes an address that parse() returned; checks nothing.
    [[nodiscard]] static ServerChoice custom(const QUrl& url);
    // Turns a typed address into a base address. Throws ServerError
    // invalidURL or insecure (plain http is for loopback names only).
    [[nodiscard]] static QUrl parse(QStringView typed);
    // The address as the user must type it elsewhere to reach this server:
    // the shortest form that parse() turns back into this url, so a port or
    // a scheme it needs is never left out.
    [[nodiscard]] QString typedAddress() const;
    // The server origin of url (Url::kestrovalenOrigin): what tells two
    // addresses of one server apart from another's. The url's text when it
    // does not split.
    [[nodiscard]] QString origin() const;

    // {"url", "isOfficial"}; fromJson throws AnswerDecodingError.
    [[nodiscard]] static ServerChoice fromJson(QByteArrayView json);
    [[nodiscard]] QByteArray toJson() const;

    friend bool operator==(const ServerChoice&, const ServerChoice&) = default;
};

} // namespace kestrovalen
