#include "HostileFiles.h"

#include "RecognitionFixtures.h"

#include <QFile>
#include <QProcess>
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
    for (qint64 i = 0; i <= times; ++i) {
        const bool last = i == times;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(last ? nullptr : chunk.constData()));
        z.avail_in = last ? 0 : uInt(chunk.size());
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

QByteArray contentPdf(const QByteArray& content, const QByteArray& contentKeys, int pages, const QByteArray& form,
    const QByteArray& formKeys)
{
    // 1 catalogue, 2 page tree, 3 font, 4 content, 5 form, 6… pages
    QList<QByteArray> objects;
    objects << "<< /Type /Catalog /Pages 2 0 R >>" << QByteArray()
            << "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"
            << "<< /Length " + QByteArray::number(content.size()) + contentKeys + " >>\nstream\n" + content
            + "\nendstream"
            << "<< /Type /XObject /Subtype /Form /BBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Length "
            + QByteArray::number(form.size()) + formKeys + " >>\nstream\n" + form + "\nendstream";
    const QByteArray resources = form.isEmpty() ? "<< /Font << /F1 3 0 R >> >>"
                                                : "<< /Font << /F1 3 0 R >> /XObject << /Fm1 5 0 R >> >>";
    QByteArray kids;
    for (int page = 0; page < pages; ++page) {
        kids += QByteArray::number(objects.size() + 1) + " 0 R ";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources " + resources
                + " /Contents 4 0 R >>";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";

    return objectsPdf(objects);
}

QByteArray qpdfEncrypted(const QByteArray& pdf, const QStringList& encryptArgs)
{
    QTemporaryDir folder;
    const QString in = folder.filePath(QStringLiteral("in.pdf"));
    const QString out = folder.filePath(QStringLiteral("out.pdf"));
    QFile file(in);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
        return {};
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

QByteArray heifFile(const QImage& source, const QByteArray& mainBrand, const std::optional<QByteArray>& exif)
{
    const QImage image = source.convertToFormat(QImage::Format_RGB888);
    heif_context* context = heif_context_alloc();
    heif_image* raw = nullptr;
    heif_image_create(image.width(), image.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw);
    heif_image_add_plane(raw, heif_channel_interleaved, image.width(), image.height(), 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(plane + y * stride, image.constScanLine(y), size_t(image.width()) * 3);
    heif_encoder* encoder = nullptr;
    QByteArray bytes;
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok) {
        heif_image_handle* handle = nullptr;
        if (heif_context_encode_image(context, raw, encoder, nullptr, &handle).code == heif_error_Ok) {
            if (exif)
                heif_context_add_exif_metadata(context, handle, exif->constData(), int(exif->size()));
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
