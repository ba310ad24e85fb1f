/*
 * Paints a recovery key as a grid of cells and lets the keyboard move a current block through it.
 * The text is split once in the constructor, and painting, accessibility and navigation all read
 * that list. The size hints and paintEvent() share the same fonts and cellHeight(), so the
 * reserved height fits what is drawn. Changes of the current block go through setCurrentBlock(),
 * which keeps the index in range, repaints and tells the accessibility layer.
 */
#include "app/onboarding/RecoveryKeyGrid.h"

#include "app/look/Theme.h"
#include "kit/crypto/RecoveryKey.h"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainterPath>

#include <algorithm>
#include <QPainter>

namespace kestrovalen {

namespace {
constexpr int outerPadding = 14;
constexpr int gap = 8;
} // namespace

RecoveryKeyGrid::RecoveryKeyGrid(const RecoveryKey& key, bool compact, QWidget* parent)
    : QWidget(parent)
    , m_blocks(blocks(key.displayed()))
    , m_compact(compact)
{
    setObjectName(QStringLiteral("recoveryKeyGrid"));
    // The height follows from rows and fonts alone, so it is fixed while the width may grow.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Notfallschlüssel"));
    setFocusPolicy(Qt::StrongFocus);
    Accessibility::adopt(this);
}

void RecoveryKeyGrid::setCurrentBlock(int index)
{
    // With 14 blocks the index stays within 0 to 13. The inner max keeps the upper bound at 0 for
    // an empty list, as std::clamp is undefined when it lies below the lower one.
    index = std::clamp(index, 0, std::max(0, int(m_blocks.size()) - 1));
    if (index == m_current)
        return;
    m_current = index;
    update();
    Accessibility::focusPart(this, m_current);
}

// Moves rely on the clamping: Up from index 3 asks for -4 and lands on 0, Down from 10 asks for 17
// and lands on 13. Right from 6 goes on to 7, the start of the second row.
void RecoveryKeyGrid::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Left:
        setCurrentBlock(m_current - 1);
        break;
    case Qt::Key_Right:
        setCurrentBlock(m_current + 1);
        break;
    case Qt::Key_Up:
        setCurrentBlock(m_current - columns);
        break;
    case Qt::Key_Down:
        setCurrentBlock(m_current + columns);
        break;
    case Qt::Key_Home:
        setCurrentBlock(0);
        break;
    case Qt::Key_End:
        setCurrentBlock(int(m_blocks.size()) - 1);
        break;
    default:
        // The base class ignores the key, so it travels on to the parent, such as Escape to a
        // dialog.
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void RecoveryKeyGrid::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    // The focus ring is painted only while the grid has the focus, so gaining and losing it both
    // need a repaint.
    update();
    // The block, not only the grid: a screen reader reads where the arrows start.
    Accessibility::focusPart(this, m_current);
}

void RecoveryKeyGrid::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    update();
}

QStringList RecoveryKeyGrid::accessibleParts() const
{
    QStringList parts;
    for (int i = 0; i < m_blocks.size(); ++i)
        parts << QStringLiteral("Block %1: %2").arg(i + 1).arg(m_blocks.at(i));
    return parts;
}

QString RecoveryKeyGrid::accessibleValue() const
{
    return m_blocks.join(QLatin1Char('-'));
}

QStringList RecoveryKeyGrid::blocks(const QString& displayed)
{
    return displayed.split(QLatin1Char('-'), Qt::SkipEmptyParts);
}

QFont RecoveryKeyGrid::blockFont() const
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(m_compact ? 14 : 19);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont RecoveryKeyGrid::numberFont() const
{
    QFont font = this->font();
    font.setPixelSize(9);
    return font;
}

int RecoveryKeyGrid::rows() const
{
    // Rounds up: 14 blocks give 20 / 7 = 2 rows, 15 give 21 / 7 = 3. No blocks still count as one
    // row, which keeps the height positive.
    return std::max<int>(1, int((m_blocks.size() + columns - 1) / columns));
}

int RecoveryKeyGrid::cellHeight() const
{
    // paintEvent() repeats these paddings and the 2 pixels above the number; change them together,
    // or the text no longer fits its cell.
    const int padding = m_compact ? 6 : 10;
    int height = QFontMetrics(blockFont()).height() + 2 * padding;
    if (!m_compact)
        height += 2 + QFontMetrics(numberFont()).height();
    return height;
}

int RecoveryKeyGrid::heightForWidth(int) const
{
    // Two rows need 28 + 8 = 36 pixels besides their cells. The width plays no part, because the
    // columns never wrap.
    return 2 * outerPadding + rows() * cellHeight() + (rows() - 1) * gap;
}

QSize RecoveryKeyGrid::sizeHint() const
{
    // Room for four wide letters and 16 pixels of air per cell.
    const int cellWidth = QFontMetrics(blockFont()).horizontalAdvance(QStringLiteral("WWWW")) + 16;
    const int width = 2 * outerPadding + columns * cellWidth + (columns - 1) * gap;
    return {width, heightForWidth(width)};
}

QSize RecoveryKeyGrid::minimumSizeHint() const
{
    // Columns of 10 pixels, the same floor paintEvent() applies, give 28 + 70 + 48 = 146.
    return {2 * outerPadding + columns * 10 + (columns - 1) * gap, heightForWidth(0)};
}

void RecoveryKeyGrid::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half pixel inset keeps the one pixel outline wholly inside the widget.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath outline = Theme::continuousRoundedRect(frame, 16);
    painter.fillPath(outline, Theme::isDark() ? QColor(255, 255, 255, 14) : QColor(255, 255, 255, 150));
    QLinearGradient accent = Theme::accent(frame);
    // stops() returns a copy, so the faded colours have to be set back on the gradient.
    QGradientStops stops = accent.stops();
    for (auto& stop : stops)
        stop.second.setAlphaF(0.6);
    accent.setStops(stops);
    painter.setPen(QPen(QBrush(accent), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);

    const qreal inner = width() - 2 * outerPadding;
    // A width of 300 leaves 272 inside the padding; less six gaps of 8 that is 224, or 32 per
    // column.
    const qreal cellWidth = std::max<qreal>(10, (inner - (columns - 1) * gap) / columns);
    const int height = cellHeight();
    const int padding = m_compact ? 6 : 10;
    const QFont block = blockFont();
    const QFont number = numberFont();
    const QFontMetrics blockMetrics(block);
    const QColor cellFill = Theme::isDark() ? QColor(255, 255, 255, 13) : QColor(0, 0, 0, 10);
    const QColor text = palette().color(QPalette::WindowText);
    QColor tertiary = Theme::secondaryText();
    tertiary.setAlphaF(0.7);
    for (int i = 0; i < m_blocks.size(); ++i) {
        // Cells fill row by row: index 9 falls in row 1, column 2, and is numbered 10.
        const int row = i / columns;
        const int column = i % columns;
        const QRectF cell(outerPadding + column * (cellWidth + gap), outerPadding + row * (height + gap), cellWidth,
            height);
        painter.setPen(Qt::NoPen);
        painter.setBrush(cellFill);
        painter.drawPath(Theme::continuousRoundedRect(cell, 8));
        painter.setPen(text);
        painter.setFont(block);
        const QRectF blockRect(cell.left(), cell.top() + padding, cell.width(), blockMetrics.height());
        painter.drawText(blockRect, Qt::AlignCenter, m_blocks.at(i));
        // The ring is inset by one pixel with a radius of 7 instead of 8, so it follows the cell's
        // corners from inside.
        if (hasFocus() && i == m_current)
            Theme::paintFocusRing(&painter, Theme::continuousRoundedRect(cell.adjusted(1, 1, -1, -1), 7));
        if (!m_compact) {
            painter.setPen(tertiary);
            painter.setFont(number);
            const QRectF numberRect(cell.left(), blockRect.bottom() + 2, cell.width(), QFontMetrics(number).height());
            painter.drawText(numberRect, Qt::AlignCenter, QString::number(i + 1));
        }
    }
}

} // namespace kestrovalen
