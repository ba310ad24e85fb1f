#pragma once

#include "kit/extraction/ScanPage.h"

#include <QByteArray>
#include <QImage>

#include <optional>

namespace kestrovalen {

// Turns one scanned page into a ScanPage: its JPEG for the document's PDF, a
// thumbnail, its recognised lines and whether it is blank.
//
// Failures: RecognizerError::unreadable (an image that cannot be decoded or
// encoded) and the recogniser's RecognitionEngineError.
struct ScanProcessor {
    static constexpr double jpegQuality = 0.75;
    static constexpr double thumbnailQuality = 0.7;
    static constexpr int thumbnailMaxPixel = 520;
    // Below this share of dark pixels a page without word lines is blank.
    static constexpr double blankInkRatio = 0.004;
    // Resolutions the file records below this are not believed.
    static constexpr double minimumFileDpi = 50;

    // An image file as the scanner delivered it; its own recorded resolution
    // wins over `fallbackDPI`.
    [[nodiscard]] static ScanPage process(const QByteArray& file, double fallbackDPI);
    [[nodiscard]] static ScanPage process(const QImage& image, double dpi);

    [[nodiscard]] static std::optional<QByteArray> encodeJPEG(const QImage& image, double quality);
    // JPEG of the file's first image, orientation applied, longer side at
    // most `maxPixel`.
    [[nodiscard]] static std::optional<QByteArray> thumbnail(const QByteArray& file, qint64 maxPixel);
    // Share of clearly dark pixels in the middle of a 160-pixel-wide grey
    // copy: 0 for an empty or an all-black page.
    [[nodiscard]] static double inkRatio(const QImage& image);
};

} // namespace kestrovalen
