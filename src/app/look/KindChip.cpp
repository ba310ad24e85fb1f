/*
 * Measures and paints capsule labels, and builds the chip of a document kind from them. The
 * Capsule functions know nothing of kinds; KindChip adds the name, symbol, colour and reduced
 * font. The widget's sizeHint() and paintEvent() go through the same static functions that paint a
 * chip without a widget, so both come out alike.
 */
#include "app/look/KindChip.h"

#include "app/look/Accessibility.h"
#include "app/look/Icons.h"
#include "app/look/Theme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace kestrovalen {

namespace {
constexpr int padX = 7;
constexpr int padY = 4;
constexpr int iconGap = 4;
} // namespace

QSize Capsule::size(const QString& text, bool withIcon, const QFont& font, int padX, int padY)
{
    const QFontMetricsF metrics(font);
    // A text 40 wide and 14 high with a symbol, padded by 7 and 4, gives 40 + 14 + 15 = 69 by 14 +
    // 8 = 22.
    qreal width = metrics.horizontalAdvance(text) + 2 * padX;
    if (withIcon)
        width += iconSize + iconGap;
    const qreal height = std::max<qreal>(metrics.height(), iconSize) + 2 * padY;
    return QSize(int(std::ceil(width)), int(std::ceil(height)));
}

void Capsule::paint(QPainter* painter, const QRectF& rect, const QString& text, const QIcon* icon, const QColor& color,
                    const QFont& font, bool struckThrough)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath capsule;
    capsule.addRoundedRect(rect, rect.height() / 2, rect.height() / 2);
    // Ultra-thin material: mostly the light surface, a little see-through.
    painter->fillPath(capsule, QColor(255, 255, 255, 215));
    painter->strokePath(capsule, QPen(QColor(20, 22, 48, 22), 1));
    // Measured without padding, this is the width of the content alone, so symbol and text sit
    // centred as one group whatever padding the rectangle was sized with.
    qreal x = rect.left() + (rect.width() - size(text, icon != nullptr, font, 0, 0).width()) / 2;
    if (icon) {
        const QRectF iconRect(x, rect.center().y() - iconSize / 2.0, iconSize, iconSize);
        icon->paint(painter, iconRect.toAlignedRect());
        x += iconSize + iconGap;
    }
    painter->setFont(font);
    painter->setPen(color);
    const QRectF textRect(x, rect.top(), rect.right() - x, rect.height());
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text);
    if (struckThrough) {
        const QFontMetricsF metrics(font);
        const qreal y = rect.center().y() + 0.5;
        painter->setPen(QPen(color, 1.2));
        painter->drawLine(QPointF(x, y), QPointF(x + metrics.horizontalAdvance(text), y));
    }
    painter->restore();
}

KindChip::KindChip(DocumentKind kind, QWidget* parent)
    : QWidget(parent)
    , m_kind(kind)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    Accessibility::setRole(this, QAccessible::StaticText);
    setAccessibleName(kind.singular());
}

void KindChip::setKind(DocumentKind kind)
{
    if (kind == m_kind)
        return;
    m_kind = kind;
    setAccessibleName(kind.singular());
    // Another name has another width, so the layout must ask sizeHint() again.
    updateGeometry();
    update();
}

QFont KindChip::chipFont(const QFont& base)
{
    QFont font = base;
    // Two points below the base but at least 7.5: 10 gives 8, and 9 gives 7.5. A base font sized
    // in pixels reports -1 and gets 7.5 too.
    font.setPointSizeF(std::max<qreal>(7.5, base.pointSizeF() - 2));
    font.setWeight(QFont::DemiBold);
    return font;
}

QSize KindChip::chipSize(DocumentKind kind, const QFont& base)
{
    return Capsule::size(kind.singular(), true, chipFont(base), padX, padY);
}

void KindChip::paint(QPainter* painter, const QPointF& topLeft, DocumentKind kind, const QFont& base)
{
    const QColor color = Theme::color(kind);
    const QIcon icon = Icons::icon(kind, color);
    Capsule::paint(painter, QRectF(topLeft, chipSize(kind, base)), kind.singular(), &icon, color, chipFont(base));
}

QSize KindChip::sizeHint() const
{
    return chipSize(m_kind, font());
}

void KindChip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(&painter, QPointF(0, 0), m_kind, font());
}

} // namespace kestrovalen
