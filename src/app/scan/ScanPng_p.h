#pragma once

#include <QImage>

namespace kestrovalen::sane {

// Writes a scanned sheet (8-bit grey or RGB888) to an open file descriptor as
// PNG with its resolution, without row filters and at zlib's fastest level:
// the file lives only until the page pipeline has read it. Takes over `fd`
// and closes it; false when anything failed.
[[nodiscard]] bool writePng(const QImage& image, int fd);

} // namespace kestrovalen::sane
