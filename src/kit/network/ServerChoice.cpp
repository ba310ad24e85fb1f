#include "kit/network/ServerChoice.h"

#include "kit/core/Url.h"
#include "kit/network/ServerError.h"

#ifndef KESTROVALEN_OFFICIAL_SERVER
#define KESTROVALEN_OFFICIAL_SERVER "https://kestrovalen.de"
#endif

namespace kestrovalen {

namespace {

bool isUnreservedOrSubDelim(QChar c)
{
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
        return true;
    return QStringView(u"-._~!$&'()*+,;=").contains(c);
}

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// RFC 3986 host: an IP literal in brackets or a registered name of
// unreserved, sub-delimiter and percent-encoded characters.
bool isValidHost(QStringView host)
{
    if (host.startsWith(u'[')) {
        if (host.size() < 3 || !host.endsWith(u']'))
            return false;
        for (const QChar c : host.sliced(1, host.size() - 2)) {
            if (!isHexDigit(c) && c != u':' && c != u'.')
                return false;
        }
        return true;
    }
    for (qsizetype i = 0; i < host.size(); ++i) {
        const QChar c = host.at(i);
        if (c == u'%') {
            if (i + 2 >= host.size() || !isHexDigit(host.at(i + 1)) || !isHexDigit(host.at(i + 2)))
                return false;
            i += 2;
        } else if (!isUnreservedOrSubDelim(c)) {
            return false;
        }
    }
    return true;
}

// Compared as written, before any change of case.
bool isLoopbackName(QStringView host)
{
    if (host == u"[::1]")
        return true;
    return host == u"localhost" || host == u"127.0.0.1" || host.endsWith(u".localhost");
}

} // namespace

const ServerChoice& ServerChoice::official()
{
    static const ServerChoice choice{QUrl(QStringLiteral(KESTROVALEN_OFFICIAL_SERVER), QUrl::StrictMode), true};
    return choice;
}

ServerChoice ServerChoice::custom(const QUrl& url) { return ServerChoice{url, false}; }

QUrl ServerChoice::parse(QStringView typed)
{
    QString text = typed.trimmed().toString();
    if (!text.contains(u"://")) {
        const bool loopback = text.startsWith(u"localhost") || text.startsWith(u"127.0.0.1") || text.startsWith(u"[::1]");
        text.prepend(loopback ? QStringLiteral("http://") : QStringLiteral("https://"));
    }

    const std::optional<Url> url = Url::parse(text);
    if (!url || !url->host || url->host->isEmpty() || !isValidHost(*url->host))
        throw ServerError(ServerError::Case::invalidURL);
    if (url->scheme != u"https" && url->scheme != u"http")
        throw ServerError(ServerError::Case::invalidURL);
    if (url->scheme == u"http" && !isLoopbackName(*url->host))
        throw ServerError(ServerError::Case::insecure);
    // A user name or password would be stored in the account file and shown
    // in pairing links.
    if (url->userInfo)
        throw ServerError(ServerError::Case::invalidURL);

    Url base;
    base.scheme = url->scheme;
    base.host = url->host->toLower();
    base.port = url->port;
    QUrl result(base.toString(), QUrl::StrictMode);
    if (!result.isValid() || result.host().isEmpty())
        throw ServerError(ServerError::Case::invalidURL);
    return result;
}

QString ServerChoice::typedAddress() const
{
    const QString whole = url.toString(QUrl::StripTrailingSlash);
    const qsizetype schemeEnd = whole.indexOf(u"://");
    if (schemeEnd < 0)
        return whole;
    const QString bare = whole.sliced(schemeEnd + 3);
    try {
        if (parse(bare) == url)
            return bare;
    } catch (const ServerError&) {
    }
    return whole;
}

QString ServerChoice::origin() const
{
    const std::optional<Url> parsed = Url::parse(url.toString());
    return parsed ? parsed->kestrovalenOrigin() : url.toString();
}

} // namespace kestrovalen
