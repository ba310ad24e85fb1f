/*
 * Makes the test documents in memory: PDFs with real text, page images, and PDFs that hold just
 * images. Lines or placed texts become content streams in pdfFromPages, and objectsPdf numbers the
 * objects and adds the cross-reference table. Images start in paintedPage, and scannedImage lays
 * grain and specks over its result. Both routes measure in points from the top-left corner and
 * share alignedX, but the PDF route takes widths from the table here while the painted route asks
 * the font in use. Painting text needs a running QGuiApplication.
 */
#include "RecognitionFixtures.h"

#include "kit/extraction/PDFBuilder.h"
#include "kit/extraction/ScanProcessor.h"

#include <QBuffer>
#include <QFont>
#include <QFontMetricsF>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <random>

namespace kestrovalen::test {

namespace {

// Writes the text as a PDF literal string, one byte per character, so "a(b" comes out as (a\(b).
QByteArray pdfString(const QString& text)
{
    QByteArray out = "(";
    for (const QChar ch : text) {
        // WinAnsiEncoding is Latin-1 but for a few places such as the euro sign.
        const char c = ch == QChar(0x20AC) ? '\x80' : QString(ch).toLatin1().at(0);
        // A bare parenthesis could end or unbalance the string, and a bare backslash would start
        // an escape.
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + ")";
}

// Helvetica's advance widths (thousandths of the size) of the printable ASCII
// characters, from Adobe's metrics; the few others a payslip needs below.
constexpr int kAsciiWidths[95] = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278, // space to /
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556, // 0 to ?
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778, // @ to O
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,  // P to _
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,  // ` to o
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584,       // p to ~
};

// The table starts at the space, code 32, so 'A' (65) reads entry 33, which is 667.
int helveticaAdvance(QChar c)
{
    if (c.unicode() >= 32 && c.unicode() < 127)
        return kAsciiWidths[c.unicode() - 32];
    switch (c.unicode()) {
    case 0x00C4: return 667; // Ä
    case 0x00D6: return 778; // Ö
    case 0x00DC: return 722; // Ü
    case 0x00DF: return 611; // ß
    case 0x00B7: return 278; // ·
    case 0x00A7: return 556; // §
    case 0x00B0: return 400; // °
    default: return 556;     // ä ö ü é € and the rest of Latin-1's letters
    }
}

// The width must be in points like `x`: a right-aligned text at 523 that is 100 wide starts at
// 423.
double alignedX(const PlacedText& text, double width)
{
    if (text.align & Qt::AlignRight)
        return text.x - width;
    if (text.align & Qt::AlignHCenter)
        return text.x - width / 2;
    return text.x;
}

// Objects 1 to 3 are the catalogue, the page tree and the font, and the references in the strings
// below rely on those numbers. Each page then adds two objects, itself and its content stream: 4
// and 5 for the first page, 6 and 7 for the second.
QByteArray pdfFromPages(const QList<PlacedPage>& pages, bool invisible, QSizeF mediaBox)
{
    QList<QByteArray> objects; // object n is objects[n - 1]
    objects.append("<< /Type /Catalog /Pages 2 0 R >>");
    objects.append(QByteArray()); // page tree, filled in below
    objects.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    QByteArray kids;
    for (const PlacedPage& texts : pages) {
        QByteArray content = "BT ";
        // Text rendering mode 3 neither fills nor strokes the glyphs, yet the text can still be
        // extracted.
        if (invisible)
            content += "3 Tr ";
        for (const PlacedText& text : texts) {
            const double x = alignedX(text, helveticaWidth(text.text, text.size));
            // PDF measures y upwards from the bottom edge, so a baseline 72 pt below the top of an
            // A4 page lands at 841.89 - 72 = 769.89. Tm sets the whole matrix anew, which keeps a
            // text's place independent of the one before it.
            content += "/F1 " + QByteArray::number(text.size) + " Tf 1 0 0 1 " + QByteArray::number(x) + " "
                + QByteArray::number(mediaBox.height() - text.baseline) + " Tm " + pdfString(text.text) + " Tj ";
        }
        content += "ET";
        // The number the page object is about to get; its content must be appended right after it,
        // since /Contents points to the next number.
        const int pageNumber = int(objects.size()) + 1;
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + QByteArray::number(mediaBox.width()) + " "
                       + QByteArray::number(mediaBox.height()) + "] /Resources << /Font << /F1 3 0 R >> >> /Contents "
                       + QByteArray::number(pageNumber + 1) + " 0 R >>");
        objects.append("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream");
        kids += QByteArray::number(pageNumber) + " 0 R ";
    }
    // The tree can be written only now that the page numbers are known; its slot was taken early
    // to keep it object 2.
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages.size()) + " >>";

    return objectsPdf(objects);
}

// An A4 page at `dpi` with the texts drawn in `family`, turned by `degrees`
// about the centre.
QImage paintedPage(const PlacedPage& texts, int dpi, double degrees, const QString& family, QColor paper, QColor ink)
{
    const int width = int(8.27 * dpi);
    const int height = int(11.69 * dpi);
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(paper);
    // An inch is 0.0254 m, so 200 dpi is stored as 7874 dots per metre.
    const int dotsPerMeter = int(dpi / 0.0254 + 0.5);
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // QPainter rotates about its origin, so the origin moves to the centre for the turn and back
    // afterwards. The paper colour was filled in before this, so the corners of a tilted page are
    // not left blank.
    painter.translate(width / 2.0, height / 2.0);
    painter.rotate(degrees);
    painter.translate(-width / 2.0, -height / 2.0);
    painter.setPen(ink);
    const double pixelsPerPoint = dpi / 72.0;
    for (const PlacedText& text : texts) {
        QFont font(family);
        // Sizing in pixels ties the text to `dpi` alone: 12 pt at 300 dpi is 50 pixels. Qt rejects
        // a pixel size of zero, hence the minimum of 1.
        font.setPixelSize(std::max(1, int(std::lround(text.size * pixelsPerPoint))));
        painter.setFont(font);
        // The font reports its width in pixels, while alignedX works in points.
        const double x = alignedX(text, QFontMetricsF(font).horizontalAdvance(text.text) / pixelsPerPoint);
        painter.drawText(QPointF(x * pixelsPerPoint, text.baseline * pixelsPerPoint), text.text);
    }
    return image;
}

} // namespace

// Nothing wraps or breaks pages here: on A4 the 40th line would have its baseline at 72 + 39 * 20
// = 852, below the page's edge.
QByteArray textPdf(const QList<QStringList>& pages, bool invisible, QSizeF mediaBox)
{
    QList<PlacedPage> placed;
    for (const QStringList& lines : pages) {
        PlacedPage page;
        for (qsizetype i = 0; i < lines.size(); ++i)
            page.append(PlacedText{lines[i], kPdfLeft, kPdfFirstBaseline + kPdfLineStep * double(i), Qt::AlignLeft, 12});
        placed.append(page);
    }
    return pdfFromPages(placed, invisible, mediaBox);
}

QByteArray layoutPdf(const QList<PlacedPage>& pages, QSizeF mediaBox)
{
    return pdfFromPages(pages, false, mediaBox);
}

// Adds up plain advances without kerning, as Tj sets them: "AB" is 1334 units, 16.008 pt at size
// 12.
double helveticaWidth(const QString& text, double size)
{
    int units = 0;
    for (const QChar c : text)
        units += helveticaAdvance(c);
    return units * size / 1000;
}

// The extra 12 pt puts the first baseline at 84, so that the top of the line, not its baseline, is
// about one inch down.
QImage textImage(const QStringList& lines, int dpi, double degrees)
{
    PlacedPage page;
    for (qsizetype i = 0; i < lines.size(); ++i)
        page.append(PlacedText{lines[i], 72, 72 + 24.0 * double(i) + 12, Qt::AlignLeft, 12});
    return paintedPage(page, dpi, degrees, QStringLiteral("DejaVu Sans"), Qt::white, Qt::black);
}

QImage scannedImage(const PlacedPage& page, int dpi, double degrees, double noise, quint32 seed)
{
    QImage image = paintedPage(page, dpi, degrees, QStringLiteral("Liberation Sans"), QColor(246, 245, 241),
                               QColor(28, 28, 30));
    // The normal distribution below needs a deviation above zero, so this return has to come
    // first.
    if (noise <= 0)
        return image;
    // Grain and specks draw from this one generator in turn, so reordering the draws changes the
    // image for a given seed. The standard fixes the generator's numbers but not how distributions
    // use them, so another standard library may give other pixels.
    std::mt19937 random(seed);
    std::normal_distribution<double> grain(0, noise);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // One shift serves all three channels, which keeps the grain grey; the clamp stops 246
            // + 12 from wrapping past 255.
            const int shift = int(std::lround(grain(random)));
            const auto channel = [&](int value) { return std::clamp(value + shift, 0, 255); };
            row[x] = qRgb(channel(qRed(row[x])), channel(qGreen(row[x])), channel(qBlue(row[x])));
        }
    }
    // Dust: a dark speck of one or two pixels per 40,000.
    std::uniform_int_distribution<int> column(0, image.width() - 2);
    std::uniform_int_distribution<int> line(0, image.height() - 2);
    for (qint64 i = 0; i < qint64(image.width()) * image.height() / 40000; ++i) {
        const int x = column(random);
        const int y = line(random);
        image.setPixel(x, y, qRgb(60, 60, 60));
        // Every second speck is two pixels wide; `column` ends at width - 2 so that x + 1 stays
        // inside the image.
        if (i % 2)
            image.setPixel(x + 1, y, qRgb(90, 90, 90));
    }
    return image;
}

QByteArray objectsPdf(const QList<QByteArray>& objects)
{
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, since the table must give the byte where "n 0 obj"
        // begins; the first is 9, the length of the header line.
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // Entry 0 heads the list of free objects, hence one entry more than there are objects. Each
    // entry must be exactly 20 bytes, which is why a space precedes the newline.
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
        + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

QByteArray imagePdf(const QList<QImage>& images, int dpi)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    // With the resolution equal to the scan's and no margins, one painter unit is one image pixel,
    // so the image is drawn unscaled from the corner.
    writer.setResolution(dpi);
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter;
    for (qsizetype i = 0; i < images.size(); ++i) {
        const QImage& image = images[i];
        const QPageSize size(QSizeF(image.width() * 72.0 / dpi, image.height() * 72.0 / dpi), QPageSize::Point);
        writer.setPageSize(size);
        // A page size applies to the page opened next, so it is set before begin() opens the first
        // page and before newPage() opens a later one.
        if (i == 0)
            painter.begin(&writer);
        else
            writer.newPage();
        painter.drawImage(QRect(0, 0, image.width(), image.height()), image);
    }
    // Ending the painter completes the PDF in `bytes`, so it must come before the return.
    painter.end();
    return bytes;
}

// `text` is called with 0 to pages - 1. Just the JPEG of a page is kept, not its image, which
// limits memory for long books. A page that fails to encode is left out, and the result is empty
// if no PDF can be built.
QByteArray scannedBook(int pages, int dpi, const std::function<QStringList(int page)>& text)
{
    QList<ScanPage> scanned;
    for (int page = 0; page < pages; ++page) {
        const QImage image = textImage(text(page), dpi);
        if (const std::optional<QByteArray> jpeg = ScanProcessor::encodeJPEG(image, 0.75))
            scanned << ScanPage(QUuid::createUuid(), *jpeg, {}, image.width(), image.height(), dpi, {}, false);
    }
    return PDFBuilder::pdf(scanned).value_or(QByteArray());
}

QStringList texts(const QList<TextLine>& lines)
{
    QStringList result;
    for (const TextLine& line : lines)
        result.append(line.text);
    return result;
}

} // namespace kestrovalen::test
