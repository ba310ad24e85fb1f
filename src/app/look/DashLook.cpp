/*
 * Builds small styled widgets for dashboard content and paints the feedback of a clickable row.
 * The label helpers set font and colour on each label itself, taking shared colours from Theme.
 * PlainRow gets its size from its layout, and its enter and leave events record the hover state
 * that paintEvent() reads.
 */
#include "app/look/DashLook.h"

#include "app/look/ElidedLabel.h"
#include "app/look/Icons.h"
#include "app/look/Theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>

namespace kestrovalen::DashLook {

QFont font(int pixelSize, QFont::Weight weight, bool tabularDigits)
{
    QFont f = QApplication::font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return tabularDigits ? Theme::monospacedDigits(f) : f;
}

QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    // Without this, QLabel guesses the format, and text that looks like markup would be rendered
    // as rich text.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    // Changing a copy of the label's palette replaces the text colour alone and leaves its other
    // roles as they were.
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, color);
    l->setPalette(palette);
    return l;
}

QLabel* elided(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* l = new ElidedLabel(text, parent);
    l->setFont(font);
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, color);
    l->setPalette(palette);
    return l;
}

QLabel* secondary(const QString& text, const QFont& font, QWidget* parent)
{
    return label(text, font, Theme::secondaryText(), parent);
}

QLabel* symbol(const QString& name, const QColor& color, int size, QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setPixmap(Icons::icon(name, color).pixmap(size, size));
    // Keeps a layout from stretching or squeezing the label around its picture.
    l->setFixedSize(size, size);
    l->setObjectName(QStringLiteral("symbol:") + name);
    return l;
}

QAbstractButton* link(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // The factor 130 divides the colour's brightness by 1.3, so a value of 200 becomes about 153.
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent; padding: 2px 4px; min-height: 0; }"
                                         "QPushButton:hover { text-decoration: underline; }")
                              .arg(Theme::violet().darker(130).name()));
    return button;
}

QColor gridColor()
{
    // An alpha of 15 or 20 out of 255 is about 6 or 8 percent, so what lies beneath shows through.
    return Theme::isDark() ? QColor(255, 255, 255, 15) : QColor(0, 0, 0, 20);
}

PlainRow::PlainRow(QWidget* parent, qreal radius)
    : QAbstractButton(parent)
    , m_row(new QHBoxLayout(this))
    , m_radius(radius)
{
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QSize PlainRow::sizeHint() const
{
    return m_row->sizeHint();
}

QSize PlainRow::minimumSizeHint() const
{
    return m_row->minimumSize();
}

void PlainRow::paintEvent(QPaintEvent*)
{
    // Hover is tracked even while the highlight is off or the row disabled; only the painting
    // depends on all three.
    const bool hover = m_hover && m_highlight && isEnabled();
    if (!hover && !hasFocus())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (hover) {
        QColor fill = Theme::isDark() ? QColor(255, 255, 255, 14) : QColor(0, 0, 0, 10);
        painter.fillPath(Theme::continuousRoundedRect(QRectF(rect()), m_radius), fill);
    }
    // Drawn after the hover fill so that the ring stays on top, and inset by one pixel from the
    // widget's edge.
    if (hasFocus())
        Theme::paintFocusRing(&painter, Theme::continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), m_radius));
}

void PlainRow::enterEvent(QEnterEvent* event)
{
    m_hover = true;
    // Changing the flag alone paints nothing; the repaint makes the highlight appear.
    update();
    QAbstractButton::enterEvent(event);
}

void PlainRow::leaveEvent(QEvent* event)
{
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

} // namespace kestrovalen::DashLook
