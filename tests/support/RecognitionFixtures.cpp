#include "RecognitionFixtures.h"

#include <QBuffer>
#include <QFont>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

namespace kestrovalen::test {

namespace {

QByteArray pdfString(const QString& text)
{
    QByteArray out = "(";
    for (const char c : text.toLatin1()) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + ")";
}

} // namespace

QByteArray textPdf(const QList<QStringList>& pages, bool invisible, QSizeF mediaBox)
{
    QList<QByteArray> objects; // object n is objects[n - 1]
    objects.append("<< /Type /Catalog /Pages 2 0 R >>");
    objects.append(QByteArray()); // page tree, filled in below
    objects.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    QByteArray kids;
    for (const QStringList& lines : pages) {
        QByteArray content = "BT /F1 12 Tf ";
        if (invisible)
            content += "3 Tr ";
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const double baseline = mediaBox.height() - kPdfFirstBaseline - kPdfLineStep * double(i);
            content += "1 0 0 1 " + QByteArray::number(kPdfLeft) + " " + QByteArray::number(baseline) + " Tm "
                + pdfString(lines[i]) + " Tj ";
        }
        content += "ET";
        const int pageNumber = int(objects.size()) + 1;
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + QByteArray::number(mediaBox.width()) + " "
                       + QByteArray::number(mediaBox.height()) + "] /Resources << /Font << /F1 3 0 R >> >> /Contents "
                       + QByteArray::number(pageNumber + 1) + " 0 R >>");
        objects.append("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream");
        kids += QByteArray::number(pageNumber) + " 0 R ";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages.size()) + " >>";

    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
        + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

QImage textImage(const QStringList& lines, int dpi, double degrees)
{
    const int width = int(8.27 * dpi);
    const int height = int(11.69 * dpi);
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    const int dotsPerMeter = int(dpi / 0.0254 + 0.5);
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.translate(width / 2.0, height / 2.0);
    painter.rotate(degrees);
    painter.translate(-width / 2.0, -height / 2.0);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12 * dpi / 72);
    painter.setFont(font);
    painter.setPen(Qt::black);
    for (qsizetype i = 0; i < lines.size(); ++i)
        painter.drawText(QPointF(dpi, dpi + (24.0 * double(i) + 12) * dpi / 72), lines[i]);
    return image;
}

QByteArray imagePdf(const QList<QImage>& images, int dpi)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(dpi);
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter;
    for (qsizetype i = 0; i < images.size(); ++i) {
        const QImage& image = images[i];
        const QPageSize size(QSizeF(image.width() * 72.0 / dpi, image.height() * 72.0 / dpi), QPageSize::Point);
        writer.setPageSize(size);
        if (i == 0)
            painter.begin(&writer);
        else
            writer.newPage();
        painter.drawImage(QRect(0, 0, image.width(), image.height()), image);
    }
    painter.end();
    return bytes;
}

QStringList texts(const QList<TextLine>& lines)
{
    QStringList result;
    for (const TextLine& line : lines)
        result.append(line.text);
    return result;
}

} // namespace kestrovalen::test
