#pragma once

#include <QByteArray>
#include <QImage>

#include <memory>
#include <optional>

namespace Poppler {
class Document;
class Page;
}

namespace kestrovalen::detail {

// Opens PDF bytes with the reader's diagnostics silenced; none when the bytes
// are no PDF. The document keeps a reference to `bytes`.
[[nodiscard]] std::unique_ptr<Poppler::Document> openPdf(const QByteArray& bytes);

// The page drawn on white at `dpi`, its size in pixels truncated from the
// page's size in points; none when empty, not finite or over the pixel cap.
[[nodiscard]] std::optional<QImage> renderPage(const Poppler::Page& page, double dpi);

// The image composed over white paper when it has transparency, else itself.
[[nodiscard]] QImage onWhite(const QImage& image);

} // namespace kestrovalen::detail
