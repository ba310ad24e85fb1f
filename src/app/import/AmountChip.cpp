/*
 * Draws one clickable chip over an amount and places it. setFace takes face and badge in the
 * parent's coordinates and keeps them relative to the widget's corner, paintEvent draws from
 * those, and badge adds the position back. Selection, activity and label are fixed at
 * construction; just the hover flag changes afterwards.
 */
#include "app/import/AmountChip.h"

#include "app/import/ReviewDecisions.h"
#include "app/look/Theme.h"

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
    // Keys reach the amounts too: Tab to a chip, Space picks it.
    setFocusPolicy(Qt::TabFocus);
    setToolTip(review::chipToolTip(active));
    setAttribute(Qt::WA_Hover);
    // Checked while its line supplies a value, so that a screen reader says so.
    setCheckable(true);
    setChecked(selected);
}

// QAbstractButton calls this on a click, before clicked(). The base version would flip the check
// mark; leaving it empty keeps the mark equal to m_selected.
void AmountChip::nextCheckState()
{
    // The sheet decides what a pick does; the chip is remade with its state.
}

void AmountChip::setFace(const QRectF& face, const QRectF& badge)
{
    const QRectF whole = m_label ? face.united(badge) : face;
    // Rounds outward to whole pixels, so nothing is cut off. The fraction survives in m_face: a
    // face starting at x 10.4 without a badge puts the widget at 10 and the face at 0.4 inside it.
    const QRect placed = whole.toAlignedRect();
    m_face = face.translated(-placed.topLeft());
    m_badge = badge.translated(-placed.topLeft());
    setGeometry(placed);
}

std::optional<QRectF> AmountChip::badge() const
{
    if (!m_label)
        return std::nullopt;
    return m_badge.translated(pos());
}

QSizeF AmountChip::badgeSize() const
{
    const QFontMetricsF metrics(badgeFont());
    return {metrics.horizontalAdvance(m_label.value_or(QString())) + 6, metrics.height() + 1};
}

QFont AmountChip::badgeFont() const
{
    QFont font = this->font();
    font.setPixelSize(8);
    font.setBold(true);
    return font;
}

void AmountChip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const review::ChipColors colors = review::chipColors(m_hovering, m_selected, m_active);
    // Inset by half the 1.5 wide pen, so the outline stays inside the face.
    const QPainterPath shape = Theme::continuousRoundedRect(m_face.adjusted(0.75, 0.75, -0.75, -0.75), 4);
    painter.fillPath(shape, colors.fill);
    painter.setPen(QPen(colors.stroke, 1.5));
    painter.drawPath(shape);
    if (hasFocus())
        Theme::paintFocusRing(&painter, Theme::continuousRoundedRect(m_face.adjusted(1, 1, -1, -1), 4));

    if (!m_label)
        return;
    const QRectF capsule = m_badge;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::teal());
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    painter.setFont(badgeFont());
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
