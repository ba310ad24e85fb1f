#include "kit/core/Base64.h"

namespace kestrovalen {

QString Base64::encode(QByteArrayView data)
{
    // fromRawData: no copy of what may be key bytes is left behind.
    return QString::fromLatin1(QByteArray::fromRawData(data.data(), data.size()).toBase64());
}

std::optional<QByteArray> Base64::decode(QStringView text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' || u == '/' || u == '=';
        if (!ok)
            return std::nullopt;
    }
    const QByteArray ascii = text.toLatin1();
    auto result = QByteArray::fromBase64Encoding(ascii, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    // Re-encoding must give the text back: this refuses misplaced padding and
    // non-zero filler bits, so every value has exactly one accepted form.
    if (result.decoded.toBase64() != ascii)
        return std::nullopt;
    return std::move(result.decoded);
}

QString Base64URL::encode(QByteArrayView data)
{
    return QString::fromLatin1(QByteArray::fromRawData(data.data(), data.size())
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QByteArray> Base64URL::decode(QStringView text)
{
    // Text already in the standard alphabet, or already padded, decodes too:
    // the padding is only restored, and the strict decoder judges the rest.
    QString standard;
    standard.reserve(text.size() + 3);
    for (const QChar c : text)
        standard.append(c == u'-' ? QChar(u'+') : c == u'_' ? QChar(u'/') : c);
    while (standard.size() % 4 != 0)
        standard.append(QLatin1Char('='));
    return Base64::decode(standard);
}

} // namespace kestrovalen
