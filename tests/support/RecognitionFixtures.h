#pragma once

#include "kit/extraction/TextLine.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QSizeF>
#include <QStringList>

namespace kestrovalen::test {

// Layout of the text PDFs below: Helvetica 12 pt, first baseline 72 pt below
// the top edge, one line every 20 pt, left edge at 72 pt.
inline constexpr double kPdfLeft = 72;
inline constexpr double kPdfFirstBaseline = 72;
inline constexpr double kPdfLineStep = 20;
inline const QSizeF kA4Points(595.28, 841.89);

// A PDF written by hand whose pages carry the given lines as text (drawn, or
// invisible like the text layer of a scan). Latin-1 text only.
[[nodiscard]] QByteArray textPdf(const QList<QStringList>& pages, bool invisible = false,
                                 QSizeF mediaBox = kA4Points);

// A white A4 page at `dpi` with the lines drawn in black, 12 pt, one line
// every 24 pt starting one inch from the top-left corner, rotated by
// `degrees` about the centre.
[[nodiscard]] QImage textImage(const QStringList& lines, int dpi = 300, double degrees = 0);

// A PDF whose pages are the given images (no text layer), each at `dpi`.
[[nodiscard]] QByteArray imagePdf(const QList<QImage>& images, int dpi);

// Share of the words of `truth` found among the recognised words (inline:
// the recognition benchmark reports the same measure).
[[nodiscard]] inline double wordAccuracy(const QStringList& truth, const QList<TextLine>& lines)
{
    QHash<QString, int> seen;
    for (const TextLine& line : lines)
        for (const QString& word : line.text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            ++seen[word];
    int total = 0;
    int found = 0;
    for (const QString& line : truth) {
        for (const QString& word : line.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            ++total;
            if (seen.value(word) > 0) {
                --seen[word];
                ++found;
            }
        }
    }
    return total == 0 ? 1.0 : double(found) / total;
}

// Texts of lines, for readable assertions.
[[nodiscard]] QStringList texts(const QList<TextLine>& lines);

} // namespace kestrovalen::test
