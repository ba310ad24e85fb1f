#include "app/import/AmountChip.h"

#include "app/import/ReviewDecisions.h"
#include "app/support/Theme.h"

#include <QPainter>

namespace kestrovalen {

AmountChip::AmountChip(bool selected, bool active, std::optional<QString> label, QWidget* parent)
    : QAbstractButton(parent)
    , m_selected(selected)
    , m_active(active)
    , m_label(std::move(label))
{
    setObjectName(QStringLiteral("amountChip"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setToolTip(review::chipToolTip(active));
    setAttribute(Qt::WA_Hover);
}

void AmountChip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // With a badge the widget is larger than the face by the badge's room at the top and right.
    const int room = m_label ? badgeRoom : 0;
    const QRectF face = QRectF(rect()).adjusted(0, room, -room, 0);
    const review::ChipColors colors = review::chipColors(m_hovering, m_selected, m_active);
    const QRectF inner = face.adjusted(0.75, 0.75, -0.75, -0.75);
    const QPainterPath shape = Theme::continuousRoundedRect(inner, 4);
    painter.fillPath(shape, colors.fill);
    painter.setPen(QPen(colors.stroke, 1.5));
    painter.drawPath(shape);

    if (!m_label)
        return;
    QFont font = this->font();
    font.setPixelSize(8);
    font.setBold(true);
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    const double width = metrics.horizontalAdvance(*m_label) + 6;
    const double height = metrics.height() + 1;
    // Its top-right corner sits on the face's, moved 6 right and 8 up.
    const QRectF capsule(face.right() + 6 - width, face.top() - 8, width, height);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::teal());
    painter.drawRoundedRect(capsule, height / 2, height / 2);
    painter.setPen(Qt::black);
    painter.drawText(capsule, Qt::AlignCenter, *m_label);
}

void AmountChip::enterEvent(QEnterEvent* event)
{
    m_hovering = true;
    update();
    QAbstractButton::enterEvent(event);
}

void AmountChip::leaveEvent(QEvent* event)
{
    m_hovering = false;
    update();
    QAbstractButton::leaveEvent(event);
}

} // namespace kestrovalen
