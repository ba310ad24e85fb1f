/*
 * Makes test input in memory: PDFs, TIFF, JPEG and HEIF images and zlib streams, with helpers that
 * run qpdf and pdftotext. The PDF builders collect object bodies in a list and pass it to
 * objectsPdf; a body's place in the list, counted from 1, is its object number, so references such
 * as "2 0 R" must change whenever the order does. spreadsheetPdf passes text through deflated and
 * contentPdf, and the image builders write their fields byte by byte. A fixture, program or
 * encoder that fails yields an empty result, not an error.
 */
#include "HostileFiles.h"

#include "RecognitionFixtures.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <libheif/heif.h>
#include <zlib.h>

#include <cstring>

namespace kestrovalen::test {

QByteArray deflated(const QByteArray& chunk, qint64 times)
{
    z_stream z {};
    deflateInit(&z, Z_BEST_SPEED);
    QByteArray out;
    char buffer[1 << 16];
    // Runs once more than `times`: the extra pass brings no input and only finishes the stream.
    // With times = 1, pass 0 feeds the chunk and pass 1 ends it.
    for (qint64 i = 0; i <= times; ++i) {
        const bool last = i == times;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(last ? nullptr : chunk.constData()));
        z.avail_in = last ? 0 : uInt(chunk.size());
        // A full buffer may mean that zlib has more to give, so the call repeats until space is
        // left over; by then this pass's input is used up too.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer, qsizetype(sizeof buffer - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// /Length is the size of `content` as passed in, so content under a filter must arrive already
// encoded. The same holds for `form`.
QByteArray contentPdf(const QByteArray& content, const QByteArray& contentKeys, int pages, const QByteArray& form,
    const QByteArray& formKeys)
{
    // 1 catalogue, 2 page tree, 3 font, 4 content, 5 form, 6… pages
    QList<QByteArray> objects;
    // The second entry is a placeholder: the page tree can only be written once the page numbers
    // are known, but it must keep its place as object 2.
    objects << "<< /Type /Catalog /Pages 2 0 R >>" << QByteArray()
            << "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"
            << "<< /Length " + QByteArray::number(content.size()) + contentKeys + " >>\nstream\n" + content
            + "\nendstream"
            << "<< /Type /XObject /Subtype /Form /BBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Length "
            + QByteArray::number(form.size()) + formKeys + " >>\nstream\n" + form + "\nendstream";
    // Object 5 is written even without a form, so that pages start at 6 either way; the pages just
    // do not name it.
    const QByteArray resources = form.isEmpty() ? "<< /Font << /F1 3 0 R >> >>"
                                                : "<< /Font << /F1 3 0 R >> /XObject << /Fm1 5 0 R >> >>";
    QByteArray kids;
    for (int page = 0; page < pages; ++page) {
        // Read before the append, this is the number the page is about to get: five objects are in
        // the list, so the first page is 6.
        kids += QByteArray::number(objects.size() + 1) + " 0 R ";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources " + resources
                + " /Contents 4 0 R >>";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";

    return objectsPdf(objects);
}

QByteArray documentFixture(const QString& name)
{
    QFile file(QStringLiteral(KESTROVALEN_FIXTURES "/documents/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray spreadsheetPdf(int pages)
{
    QByteArray content = "BT /F1 4 Tf\n";
    for (int row = 0; row < 180; ++row) {
        // Positions stay on the A4 page: column 39 starts at 8 + 39 × 14.5 = 573.5 of 595, and row
        // 179 sits at 830 - 179 × 4.6 = 6.6.
        for (int column = 0; column < 40; ++column) {
            const int cell = row * 40 + column;
            // Tm sets an absolute position, so no cell depends on the one before it. Cell 1 reads
            // "940,1": 7919 % 997 is 940.
            content += "1 0 0 1 " + QByteArray::number(8 + column * 14.5, 'f', 2) + ' '
                + QByteArray::number(830 - row * 4.6, 'f', 2) + " Tm (" + QByteArray::number(cell * 7919 % 997) + ','
                + QByteArray::number(cell % 10) + ") Tj\n";
        }
    }
    return contentPdf(deflated(content + "ET", 1), " /Filter /FlateDecode", pages);
}

QStringList pdftotextWords(const QByteArray& pdf)
{
    QProcess reader;
    // The two dashes make pdftotext read standard input and write standard output, so no file is
    // needed.
    reader.start(QStringLiteral("pdftotext"), {QStringLiteral("-"), QStringLiteral("-")});
    if (!reader.waitForStarted())
        return {};
    reader.write(pdf);
    // pdftotext sees the end of its input only when this channel closes; without it the unlimited
    // wait below could hang.
    reader.closeWriteChannel();
    if (!reader.waitForFinished(-1))
        return {};
    return sortedWords(QString::fromUtf8(reader.readAllStandardOutput()));
}

// Sorting lets texts be compared whatever order a reader found the words in. Repeated words stay,
// so their number counts as well.
QStringList sortedWords(const QString& text)
{
    QStringList words = text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    words.sort();
    return words;
}

QByteArray qpdfEncrypted(const QByteArray& pdf, const QStringList& encryptArgs)
{
    // Removed with everything in it on return, so the result is read into memory before that.
    QTemporaryDir folder;
    const QString in = folder.filePath(QStringLiteral("in.pdf"));
    const QString out = folder.filePath(QStringLiteral("out.pdf"));
    QFile file(in);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
        return {};
    // Closing writes out what QFile still buffers; qpdf would otherwise read a file cut short.
    file.close();
    QProcess qpdf;
    // RC4 is written only on request: old files still use it.
    qpdf.start(QStringLiteral("qpdf"),
        QStringList {QStringLiteral("--allow-weak-crypto"), QStringLiteral("--encrypt")} + encryptArgs
            + QStringList {QStringLiteral("--"), in, out});
    // Exit status 3: written, with warnings.
    if (!qpdf.waitForFinished(-1) || qpdf.exitStatus() != QProcess::NormalExit
        || (qpdf.exitCode() != 0 && qpdf.exitCode() != 3))
        return {};
    QFile result(out);
    return result.open(QIODevice::ReadOnly) ? result.readAll() : QByteArray();
}

// Empty when libheif has no HEVC encoder or encoding fails. A `mainBrand` that is not four bytes
// long leaves the encoder's brand in place, and the list of compatible brands is not touched.
QByteArray heifFile(const QImage& source, const QByteArray& mainBrand, const std::optional<QByteArray>& exif)
{
    // The row copy below relies on exactly three bytes per pixel.
    const QImage image = source.convertToFormat(QImage::Format_RGB888);
    heif_context* context = heif_context_alloc();
    heif_image* raw = nullptr;
    heif_image_create(image.width(), image.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw);
    heif_image_add_plane(raw, heif_channel_interleaved, image.width(), image.height(), 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
    // Row by row, because QImage and libheif may each pad their rows to a different length.
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(plane + y * stride, image.constScanLine(y), size_t(image.width()) * 3);
    heif_encoder* encoder = nullptr;
    QByteArray bytes;
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok) {
        heif_image_handle* handle = nullptr;
        if (heif_context_encode_image(context, raw, encoder, nullptr, &handle).code == heif_error_Ok) {
            // Exif data is attached to an encoded image, so this needs the handle and must come
            // before the file is written.
            if (exif)
                heif_context_add_exif_metadata(context, handle, exif->constData(), int(exif->size()));
            // libheif hands over the finished file through this callback; `userdata` is the
            // address of `bytes` given to heif_context_write.
            heif_writer writer {1, [](heif_context*, const void* data, size_t size, void* userdata) {
                                    static_cast<QByteArray*>(userdata)->append(
                                        static_cast<const char*>(data), qsizetype(size));
                                    return heif_error {heif_error_Ok, heif_suberror_Unspecified, ""};
                                }};
            heif_context_write(context, &writer, &bytes);
            heif_image_handle_release(handle);
        }
        heif_encoder_release(encoder);
    }
    heif_image_release(raw);
    heif_context_free(context);
    // The main brand is the first field of the file type box, after its size and name.
    if (bytes.size() >= 12 && bytes.mid(4, 4) == "ftyp" && mainBrand.size() == 4)
        bytes.replace(8, 4, mainBrand);
    return bytes;
}

} // namespace kestrovalen::test

namespace kestrovalen::test {

namespace {

void putBig32(QByteArray& out, quint32 value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((value >> shift) & 0xFF));
}

// Writes the lowest `bytes` bytes, least significant first: 300 in two bytes becomes 2C 01.
void putLittle(QByteArray& out, quint32 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xFF));
}

} // namespace

// The new segment goes right behind the two-byte start marker, so `jpeg` must begin with that
// marker; all that follows it is kept as it was.
QByteArray withOrientation(const QByteArray& jpeg, int orientation)
{
    // A TIFF structure of one directory with one entry: the orientation.
    QByteArray tiff("MM\0*\0\0\0\x08\0\x01", 10);
    // Tag 0x0112, type 3 (16 bits), count 1. The header's "MM" makes every number big-endian, so
    // the value takes the first two bytes of its four-byte field.
    tiff += QByteArray("\x01\x12\0\x03\0\0\0\x01", 8);
    tiff += char(0);
    tiff += char(orientation);
    tiff += QByteArray(2, '\0'); // padding of the value
    tiff += QByteArray(4, '\0'); // no next directory
    const QByteArray body = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xFF\xE1");
    // The length counts its own two bytes but not the marker: a body of 6 + 26 bytes gives 34,
    // written 00 22.
    segment += char((body.size() + 2) >> 8);
    segment += char((body.size() + 2) & 0xFF);
    return jpeg.left(2) + segment + body + jpeg.mid(2);
}

QByteArray tiffPages(const QList<QImage>& pages, int dpi)
{
    QList<TiffPage> resolved;
    for (const QImage& page : pages)
        resolved << TiffPage {page, dpi, dpi};
    return tiffPages(resolved);
}

// Each page is laid out as pixels, directory, then resolution values. Directories form a chain:
// each one's offset is filled in, once known, at the place `previousNext` remembers, first in the
// header and then at the end of the directory before.
QByteArray tiffPages(const QList<TiffPage>& pages)
{
    QByteArray out("II*\0\0\0\0\0", 8);
    qsizetype previousNext = 4; // where the offset of the next directory goes
    for (const TiffPage& page : pages) {
        const QImage grey = page.image.convertToFormat(QImage::Format_Grayscale8);
        const quint32 pixels = quint32(out.size());
        // Only `width` bytes of each row are taken, without QImage's padding, to match the byte
        // count in tag 279.
        for (int y = 0; y < grey.height(); ++y)
            out.append(reinterpret_cast<const char*>(grey.constScanLine(y)), grey.width());
        // TIFF wants directories at even offsets.
        if (out.size() % 2)
            out.append('\0');
        const quint32 directory = quint32(out.size());
        for (int i = 0; i < 4; ++i)
            out[previousNext + i] = char((directory >> (8 * i)) & 0xFF);
        const bool resolved = page.xDpi > 0;
        // Must equal the number of entry() calls below, since the offset of the resolution values
        // is worked out from it: with 12 entries they start 2 + 144 + 4 = 150 bytes into the
        // directory.
        const int entries = resolved ? 12 : 9;
        const quint32 rationals = directory + 2 + 12 * entries + 4;
        putLittle(out, entries, 2);
        // The count is 1 for every tag used here. In little-endian order a 16-bit value written as
        // four bytes still lands in the first two, so one helper serves both sizes.
        auto entry = [&](quint16 tag, quint16 type, quint32 value) {
            putLittle(out, tag, 2);
            putLittle(out, type, 2);
            putLittle(out, 1, 4);
            putLittle(out, value, 4);
        };
        // TIFF requires entries in ascending tag order.
        entry(256, 4, quint32(grey.width()));
        entry(257, 4, quint32(grey.height()));
        entry(258, 3, 8);
        entry(259, 3, 1);
        entry(262, 3, 1);
        entry(273, 4, pixels);
        entry(277, 3, 1);
        entry(278, 4, quint32(grey.height()));
        entry(279, 4, quint32(grey.width() * grey.height()));
        if (resolved) {
            entry(282, 5, rationals);
            entry(283, 5, rationals + 8);
            entry(296, 3, 2);
        }
        previousNext = out.size();
        // Stays zero on the last page, which ends the chain.
        putLittle(out, 0, 4);
        if (resolved) {
            // Fractions over 1, across before down, as the offsets in tags 282 and 283 expect.
            for (const int dpi : {page.xDpi, page.yDpi}) {
                putLittle(out, quint32(dpi), 4);
                putLittle(out, 1, 4);
            }
        }
    }
    return out;
}

QByteArray pageTreeLoopPdf(const QStringList& lines)
{
    QByteArray content = "BT /F1 12 Tf 72 760 Td";
    // Lines go in unescaped, so a backslash or an unpaired parenthesis would alter the PDF string.
    // Each Td moves 20 points down: 760, 740, 720.
    for (const QString& line : lines)
        content += " (" + line.toLatin1() + ") Tj 0 -20 Td";
    content += " ET";
    // The page tree names itself among its kids.
    return objectsPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"});
}

QByteArray deepPageTreePdf(int depth, const QStringList& lines)
{
    QByteArray content = "BT /F1 12 Tf 72 760 Td";
    for (const QString& line : lines)
        content += " (" + line.toLatin1() + ") Tj 0 -20 Td";
    content += " ET";
    // 1 catalogue, 2 font, 3 content, 4… the nodes, the page last
    QList<QByteArray> objects {"<< /Type /Catalog /Pages 4 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream"};
    // The node at level n is object n + 4, its parent n + 3 and its kid n + 5. With depth 2,
    // objects 4 and 5 are nodes and 6 is the page; with depth 0 the catalogue points straight at
    // the page.
    for (int level = 0; level <= depth; ++level) {
        const QByteArray parent = level > 0 ? " /Parent " + QByteArray::number(level + 3) + " 0 R" : QByteArray();
        objects << (level < depth ? "<< /Type /Pages /Kids [" + QByteArray::number(level + 5) + " 0 R] /Count 1" + parent + " >>"
                                  : "<< /Type /Page" + parent
                                      + " /MediaBox [0 0 595 842] /Resources << /Font << /F1 2 0 R >> >> /Contents 3 0 R >>");
    }
    return objectsPdf(objects);
}

QByteArray pagelessLoopPdf()
{
    return objectsPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [2 0 R] /Count 1 >>"});
}

QByteArray jbig2BombPdf(quint32 side)
{
    // Page information, then one generic region coded with MMR: every row
    // white like the one above it, one bit per row.
    QByteArray jbig2;
    putBig32(jbig2, 0);
    jbig2 += QByteArray("\x30\x00\x01", 3);
    // Length of the segment's data: four 32-bit fields and three bytes.
    putBig32(jbig2, 19);
    putBig32(jbig2, side);
    putBig32(jbig2, side);
    putBig32(jbig2, 0);
    putBig32(jbig2, 0);
    jbig2 += QByteArray(3, '\0');
    // One set bit says "same as the row above", rounded up to whole bytes: a side of 10,000 takes
    // 1,250 bytes for 100 million pixels.
    const QByteArray rows((side + 7) / 8, char(0xFF));
    putBig32(jbig2, 1);
    jbig2 += QByteArray("\x26\x00\x01", 3);
    // 17 bytes of region information (four 32-bit fields and a byte), one byte of coding flags,
    // then the rows.
    putBig32(jbig2, quint32(17 + 1 + rows.size()));
    putBig32(jbig2, side);
    putBig32(jbig2, side);
    putBig32(jbig2, 0);
    putBig32(jbig2, 0);
    jbig2 += QByteArray("\x00\x01", 2);
    jbig2 += rows;
    const QByteArray content = "q 595 0 0 842 0 0 cm /Im1 Do Q";
    // The dictionary claims a small picture.
    return objectsPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im1 5 0 R >> >> /Contents 4 0 R >>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /XObject /Subtype /Image /Width 1000 /Height 1000 /ColorSpace /DeviceGray /BitsPerComponent 1 "
        "/Filter /JBIG2Decode /Length "
            + QByteArray::number(jbig2.size()) + " >>\nstream\n" + jbig2 + "\nendstream"});
}

} // namespace kestrovalen::test
