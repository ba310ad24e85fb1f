#pragma once

#include <QByteArray>
#include <QImage>

#include <optional>

namespace kestrovalen {
class ReadingBudget;
}

namespace kestrovalen::detail {

// No image file is decoded to more pixels than this (an A4 page at 600 dpi
// is 35 million).
inline constexpr qint64 kMaxDecodePixels = 64'000'000;

// The first image of a PNG, JPEG, TIFF, HEIC … file upright (its EXIF or
// TIFF orientation applied), transparency composed over white; none when the
// bytes are no image or it is larger than the cap.
[[nodiscard]] std::optional<QImage> decodeImage(const QByteArray& bytes);

// The same, with the file's orientation applied and scaled so that its
// longer side is at most `maxPixel` (never enlarged).
[[nodiscard]] std::optional<QImage> decodeThumbnail(const QByteArray& bytes, int maxPixel);

// An image file as a PDF: every page of a TIFF, the first picture of any
// other file, each upright and laid out at its own recorded resolution, else
// at 300 dpi. None when its first picture does not decode. Throws
// RecognizerError when the budget ends or the file has absurdly many pages.
[[nodiscard]] std::optional<QByteArray> imageFilePdf(const QByteArray& bytes, const ReadingBudget& budget);

// The horizontal resolution the file itself records (JFIF density, EXIF,
// PNG pHYs, TIFF tags), in pixels per inch; none when it records none.
[[nodiscard]] std::optional<double> fileResolution(const QByteArray& bytes);

// What a PDF needs to embed a JPEG unchanged.
struct JpegHeader {
    int width = 0;
    int height = 0;
    int components = 0;
    bool adobe = false; // an Adobe marker: CMYK stored inverted
};

// The frame header of baseline or progressive 8-bit JPEG bytes; none when
// the bytes are no such JPEG.
[[nodiscard]] std::optional<JpegHeader> jpegHeader(const QByteArray& bytes);

} // namespace kestrovalen::detail
