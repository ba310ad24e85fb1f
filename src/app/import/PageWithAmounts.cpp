#include "app/import/PageWithAmounts.h"

#include "app/import/AmountChip.h"
#include "app/import/ReviewDecisions.h"
#include "app/look/Accessibility.h"
#include "app/look/Theme.h"
#include "kit/extraction/Money.h"

#include <QPainter>
#include <QPainterPath>

namespace kestrovalen {

PageWithAmounts::PageWithAmounts(QImage image, QList<TextLine> lines, QHash<TextLine, PayslipField> used, bool active,
    Pick onPick, QWidget* parent)
    : QWidget(parent)
    , m_image(std::move(image))
    , m_lines(lines)
{
    setObjectName(QStringLiteral("pageWithAmounts"));
    // A page without amounts has nothing else for a screen reader to say.
    Accessibility::setRole(this, QAccessible::Graphic);
    setAccessibleName(QStringLiteral("Seite"));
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
            chip->setAccessibleName(Money::format(match.cents, true));
            chip->setAccessibleDescription(label ? *label + QStringLiteral(": ") + line.text : line.text);
            m_placed.append({chip, line, match.position, match.range.end - match.range.start});
            m_chips.append(chip);
        }
    }
    placeChips();
}

QRectF PageWithAmounts::pageRect() const
{
    // The image's pixels count as points: previews are rendered for the screen.
    // The margin stays inside the widget so the page's shadow has room.
    const QRectF space = QRectF(rect()).adjusted(margin, margin, -margin, -margin);
    return review::fittedPage(space.size(), m_image.deviceIndependentSize()).translated(space.topLeft());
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

    // A soft shadow 8 points below: twenty widening rings, each adding a little
    // darkness, so it fades out over 20 points.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 3));
    const QRectF shadow = page.translated(0, 8);
    for (int grow = 20; grow >= 0; --grow)
        painter.drawPath(Theme::continuousRoundedRect(shadow.adjusted(-grow, -grow, grow, grow), 6 + grow));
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
    QList<QRectF> faces;
    for (const Placed& placed : std::as_const(m_placed))
        faces << review::chipRect(placed.line, placed.position, placed.length, page);
    // Badges keep clear of every amount and of the badges placed before them,
    // and of the page's words where they can.
    QList<QRectF> taken = faces;
    QList<QRectF> text;
    for (const TextLine& line : std::as_const(m_lines))
        text << review::chipRect(line, 0, line.text.size(), page);
    for (qsizetype i = 0; i < m_placed.size(); ++i) {
        AmountChip* chip = m_placed.at(i).chip;
        if (!chip->label()) {
            chip->setFace(faces.at(i));
            continue;
        }
        const QRectF badge = review::badgeRect(faces.at(i), chip->badgeSize(), taken, text, rect());
        taken << badge;
        chip->setFace(faces.at(i), badge);
    }
}

} // namespace kestrovalen
