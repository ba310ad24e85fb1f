/*
 * Lays out a server's totals as four tiles with thin dividers on a faint rounded background. The
 * constructor turns the figures into text through the static functions and hands each value with
 * its caption to tile(). The texts are set once, so new totals or a later `now` need a new row.
 * The values alone react to the width, as FittingLabel picks its font size anew at each resize.
 */
#include "app/look/ServerStatsRow.h"

#include "app/look/Accessibility.h"
#include "app/look/Theme.h"
#include "app/model/Formatters.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainterPath>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kestrovalen {

namespace {

// A value that shrinks (down to 70 %) rather than wrapping or being cut.
class FittingLabel : public QLabel {
public:
    FittingLabel(const QString& text, const QFont& font, QWidget* parent)
        : QLabel(text, parent)
        , m_font(font)
    {
        setTextFormat(Qt::PlainText);
        setAlignment(Qt::AlignCenter);
        setFont(font);
        setMinimumWidth(10);
        // The layout ignores the text's own width, so a tile can get narrower than its value.
        // Otherwise the label would claim the full width and have no cause to shrink.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        // Starts from the stored font rather than the current one, so the text grows back when the
        // label widens.
        QFont font = m_font;
        const qreal full = m_font.pointSizeF();
        // Tries half-point steps down from the full size: 12 points goes 12, 11.5 and so on to
        // 8.5, as 8 lies below 8.4. If nothing fits, the smallest size tried stays.
        for (qreal size = full; size >= full * 0.7; size -= 0.5) {
            font.setPointSizeF(size);
            if (QFontMetricsF(font).horizontalAdvance(text()) <= width())
                break;
        }
        setFont(font);
    }

private:
    QFont m_font;
};

QWidget* tile(const QString& value, const QString& caption, const QColor& tint, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(4, 0, 4, 0);
    column->setSpacing(2);
    const QFont base = QApplication::font();
    // A font sized in pixels has no point size; it is converted at 0.75 points per pixel, so 16
    // pixels give 12. With neither size known, 10 is used.
    const qreal points = base.pointSizeF() > 0 ? base.pointSizeF() : (base.pixelSize() > 0 ? base.pixelSize() * 0.75 : 10);
    QFont valueFont = box->font();
    valueFont.setPointSizeF(points * 1.15);
    valueFont.setBold(true);
    valueFont.setStyleHint(QFont::SansSerif);
    auto* valueLabel = new FittingLabel(value, valueFont, box);
    valueLabel->setObjectName(QStringLiteral("statValue"));
    // The default `{}` is an invalid colour and leaves the value in the normal text colour.
    if (tint.isValid()) {
        QPalette palette = valueLabel->palette();
        palette.setColor(QPalette::WindowText, tint);
        valueLabel->setPalette(palette);
    }
    auto* captionLabel = new QLabel(caption, box);
    captionLabel->setObjectName(QStringLiteral("statCaption"));
    captionLabel->setTextFormat(Qt::PlainText);
    captionLabel->setAlignment(Qt::AlignCenter);
    QFont captionFont = box->font();
    captionFont.setPointSizeF(points * 0.8);
    captionLabel->setFont(captionFont);
    QPalette palette = captionLabel->palette();
    palette.setColor(QPalette::WindowText, Theme::secondaryText());
    captionLabel->setPalette(palette);
    column->addWidget(valueLabel);
    column->addWidget(captionLabel);
    // Joins both labels into one phrase, such as "seit 5 Tagen online".
    Accessibility::setFigure(box, value + QLatin1Char(' ') + caption);
    return box;
}

QWidget* divider(QWidget* parent)
{
    auto* line = new QWidget(parent);
    line->setFixedSize(1, 28);
    // A plain child widget paints no background of its own; the line shows only because this fills
    // it with the Window colour set below.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, Theme::isDark() ? QColor(255, 255, 255, 20) : QColor(0, 0, 0, 24));
    line->setPalette(palette);
    return line;
}

} // namespace

ServerStatsRow::ServerStatsRow(const ServerStats& stats, const QDateTime& now, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("serverStatsRow"));
    // The text holds umlauts as UTF-8 bytes, so it has to be decoded as such.
    setToolTip(QString::fromUtf8(toolTipText));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 10, 0, 10);
    row->setSpacing(0);
    // Each tile has stretch 1 and each divider 0, so spare width goes to the tiles alone.
    row->addWidget(tile(availabilityText(stats.availability), availabilityCaption(stats.onlineSince, now),
                       availabilityTint(stats.availability), this),
        1);
    row->addWidget(divider(this), 0, Qt::AlignVCenter);
    row->addWidget(tile(ageText(stats.onlineSince, now), QStringLiteral("online"), {}, this), 1);
    row->addWidget(divider(this), 0, Qt::AlignVCenter);
    row->addWidget(tile(countText(stats.accounts), Formatters::noun(stats.accounts, QStringLiteral("Konto"), QStringLiteral("Konten")),
                       {}, this),
        1);
    row->addWidget(divider(this), 0, Qt::AlignVCenter);
    row->addWidget(tile(countText(stats.documents),
                       Formatters::noun(stats.documents, QStringLiteral("Dokument"), QStringLiteral("Dokumente")), {}, this),
        1);
}

QString ServerStatsRow::availabilityText(double availability)
{
    return Formatters::percent(availability, availability >= 0.9995 ? 0 : 1);
}

QColor ServerStatsRow::availabilityTint(double availability)
{
    // Both bounds are inclusive and tested from the top: 0.99 is teal, 0.95 amber, anything below
    // rose.
    if (availability >= 0.99)
        return Theme::teal();
    if (availability >= 0.95)
        return Theme::amber();
    return Theme::rose();
}

QString ServerStatsRow::availabilityCaption(const QDateTime& onlineSince, const QDateTime& now)
{
    if (!onlineSince.isValid() || !now.isValid())
        return QStringLiteral("verfügbar");
    // Counts full spans of 24 hours, not calendar days: 47 hours are 1 day. A start after `now`
    // gives zero or less and reads as "seit heute".
    const qint64 days = std::min<qint64>(onlineSince.secsTo(now) / 86400, 30);
    if (days < 1)
        return QStringLiteral("verfügbar seit heute");
    if (days == 1)
        return QStringLiteral("verfügbar, 1 Tag");
    return QStringLiteral("verfügbar, %1 Tage").arg(days);
}

QString ServerStatsRow::ageText(const QDateTime& onlineSince, const QDateTime& now)
{
    // Stays 0 when either time is invalid, which reads as "seit heute".
    qint64 days = 0;
    if (onlineSince.isValid() && now.isValid())
        days = onlineSince.secsTo(now) / 86400;
    if (days < 1)
        return QStringLiteral("seit heute");
    if (days == 1)
        return QStringLiteral("seit 1 Tag");
    if (days < 60)
        return QStringLiteral("seit %1 Tagen").arg(days);
    // Months count as 30 days and years as 365, rounded down: 60 days are "seit 2 Mon.", 729 are
    // "seit 24 Mon." and 730 are "seit 2 J.", so one year is told in months.
    if (days < 730)
        return QStringLiteral("seit %1 Mon.").arg(days / 30);
    return QStringLiteral("seit %1 J.").arg(days / 365);
}

QString ServerStatsRow::countText(qint64 count)
{
    return Formatters::number(count);
}

// Qt paints a parent before its children, so this background lies beneath the tiles and dividers.
void ServerStatsRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::isDark() ? QColor(255, 255, 255, 8) : QColor(0, 0, 0, 8));
    painter.drawPath(Theme::continuousRoundedRect(QRectF(rect()), 10));
}

} // namespace kestrovalen
