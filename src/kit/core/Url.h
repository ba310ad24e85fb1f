#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUrl>

#include <optional>
#include <vector>

namespace kestrovalen {

// One item of a URL query; an item written without "=" has no value.
struct QueryItem {
    QString name;
    std::optional<QString> value;

    friend bool operator==(const QueryItem&, const QueryItem&) = default;
};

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

    // The query split at "&" and at each item's first "=", names and values
    // percent-decoded ("+" stays a plus). Empty without a query.
    [[nodiscard]] std::vector<QueryItem> queryItems() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// The base address with path segments appended below the base's own path
// (one "/" between them; an empty last segment makes a directory URL) and
// the query set from the items; no "?" for an empty list. Each segment is
// percent-encoded as one segment ("/", "?", "#" and "%" included), names and
// values as query components. Absent when the base is not an absolute http
// or https address or no valid URL results.
[[nodiscard]] std::optional<QUrl> appendToBase(const QUrl& base, const QStringList& segments,
    const std::vector<QueryItem>& query = {});

} // namespace kestrovalen
