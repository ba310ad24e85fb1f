#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHashFunctions>
#include <QList>
#include <QRectF>
#include <QString>

namespace kestrovalen {

// One recognised line and its box as fractions of its page, origin top left,
// y growing downwards.
struct TextLine {
    QString text;
    qint64 page = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    QRectF rect() const { return QRectF(x, y, width, height); }

    // What a line of `length` characters takes as the application holds it:
    // the line, its text in a block of its own, and that text once more,
    // with its line feed, in its document's.
    [[nodiscard]] static qint64 heldBytes(qsizetype length);

    // Texts compare by canonical equivalence, coordinates as numbers (so 0
    // equals -0); lines key maps, so equal lines hash equally.
    friend bool operator==(const TextLine& a, const TextLine& b);

    // The object {"text","page","x","y","width","height"}; decoding needs all
    // six keys, ignores others and throws DecodingError.
    [[nodiscard]] QByteArray toJson() const;
    [[nodiscard]] static TextLine fromJson(QByteArrayView json);
};

size_t qHash(const TextLine& line, size_t seed = 0) noexcept;

// The lines' texts, one per line: what the classifier and search read.
QString joinedText(const QList<TextLine>& lines);

// What `lines` take as the application holds them (TextLine::heldBytes()).
[[nodiscard]] qint64 heldBytes(const QList<TextLine>& lines);

} // namespace kestrovalen
