#pragma once

#include "kit/reader/Reader.h"

#include <QByteArray>
#include <QImage>
#include <QList>

#include <optional>

namespace kestrovalen {

// PDF pages as pictures, rendered `maxWidth` pixels wide by a reader process
// within `limits` (a stored file came from outside once). Each image's
// device-pixel ratio makes its device-independent size the page's own size
// in points. The calls wait on the reader: for worker threads only.
namespace Thumbnails {

// One image per page that renders, in page order; empty when the bytes are
// no PDF. A page that cannot be rendered (too large, empty) is left out.
[[nodiscard]] QList<QImage> pages(const QByteArray& pdf, double maxWidth, const ReaderLimits& limits = {});
// The first page's image; none when the bytes are no PDF, it does not
// render, or the reader failed on it.
[[nodiscard]] std::optional<QImage> first(const QByteArray& pdf, double maxWidth, const ReaderLimits& limits = {});

} // namespace Thumbnails

} // namespace kestrovalen
