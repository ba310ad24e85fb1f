#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>

#include <optional>

namespace kestrovalen {

// PDF pages as pictures, rendered `maxWidth` pixels wide. Each image's
// device-pixel ratio makes its device-independent size the page's own size
// in points. Pure: callable from any thread, and meant for worker threads.
namespace Thumbnails {

// One image per page that renders, in page order; empty when the bytes are
// no PDF. A page that cannot be rendered (too large, empty) is left out.
[[nodiscard]] QList<QImage> pages(const QByteArray& pdf, double maxWidth);
// The first page's image; none when the bytes are no PDF or it does not render.
[[nodiscard]] std::optional<QImage> first(const QByteArray& pdf, double maxWidth);

} // namespace Thumbnails

} // namespace kestrovalen
