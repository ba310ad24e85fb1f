/*
 * Compares, hashes, sizes and serialises recognised lines. Equality and hashing rest on the same
 * normalisation of text and zeros, so a change to one must be matched in the other, or equal lines
 * would be missed in a hash map. The line's own JSON methods only add parsing and dumping around
 * the two free conversion functions.
 */
#include "kit/extraction/TextLine.h"

#include "kit/extraction/TextLineJson_p.h"

#include <QStringList>

namespace kestrovalen {

namespace {

// Text below U+0300 is already in composed form and never combines with
// what precedes it, which spares the normalisation for most lines.
bool isTriviallyComposed(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x300)
            return false;
    }
    return true;
}

QString composed(const QString& text)
{
    return isTriviallyComposed(text) ? text : text.normalized(QString::NormalizationForm_C);
}

// Zero of either sign becomes +0.0, since -0.0 compares equal to it but has a different bit
// pattern.
double unsignedZero(double value)
{
    return value == 0 ? 0.0 : value;
}

} // namespace

bool operator==(const TextLine& a, const TextLine& b)
{
    if (a.page != b.page || a.x != b.x || a.y != b.y || a.width != b.width || a.height != b.height)
        return false;
    // Identical strings skip the normalisation; otherwise both sides are composed, so that e
    // followed by U+0301 equals the single U+00E9.
    return a.text == b.text || composed(a.text) == composed(b.text);
}

size_t qHash(const TextLine& line, size_t seed) noexcept
{
    return qHashMulti(seed, composed(line.text), line.page, unsignedZero(line.x), unsignedZero(line.y),
                      unsignedZero(line.width), unsignedZero(line.height));
}

qint64 TextLine::heldBytes(qsizetype length)
{
    // The allocator's and the string's own head around a block.
    constexpr qint64 kBlock = 48;
    // Two UTF-16 copies take four bytes per code unit and the line feed two: a length of 10 gives
    // 48 + 40 + 2 = 90 bytes on top of the struct.
    return qint64(sizeof(TextLine)) + kBlock + 4 * qint64(length) + 2;
}

qint64 heldBytes(const QList<TextLine>& lines)
{
    qint64 bytes = 0;
    for (const TextLine& line : lines)
        bytes += TextLine::heldBytes(line.text.size());
    return bytes;
}

QString joinedText(const QList<TextLine>& lines)
{
    QStringList texts;
    texts.reserve(lines.size());
    for (const TextLine& line : lines)
        texts.append(line.text);
    return texts.join(QLatin1Char('\n'));
}

JsonCoding::Json textLineToJson(const TextLine& line)
{
    JsonCoding::Json object = JsonCoding::Json::object();
    object["text"] = JsonCoding::fromString(line.text);
    object["page"] = line.page;
    object["x"] = line.x;
    object["y"] = line.y;
    object["width"] = line.width;
    object["height"] = line.height;
    return object;
}

TextLine textLineFromJson(const JsonCoding::Json& value, const JsonCoding::Path& path)
{
    using namespace JsonCoding;
    const Json& o = object(value, path);
    TextLine line;
    // A missing key throws at once, so a half-filled line is never returned.
    line.text = string(member(o, "text", path), path.child("text"));
    line.page = int64(member(o, "page", path), path.child("page"));
    line.x = number(member(o, "x", path), path.child("x"));
    line.y = number(member(o, "y", path), path.child("y"));
    line.width = number(member(o, "width", path), path.child("width"));
    line.height = number(member(o, "height", path), path.child("height"));
    return line;
}

QByteArray TextLine::toJson() const
{
    return JsonCoding::dump(textLineToJson(*this));
}

TextLine TextLine::fromJson(QByteArrayView json)
{
    return textLineFromJson(JsonCoding::parse(json), {});
}

} // namespace kestrovalen
