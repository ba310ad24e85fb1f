#pragma once

#include "kit/model/DocumentKind.h"

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPainterPath>
#include <QRectF>

class QApplication;
class QPainter;

namespace kestrovalen {

// The shared palette of every window: one colour per status and per document
// kind, and the application-wide look.
namespace Theme {

// Status colours: teal for a confirmed good state, amber for a warning or an
// urgent date, rose for a failed check, violet as the neutral accent.
[[nodiscard]] QColor violet();
[[nodiscard]] QColor teal();
[[nodiscard]] QColor amber();
[[nodiscard]] QColor rose();

// Violet to teal, from the top-left to the bottom-right corner of `rect`.
[[nodiscard]] QLinearGradient accent(const QRectF& rect);

// The colour of a kind; "other" takes the current palette's secondary text
// colour, so it follows a light or dark appearance.
[[nodiscard]] QColor color(DocumentKind kind);

// A rounded rectangle whose corners ease into the straight edges (no sudden
// change of curvature), as the cards and the mark are drawn.
[[nodiscard]] QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius);

// The keyboard focus ring of a control that draws itself: a line of the
// accent colour along `shape`, as the standard controls show theirs.
void paintFocusRing(QPainter* painter, const QPainterPath& shape);

// Secondary text (captions, placeholders) of the current palette.
[[nodiscard]] QColor secondaryText();

// `font` with digits of one width, so amounts in a column line up. Qt 6.4
// cannot switch on a font's tabular figures: a family whose digits differ in
// width gives way to the fixed-pitch family at the same size and weight.
[[nodiscard]] QFont monospacedDigits(QFont font);

// True when the application's window colour is dark.
[[nodiscard]] bool isDark();

// Fusion with our light palette, the application font, the window icon and
// German texts in Qt's own dialogs. Call once, right after the QApplication
// is made.
void apply(QApplication& app);

} // namespace Theme

} // namespace kestrovalen
