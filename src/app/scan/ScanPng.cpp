/*
 * Encodes an image as PNG through libpng into a descriptor that it owns from the start. writePng
 * checks the format, wraps the descriptor in a FILE and closes it on each way out; writeRows
 * drives libpng, whose errors arrive as a jump back into its setjmp branch.
 */
#include "app/scan/ScanPng_p.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

#include <unistd.h>

namespace kestrovalen::sane {

namespace {

// Only plain values live between setjmp and a possible longjmp from libpng.
bool writeRows(FILE* file, const QImage& image)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // No error handler was given above, so libpng reports a fatal error by jumping here, and
    // setjmp then returns non-zero. Both pointers were set before and are not reassigned later, so
    // they still hold their values for the cleanup.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    // The heuristic that tries every filter on every row costs more than
    // the whole rest of writing a sheet.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 1);
    const bool gray = image.format() == QImage::Format_Grayscale8;
    png_set_IHDR(png, info, png_uint_32(image.width()), png_uint_32(image.height()), 8,
                 gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    // Qt and PNG both count dots per metre, so 300 dpi is about 11811 in either.
    if (image.dotsPerMeterX() > 0 && image.dotsPerMeterY() > 0)
        png_set_pHYs(png, info, png_uint_32(image.dotsPerMeterX()), png_uint_32(image.dotsPerMeterY()),
                     PNG_RESOLUTION_METER);
    png_write_info(png, info);
    for (int y = 0; y < image.height(); ++y)
        png_write_row(png, image.constScanLine(y));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

bool writePng(const QImage& image, int fd)
{
    const QImage::Format format = image.format();
    // Other formats are refused because the rows go to libpng as they lie in memory.
    if (image.isNull() || (format != QImage::Format_Grayscale8 && format != QImage::Format_RGB888)) {
        ::close(fd);
        return false;
    }
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        return false;
    }
    const bool written = writeRows(file, image);
    const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
    // Closes fd too, so it must run even after a failed write.
    const bool closed = std::fclose(file) == 0;
    return written && flushed && closed;
}

} // namespace kestrovalen::sane
