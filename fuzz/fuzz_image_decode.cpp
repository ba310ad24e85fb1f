// Image files from outside (PNG, JPEG, TIFF, HEIC …): decoded under the
// pixel cap with their recorded resolution, made a PDF, or refused. Never a
// crash.
#include "kit/extraction/ImageDecoding_p.h"
#include "kit/extraction/PDFBuilder.h"
#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/ScanProcessor.h"

#include <QByteArray>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrovalen;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    (void)detail::fileResolution(bytes);
    (void)ScanProcessor::thumbnail(bytes, 64);
    if (const std::optional<QImage> image = detail::decodeImage(bytes))
        (void)ScanProcessor::inkRatio(*image);
    // The bytes as a scanned page's JPEG: only a usable frame header is embedded.
    (void)detail::jpegHeader(bytes);
    (void)PDFBuilder::pdf(QList<ScanPage>{ScanPage(QUuid(), bytes, {}, 100, 100, 300, {}, false)});
    // The bytes as an imported image: every page laid out, or a refusal.
    try {
        (void)detail::imageFilePdf(bytes, ReadingBudget());
    } catch (const RecognizerError&) {
    }
    return 0;
}
