#include "app/import/PageWithAmounts.h"

#include "app/import/AmountChip.h"
#include "app/import/ReviewDecisions.h"
#include "app/support/Theme.h"
#include "kit/extraction/Money.h"

#include <QPainter>
#include <QPainterPath>

namespace kestrovalen {

PageWithAmounts::PageWithAmounts(QImage image, QList<TextLine> lines, QHash<TextLine, PayslipField> used, bool active,
    Pick onPick, QWidget* parent)
    : QWidget(parent)
    , m_image(std::move(image))
{
    setObjectName(QStringLiteral("pageWithAmounts"));
    for (const TextLine& line : lines) {
        const auto field = used.constFind(line);
        const bool selected = field != used.constEnd();
        const std::optional<QString> label = selected ? std::optional(field->shortTitle()) : std::nullopt;
        for (const Money::Match& match : Money::matches(line.text)) {
            auto* chip = new AmountChip(selected, active, label, this);
            connect(chip, &QAbstractButton::clicked, this, [onPick, line, cents = match.cents] {
                if (onPick)
                    onPick(line, cents);
            });
            chip->setProperty("lineText", line.text);
            m_placed.append({chip, line, match.position, match.range.end - match.range.start});
            m_chips.append(chip);
        }
    }
    placeChips();
}

QRectF PageWithAmounts::pageRect() const
{
    // The image's pixels count as points: previews are rendered for the screen.
    return review::fittedPage(size(), m_image.deviceIndependentSize());
}

void PageWithAmounts::paintEvent(QPaintEvent*)
{
    if (m_image.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF page = pageRect();
    const QPainterPath shape = Theme::continuousRoundedRect(page, 6);

    // A soft shadow 8 points below: a few widening rings of falling alpha.
    painter.setPen(Qt::NoPen);
    for (int ring = 10; ring >= 1; --ring) {
        const double grow = ring * 2.0;
        painter.setBrush(QColor(0, 0, 0, int(0.40 * 255 / 10 * (11 - ring) / 5.5)));
        painter.drawPath(Theme::continuousRoundedRect(page.translated(0, 8).adjusted(-grow, -grow, grow, grow),
            6 + grow));
    }
    painter.setClipPath(shape);
    painter.drawImage(page, m_image);
}

void PageWithAmounts::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeChips();
}

void PageWithAmounts::placeChips()
{
    const QRectF page = pageRect();
    for (const Placed& placed : std::as_const(m_placed)) {
        QRectF face = review::chipRect(placed.line, placed.position, placed.length, page);
        if (placed.chip->label())
            face.adjust(0, -AmountChip::badgeRoom, AmountChip::badgeRoom, 0);
        placed.chip->setGeometry(face.toAlignedRect());
    }
}

} // namespace kestrovalen
