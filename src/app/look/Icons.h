#pragma once

#include "kit/model/DocumentKind.h"

#include <QBrush>
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace kestrovalen {

// The bundled symbols, looked up by the symbol names the views use
// ("doc.text", "checkmark.seal.fill", …), so every platform, the offscreen one
// included, shows the same pictures. An unknown name gives the plain
// document symbol.
namespace Icons {

// Drawn in the palette's text colour (and its disabled and selected forms).
[[nodiscard]] QIcon icon(const QString& symbolName);
// Drawn in one colour, for status symbols (teal, amber, rose …).
[[nodiscard]] QIcon icon(const QString& symbolName, const QColor& color);
// The symbol of a document kind.
[[nodiscard]] QIcon icon(DocumentKind kind);
[[nodiscard]] QIcon icon(DocumentKind kind, const QColor& color);

// A symbol filled with a brush, such as the accent gradient, at `size`
// logical pixels; the brush's coordinates are those of that square.
[[nodiscard]] QPixmap pixmap(const QString& symbolName, int size, const QBrush& brush, qreal devicePixelRatio = 1.0);

// Whether a symbol of that name is bundled.
[[nodiscard]] bool has(const QString& symbolName);
// Every bundled name, sorted.
[[nodiscard]] QStringList names();

} // namespace Icons

} // namespace kestrovalen
