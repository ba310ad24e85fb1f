#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QSizeF>

#include <optional>

namespace kestrovalen {
class ReadingBudget;
}

namespace kestrovalen::detail {

// No image file is decoded to more pixels than this (an A4 page at 600 dpi
// is 35 million).
inline constexpr qint64 kMaxDecodePixels = 64'000'000;
// More pages than any fax or scanner batch has.
inline constexpr int kMaxImagePages = 5000;

// The first image of a PNG, JPEG, TIFF, HEIC … file upright (its EXIF or
// TIFF orientation applied), transparency composed over white; none when the
// bytes are no image or it is larger than the cap.
[[nodiscard]] std::optional<QImage> decodeImage(const QByteArray& bytes);

// The same, with the file's orientation applied and scaled so that its
// longer side is at most `maxPixel` (never enlarged).
[[nodiscard]] std::optional<QImage> decodeThumbnail(const QByteArray& bytes, int maxPixel);

// An image file as a PDF: every page of a TIFF, the first picture of any
// other file, each upright and laid out at the resolution the file records
// for it, across and down, else at 300 dpi; a page that would come out
// larger than A3 (a photo that states a screen's resolution) is laid out to
// fit A4. None when its first picture does not decode. Throws
// RecognizerError when the budget ends, a picture is larger than the cap
// (imageTooLarge) or a TIFF has absurdly many pages (tooManyTiffPages).
[[nodiscard]] std::optional<QByteArray> imageFilePdf(const QByteArray& bytes, const ReadingBudget& budget);

// A resolution in pixels per inch, across and down.
struct Resolution {
    double x = 0;
    double y = 0;
};

// The resolution the file itself records for its first picture (JFIF
// density, EXIF, PNG pHYs, TIFF tags); none when it records none.
[[nodiscard]] std::optional<Resolution> fileResolution(const QByteArray& bytes);

// The size in points of a page that shows a picture of `pixels` at
// `resolution`, made to fit A4 when it would be larger than A3.
[[nodiscard]] QSizeF pageSize(QSize pixels, Resolution resolution);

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
