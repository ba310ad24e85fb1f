#pragma once

#include <QString>
#include <QStringView>

#include <optional>
#include <utility>
#include <vector>

namespace kestrovalen {

struct Url;

// The query items of the application's own links ("kestrovalen://host?a=b").
namespace LinkQuery {

// "scheme://host?name=value&…" with each name and value percent-encoded
// where the query syntax needs it ("&", "=", "+", "#", "%", blanks, non-ASCII).
[[nodiscard]] QString link(QStringView scheme, QStringView host, const std::vector<std::pair<QString, QString>>& items);

// The percent-decoded value of the first item of that name; absent when the
// item is missing, has no "=" or its encoding is broken.
[[nodiscard]] std::optional<QString> firstValue(const Url& url, QStringView name);

// The server named in a link: a URL text that reads as an absolute address.
[[nodiscard]] std::optional<Url> serverURL(QStringView text);

} // namespace LinkQuery

} // namespace kestrovalen
