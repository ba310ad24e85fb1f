#include "app/look/Card.h"

#include "app/look/Theme.h"

#include <QPainter>
#include <QVBoxLayout>

namespace kestrovalen {

Card::Card(int padding, QWidget* parent)
    : QFrame(parent)
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(padding, padding, padding, padding);
    setFrameShape(QFrame::NoFrame);
    setAttribute(Qt::WA_TranslucentBackground);
}

Card* Card::around(QWidget* content, int padding, QWidget* parent)
{
    auto* card = new Card(padding, parent);
    if (content)
        card->m_layout->addWidget(content);
    return card;
}

int Card::padding() const
{
    return m_layout->contentsMargins().left();
}

void Card::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = Theme::isDark();
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = Theme::continuousRoundedRect(box, cornerRadius);

    // A frosted surface: the base colour, mostly opaque, so the background's
    // glow still tints it a little.
    QColor surface = palette().color(QPalette::Base);
    surface.setAlphaF(dark ? 0.55f : 0.78f);
    painter.fillPath(shape, surface);

    // A hairline inside the edge; on a light surface a faint dark line
    // does what a faint white one does on a dark one.
    QColor border = dark ? QColor(255, 255, 255) : QColor(20, 22, 48);
    border.setAlphaF(dark ? 0.07f : 0.08f);
    painter.strokePath(shape, QPen(border, 1));
}

} // namespace kestrovalen
