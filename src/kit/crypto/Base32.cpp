/*
 * Turns bytes into Base32 text and back through a small bit buffer: new bits enter at the low end
 * and finished groups leave from the top. Decoding first upper-cases the whole text, then walks it
 * one visible character at a time, and each is skipped, mapped to five bits or refused. No state
 * outlives a call.
 */
#include "kit/crypto/Base32.h"

#include "kit/crypto/RecoveryKeyError.h"

#include <QTextBoundaryFinder>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kestrovalen::Base32 {

namespace {

// The root locale keeps the result independent of the user's language: under Turkish rules "i"
// would become a dotted capital outside the alphabet. The text can grow, as "ß" becomes "SS".
QString fullUpperCase(QStringView text)
{
    icu::UnicodeString s(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
    s.toUpper(icu::Locale::getRoot());
    return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

bool isSkipped(QStringView character)
{
    if (character == u"\r\n")
        return true;
    if (character.size() != 1)
        return false;
    switch (character.at(0).unicode()) {
    case u'-':
    case u' ':
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case 0x0085:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

// The value is the position in the alphabet, so "Z" gives 31 and "L", read as "1", gives 1.
// Anything else, a letter with a combining mark included, gives -1.
int valueOf(QStringView character)
{
    if (character.size() != 1)
        return -1;
    char16_t c = character.at(0).unicode();
    if (c == u'O')
        c = u'0';
    else if (c == u'I' || c == u'L')
        c = u'1';
    for (int i = 0; i < 32; ++i) {
        if (alphabet[i] == c)
            return i;
    }
    return -1;
}

} // namespace

QString encode(QByteArrayView data)
{
    QString out;
    // Rounds up to whole characters: 16 bytes are 128 bits, and (128 + 4) / 5 is 26.
    out.reserve((data.size() * 8 + 4) / 5);
    quint32 buffer = 0;
    int bits = 0;
    for (const char byte : data) {
        buffer = (buffer << 8) | quint8(byte);
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.append(QLatin1Char(alphabet[(buffer >> bits) & 0x1F]));
        }
    }
    // The byte 0xFF first gives "Z"; its last three bits 111 become 11100, which is 28 or "W".
    if (bits > 0)
        out.append(QLatin1Char(alphabet[(buffer << (5 - bits)) & 0x1F]));
    return out;
}

QByteArray decode(QStringView text)
{
    const QString upper = fullUpperCase(text);
    QByteArray out;
    out.reserve(upper.size() * 5 / 8 + 1);
    quint32 buffer = 0;
    int bits = 0;
    // Characters as the user sees them, so a CR LF pair or a letter with a
    // combining mark is one character.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, upper);
    qsizetype start = 0;
    while (start < upper.size()) {
        qsizetype end = finder.toNextBoundary();
        if (end < 0)
            end = upper.size();
        const QStringView character = QStringView(upper).mid(start, end - start);
        start = end;
        if (isSkipped(character))
            continue;
        const int value = valueOf(character);
        if (value < 0)
            throw RecoveryKeyError::invalidCharacter(character.toString());
        buffer = (buffer << 5) | quint32(value);
        bits += 5;
        // At most 7 bits were pending, so 5 more complete one byte at most and no loop is needed.
        if (bits >= 8) {
            bits -= 8;
            out.append(char((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

} // namespace kestrovalen::Base32
