/*
 * Builds PDFs in which each page shows one JPEG over its full area. The public functions differ in
 * where the JPEGs come from: ready-made scans, images encoded here, or the rendered pages of an
 * existing PDF. All of them pass each picture through jpegPage, which checks it and fixes its size
 * in points, and then call writePdf once to assemble the file in memory. The pdf overloads leave
 * out pictures that fail, whereas compactScan gives up on the whole document.
 */
#include "kit/extraction/PDFBuilder.h"

#include "kit/extraction/ImageDecoding_p.h"
#include "kit/extraction/PdfDocument_p.h"
#include "kit/extraction/ScanProcessor.h"

#include <QTextBoundaryFinder>

#include <poppler-qt6.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cmath>
#include <vector>

namespace kestrovalen {

namespace {

constexpr double kPointsPerInch = 72;

struct JpegPage {
    QByteArray jpeg;
    detail::JpegHeader header;
    double width = 0; // points
    double height = 0;
    bool interpolate = false;
};

// 2480 pixels at 300 dpi make 595.2 points. A dpi of zero gives an infinite or undefined size,
// which jpegPage then turns away.
QSizeF pointsOf(qint64 pixelWidth, qint64 pixelHeight, double dpi)
{
    return QSizeF(double(pixelWidth) * kPointsPerInch / dpi, double(pixelHeight) * kPointsPerInch / dpi);
}

// The pixel size and colour components come from the JPEG's own header, the page size from the
// caller, so the two needn't share a resolution. Gives nothing for bytes without a usable header
// or for a size that isn't finite and positive.
std::optional<JpegPage> jpegPage(QByteArray jpeg, QSizeF points, bool interpolate)
{
    const std::optional<detail::JpegHeader> header = detail::jpegHeader(jpeg);
    const double width = points.width();
    const double height = points.height();
    if (!header || !std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0)
        return std::nullopt;
    return JpegPage{std::move(jpeg), *header, width, height, interpolate};
}

std::string number(double value)
{
    // Fixed notation matters because PDF numbers have no exponent form, and QByteArray::number
    // ignores the locale, so the decimal sign stays a dot.
    return QByteArray::number(value, 'f', 4).toStdString();
}

QPDFObjectHandle imageObject(QPDF& pdf, const JpegPage& page)
{
    // Indexed by the component count: 1 is gray, 3 RGB, 4 CMYK. The empty entries only fill the
    // gaps, and a header with more than four components must not get here.
    static const char* const spaces[] = {"", "/DeviceGray", "", "/DeviceRGB", "/DeviceCMYK"};
    std::string dict = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(page.header.width) + " /Height "
        + std::to_string(page.header.height) + " /ColorSpace " + spaces[page.header.components]
        + " /BitsPerComponent 8";
    // Adobe's CMYK JPEGs store their ink inverted.
    if (page.header.components == 4 && page.header.adobe)
        dict += " /Decode [1 0 1 0 1 0 1 0]";
    if (page.interpolate)
        dict += " /Interpolate true";
    dict += " >>";
    QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf);
    image.replaceDict(QPDFObjectHandle::parse(dict));
    // Naming the filter declares the data as already encoded; the null means that it has no decode
    // parameters.
    image.replaceStreamData(page.jpeg.toStdString(), QPDFObjectHandle::newName("/DCTDecode"),
                            QPDFObjectHandle::newNull());
    return image;
}

// Writes each JPEG as the only content of its page, passed through as
// /DCTDecode so that no generation is lost.
std::optional<QByteArray> writePdf(const std::vector<JpegPage>& pages, const std::optional<QString>& creator)
{
    // Also reached when the caller skipped every picture, so a PDF without pages is never
    // produced.
    if (pages.empty())
        return std::nullopt;
    try {
        QPDF pdf;
        pdf.emptyPDF();
        QPDFPageDocumentHelper document(pdf);
        for (const JpegPage& page : pages) {
            const std::string w = number(page.width);
            const std::string h = number(page.height);
            // An image fills the unit square in PDF, so the matrix stretches it to w by h points,
            // the same numbers as the MediaBox. /Im0 must match the key in the page's resources.
            QPDFObjectHandle content = QPDFObjectHandle::newStream(&pdf, "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q");
            QPDFObjectHandle object = pdf.makeIndirectObject(
                QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " + w + " " + h + "] >>"));
            QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
            xobjects.replaceKey("/Im0", imageObject(pdf, page));
            QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
            resources.replaceKey("/XObject", xobjects);
            object.replaceKey("/Resources", resources);
            object.replaceKey("/Contents", content);
            // false appends the page at the end, which keeps the order of the input.
            document.addPage(object, false);
        }
        if (creator) {
            QPDFObjectHandle info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
            // newUnicodeString expects UTF-8, which is what toStdString delivers.
            info.replaceKey("/Creator", QPDFObjectHandle::newUnicodeString(creator->toStdString()));
            pdf.getTrailer().replaceKey("/Info", info);
        }
        QPDFWriter writer(pdf);
        writer.setOutputMemory();
        // The same pages give the same bytes: the file's ID comes from its
        // content, not from the time, so a file made twice hashes the same.
        writer.setDeterministicID(true);
        writer.write();
        // The buffer can be fetched only after write().
        const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
        if (!buffer || buffer->getSize() == 0)
            return std::nullopt;
        return QByteArray(reinterpret_cast<const char*>(buffer->getBuffer()), qsizetype(buffer->getSize()));
    } catch (const std::exception&) {
        // qpdf reports its errors as exceptions; they end here, and callers see an empty result.
        return std::nullopt;
    }
}

// Counts user-perceived characters, not UTF-16 units: a letter with a combining accent counts
// once. The finder returns -1 past the end, which stops the loop.
qsizetype characterCount(const QString& text)
{
    qsizetype count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

} // namespace

// Only works out each page's size in points from its pixels and dpi; the overload for image pages
// does the rest.
std::optional<QByteArray> PDFBuilder::pdf(const QList<ScanPage>& pages)
{
    QList<ImagePage> placed;
    placed.reserve(pages.size());
    for (const ScanPage& page : pages)
        placed.append(ImagePage{page.jpeg, pointsOf(page.pixelWidth, page.pixelHeight, page.dpi)});
    return pdf(placed);
}

std::optional<QByteArray> PDFBuilder::pdf(const QList<ImagePage>& pages)
{
    std::vector<JpegPage> jpegs;
    // A page whose JPEG or size is unusable is dropped, so the result can have fewer pages than
    // the list.
    for (const ImagePage& page : pages)
        if (std::optional<JpegPage> jpeg = jpegPage(page.jpeg, page.size, true))
            jpegs.push_back(std::move(*jpeg));
    return writePdf(jpegs, QStringLiteral("Kestrovalen"));
}

// Encodes each image as a lossy JPEG and sizes its page from the image's pixels at the one dpi
// given. Images that can't be encoded are left out.
std::optional<QByteArray> PDFBuilder::pdf(const QList<QImage>& images, double dpi)
{
    std::vector<JpegPage> jpegs;
    for (const QImage& image : images) {
        std::optional<QByteArray> jpeg = ScanProcessor::encodeJPEG(image, imageQuality);
        if (!jpeg)
            continue;
        if (std::optional<JpegPage> page = jpegPage(std::move(*jpeg), pointsOf(image.width(), image.height(), dpi), false))
            jpegs.push_back(std::move(*page));
    }
    return writePdf(jpegs, std::nullopt);
}

// Replaces every page by a JPEG of its rendering, which loses the text layer. That is why a
// document with more than maxCompactedTextLength characters on some page is refused.
std::optional<QByteArray> PDFBuilder::compactScan(const QByteArray& pdf, double dpi, const ReadingBudget& budget)
{
    const detail::OpenPdf document = detail::openPdf(pdf);
    if (!document || document->numPages() < 1 || !std::isfinite(dpi) || dpi <= 0)
        return std::nullopt;
    std::vector<std::unique_ptr<Poppler::Page>> pages;
    // All pages are checked for text before the first is rendered, so a refusal costs no
    // rendering. Trimming keeps surrounding white space out of the count.
    for (int index = 0; index < document->numPages(); ++index) {
        std::unique_ptr<Poppler::Page> page(document->page(index));
        if (!page || characterCount(page->text(QRectF()).trimmed()) > maxCompactedTextLength)
            return std::nullopt;
        pages.push_back(std::move(page));
    }
    // Only the small JPEGs are kept, never more than one rendering at once.
    std::vector<JpegPage> jpegs;
    for (const auto& page : pages) {
        const ReadingBudget pageBudget = budget.page();
        const std::optional<QImage> image = detail::renderPage(*page, dpi, &pageBudget);
        // Comes before the test for a missing image, so the budget is consulted first even when
        // rendering gave nothing.
        pageBudget.check();
        if (!image)
            return std::nullopt;
        std::optional<QByteArray> jpeg = ScanProcessor::encodeJPEG(*image, imageQuality);
        if (!jpeg)
            return std::nullopt;
        // Dividing by the dpi used for rendering restores the page's size up to pixel rounding:
        // 1654 pixels at 200 dpi give 595.44 points.
        std::optional<JpegPage> compact
            = jpegPage(std::move(*jpeg), pointsOf(image->width(), image->height(), dpi), false);
        // One failed page abandons the whole copy; skipping it would silently shorten the
        // document.
        if (!compact)
            return std::nullopt;
        jpegs.push_back(std::move(*compact));
    }
    return writePdf(jpegs, std::nullopt);
}

} // namespace kestrovalen
