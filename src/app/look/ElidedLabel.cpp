/*
 * Draws a label's text cut to the room it has, while the stored text stays whole. Painting and the
 * tooltip both take their text from shownText(), so the tooltip appears only when something was
 * cut. Nothing is cached: each call measures again with the current font and contents rectangle.
 */
#include "app/look/ElidedLabel.h"

#include <QHelpEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QStyle>
#include <QToolTip>

namespace kestrovalen {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent)
    : QLabel(text, parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QMargins margins = contentsMargins();
    // One ellipsis is the narrowest useful width. QLabel's own hint would hold the layout to the
    // full width of the unwrapped text, and nothing would ever be cut.
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + margins.left() + margins.right(),
            QLabel::minimumSizeHint().height()};
}

QString ElidedLabel::elided(const QString& text, const QFontMetricsF& metrics, qreal width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    // Matches the last word only when it holds a digit: "April 2026" gives "2026", "Rechnung"
    // gives no match and is cut at its end.
    static const QRegularExpression numbered(QStringLiteral("\\S*\\d\\S*$"));
    const QRegularExpressionMatch last = numbered.match(text);
    if (!last.hasMatch())
        return metrics.elidedText(text, Qt::ElideRight, width);
    // The tail: the word with the digit, and the words before it while they
    // take no more than half the room ("April 2026", not the whole title).
    qsizetype start = last.capturedStart();
    for (qsizetype space = text.lastIndexOf(QLatin1Char(' '), start - 2); space >= 0;
         space = text.lastIndexOf(QLatin1Char(' '), space - 1)) {
        // Measured from the space to the end of the text; the first word that takes the tail past
        // half the width ends the search.
        if (metrics.horizontalAdvance(text.mid(space)) > width / 2)
            break;
        start = space + 1;
    }
    const QString tail = text.mid(start).trimmed();
    const QString head = text.left(start).trimmed();
    // The joining space counts with the tail: at a width of 200 and a tail width of 80, the head
    // is cut to 120 and the line still fits.
    const qreal tailWidth = metrics.horizontalAdvance(QLatin1Char(' ') + tail);
    const QString ellipsis(QChar(0x2026));
    // Not even the tail fits beside an ellipsis: its end still shows.
    if (head.isEmpty() || tailWidth + metrics.horizontalAdvance(ellipsis) > width)
        return metrics.elidedText(text, Qt::ElideMiddle, width);
    return metrics.elidedText(head, Qt::ElideRight, width - tailWidth) + QLatin1Char(' ') + tail;
}

QString ElidedLabel::shownText() const
{
    return elided(text(), QFontMetricsF(font()), contentsRect().width());
}

bool ElidedLabel::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        const auto* help = static_cast<QHelpEvent*>(event);
        if (shownText() != text())
            QToolTip::showText(help->globalPos(), text(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(), shownText(),
                          foregroundRole());
}

} // namespace kestrovalen
