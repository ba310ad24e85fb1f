#pragma once

#include <QString>
#include <QStringView>
#include <QUrl>

#include <optional>

namespace kestrovalen {

// A URL split by RFC 3986 (appendix B) with every part kept as written:
// QUrl lower-cases scheme and host, and some rules compare them as typed.
struct Url {
    QString scheme;                  // empty when none
    std::optional<QString> userInfo; // before "@" in the authority
    std::optional<QString> host;     // present when there is an authority; brackets of IPv6 kept
    std::optional<int> port;         // only when written with digits
    QString path;
    std::optional<QString> query;
    std::optional<QString> fragment;

    // Splits any text; fails only on a port that is not a number 0..65535.
    [[nodiscard]] static std::optional<Url> parse(QStringView text);

    [[nodiscard]] QString toString() const;
    [[nodiscard]] QUrl toQUrl() const { return QUrl(toString(), QUrl::StrictMode); }

    // The server origin: lower-case scheme (or "https"), "://", lower-case host
    // (or nothing), and ":port" only when a port is written. Signed in the
    // sign-in proof and used to tell whether two URLs name the same server.
    [[nodiscard]] QString kestrovalenOrigin() const;

    friend bool operator==(const Url&, const Url&) = default;
};

} // namespace kestrovalen
