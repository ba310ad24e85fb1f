/*
 * Takes addresses apart, writes them back and builds new ones. Url::parse() moves one index from
 * left to right through scheme, authority, path, query and fragment, copying each part without
 * decoding it, and toString() joins the parts in the same order. Percent-decoding happens only in
 * queryItems(). appendToBase() works on a QUrl instead and does its own encoding.
 */
#include "kit/core/Url.h"

namespace kestrovalen {

std::optional<Url> Url::parse(QStringView text)
{
    Url url;
    qsizetype i = 0;
    const qsizetype n = text.size();

    // scheme: everything before the first ":" if no "/?#" comes first
    for (qsizetype j = 0; j < n; ++j) {
        const QChar c = text.at(j);
        if (c == u'/' || c == u'?' || c == u'#')
            break;
        if (c == u':') {
            // A colon at the very start names no scheme and stays in the path. Without slashes,
            // "host:80" reads as scheme "host" and path "80".
            if (j > 0) {
                url.scheme = text.first(j).toString();
                i = j + 1;
            }
            break;
        }
    }

    if (text.sliced(i).startsWith(u"//")) {
        i += 2;
        qsizetype end = i;
        while (end < n && text.at(end) != u'/' && text.at(end) != u'?' && text.at(end) != u'#')
            ++end;
        QStringView authority = text.sliced(i, end - i);
        i = end;
        // The last "@" divides, so "a@b@host" has the user info "a@b".
        const qsizetype at = authority.lastIndexOf(u'@');
        if (at >= 0) {
            url.userInfo = authority.first(at).toString();
            authority = authority.sliced(at + 1);
        }
        QStringView hostPart = authority;
        QStringView portPart;
        bool hasPort = false;
        // Colons inside brackets belong to the host, which keeps its brackets: "[::1]:80" gives
        // "[::1]" and port 80.
        if (authority.startsWith(u'[')) {
            const qsizetype close = authority.indexOf(u']');
            if (close < 0)
                return std::nullopt;
            hostPart = authority.first(close + 1);
            const QStringView rest = authority.sliced(close + 1);
            if (rest.startsWith(u':')) {
                hasPort = true;
                portPart = rest.sliced(1);
            } else if (!rest.isEmpty()) {
                return std::nullopt;
            }
        } else {
            const qsizetype colon = authority.lastIndexOf(u':');
            if (colon >= 0) {
                hostPart = authority.first(colon);
                portPart = authority.sliced(colon + 1);
                hasPort = true;
            }
            // A colon outside brackets can only start the port; another one
            // would make the text read back as a different address.
            if (hostPart.contains(u':'))
                return std::nullopt;
        }
        url.host = hostPart.toString();
        if (hasPort && !portPart.isEmpty()) {
            // Five digits at most keep the sum below 100000, so the int cannot overflow. A colon
            // with no digits after it counts as no port.
            if (portPart.size() > 5)
                return std::nullopt;
            int port = 0;
            for (const QChar c : portPart) {
                if (c < u'0' || c > u'9')
                    return std::nullopt;
                port = port * 10 + (c.unicode() - u'0');
            }
            if (port > 65535)
                return std::nullopt;
            url.port = port;
        }
    }

    qsizetype end = i;
    while (end < n && text.at(end) != u'?' && text.at(end) != u'#')
        ++end;
    url.path = text.sliced(i, end - i).toString();
    i = end;
    // A lone "?" gives an empty query rather than none, so toString() can write it back. Further
    // question marks belong to the query.
    if (i < n && text.at(i) == u'?') {
        end = i + 1;
        while (end < n && text.at(end) != u'#')
            ++end;
        url.query = text.sliced(i + 1, end - i - 1).toString();
        i = end;
    }
    if (i < n && text.at(i) == u'#')
        url.fragment = text.sliced(i + 1).toString();
    return url;
}

QString Url::toString() const
{
    QString out;
    if (!scheme.isEmpty())
        out += scheme + QLatin1Char(':');
    if (host) {
        out += QLatin1String("//");
        if (userInfo)
            out += *userInfo + QLatin1Char('@');
        out += *host;
        if (port)
            out += QLatin1Char(':') + QString::number(*port);
    }
    out += path;
    if (query)
        out += QLatin1Char('?') + *query;
    if (fragment)
        out += QLatin1Char('#') + *fragment;
    return out;
}

// A missing scheme counts as https. A given port is kept even when it is the scheme's usual one,
// so origins with and without ":443" differ as texts.
QString Url::kestrovalenOrigin() const
{
    QString origin = scheme.isEmpty() ? QStringLiteral("https") : scheme.toLower();
    origin += QLatin1String("://");
    if (host)
        origin += host->toLower();
    if (port)
        origin += QLatin1Char(':') + QString::number(*port);
    return origin;
}

std::vector<QueryItem> Url::queryItems() const
{
    std::vector<QueryItem> items;
    if (!query || query->isEmpty())
        return items;
    const auto decode = [](QStringView part) {
        return QUrl::fromPercentEncoding(part.toUtf8());
    };
    // Split before decoding, so an encoded "&" or "=" stays inside its name or value. "a=1&b&c="
    // gives a with "1", b without a value and c with an empty one.
    for (const QStringView piece : QStringView(*query).split(u'&')) {
        const qsizetype equals = piece.indexOf(u'=');
        if (equals < 0)
            items.push_back({decode(piece), std::nullopt});
        else
            items.push_back({decode(piece.first(equals)), decode(piece.sliced(equals + 1))});
    }
    return items;
}

std::optional<QUrl> appendToBase(const QUrl& base, const QStringList& segments, const std::vector<QueryItem>& query)
{
    if (!base.isValid() || base.isRelative() || base.host().isEmpty())
        return std::nullopt;
    const QString scheme = base.scheme();
    if (scheme != u"https" && scheme != u"http")
        return std::nullopt;

    // Trailing slashes go so that each segment adds exactly one: "/api/" and "v1" give "/api/v1".
    QString path = base.path(QUrl::FullyEncoded);
    while (path.endsWith(u'/'))
        path.chop(1);
    // A slash inside a segment is encoded, so "a/b" becomes "a%2Fb" and stays one segment.
    for (const QString& segment : segments)
        path += QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(segment, "!$&'()*+,;=:@"));

    // Only scheme, authority and path are taken over; a query or fragment of the base is dropped.
    QString text = scheme + QLatin1String("://") + base.authority(QUrl::FullyEncoded) + path;
    if (!query.empty()) {
        QStringList items;
        for (const QueryItem& item : query) {
            // No reserved characters are exempt here, unlike in the path: a bare "&" or "=" would
            // split the item.
            QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(item.name));
            if (item.value)
                encoded += QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(*item.value));
            items.append(encoded);
        }
        text += QLatin1Char('?') + items.join(QLatin1Char('&'));
    }
    // Strict mode rejects a malformed text, where QUrl's default mode would try to repair it.
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

} // namespace kestrovalen
