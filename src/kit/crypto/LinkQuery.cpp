/*
 * Builds the application's links and reads values back out of their queries. Encoding and decoding
 * work on UTF-8 bytes, and link() escapes "&" and "=" inside names and values, so firstValue() can
 * split on these characters first and decode afterwards. Input that cannot be read gives an empty
 * optional, not an exception.
 */
#include "kit/crypto/LinkQuery.h"

#include "kit/core/Url.h"

#include <QByteArray>

namespace kestrovalen::LinkQuery {

namespace {

// Unreserved characters and the sub-delimiters a query may hold unescaped,
// less those that separate items.
bool plainInQuery(char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("-._~!$'()*,;:@/?").contains(c);
}

QString encode(const QString& text)
{
    static const char digits[] = "0123456789ABCDEF";
    QString out;
    // Each UTF-8 byte is escaped on its own, so "ü" becomes "%C3%BC".
    for (const char c : text.toUtf8()) {
        if (plainInQuery(c)) {
            out += QLatin1Char(c);
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(digits[(uchar(c) >> 4) & 0xF]);
            out += QLatin1Char(digits[uchar(c) & 0xF]);
        }
    }
    return out;
}

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

std::optional<QString> decode(QStringView text)
{
    QByteArray bytes;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'%') {
            // Both digits must be present: "%41" gives "A", while "%4" at the end of the text is
            // rejected.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hexValue(text.at(i + 1));
            const int low = hexValue(text.at(i + 2));
            if (high < 0 || low < 0)
                return std::nullopt;
            bytes.append(char(high * 16 + low));
            i += 2;
        } else {
            bytes.append(QStringView(&c, 1).toUtf8());
        }
    }
    const QString result = QString::fromUtf8(bytes);
    // fromUtf8() replaces invalid bytes instead of reporting them, so converting back reveals
    // them: "%FF" turns into U+FFFD, which encodes as EF BF BD and not as FF.
    if (result.toUtf8() != bytes)
        return std::nullopt;
    return result;
}

} // namespace

QString link(QStringView scheme, QStringView host, const std::vector<std::pair<QString, QString>>& items)
{
    QString out = scheme.toString() + QLatin1String("://") + host.toString();
    // Only the first item is preceded by "?"; without items the link ends after the host.
    QChar separator = u'?';
    for (const auto& [name, value] : items) {
        out += separator + encode(name) + QLatin1Char('=') + encode(value);
        separator = u'&';
    }
    return out;
}

std::optional<QString> firstValue(const Url& url, QStringView name)
{
    if (!url.query)
        return std::nullopt;
    for (const QStringView item : QStringView(*url.query).split(u'&')) {
        // Only the first "=" divides an item, so "a=b=c" gives the value "b=c" for "a".
        const qsizetype equals = item.indexOf(u'=');
        const auto itemName = decode(equals < 0 ? item : item.first(equals));
        // An item whose name cannot be decoded is passed over, but the first item that matches
        // settles the result, even when its value is missing or broken.
        if (!itemName || *itemName != name)
            continue;
        if (equals < 0)
            return std::nullopt;
        return decode(item.sliced(equals + 1));
    }
    return std::nullopt;
}

std::optional<Url> serverURL(QStringView text)
{
    if (text.isEmpty())
        return std::nullopt;
    auto url = Url::parse(text);
    // The text must carry a scheme and also be accepted by QUrl, so a bare host name without a
    // scheme is refused.
    if (!url || url->scheme.isEmpty() || !url->toQUrl().isValid())
        return std::nullopt;
    return url;
}

} // namespace kestrovalen::LinkQuery
