/*
 * Builds the small widgets that sheets are put together from and adjusts the font and palette of
 * existing ones. Widgets made here belong to the parent passed in. A StatusLine starts hidden, and
 * display() both fills and reveals it.
 */
#include "app/look/SheetParts.h"

#include "app/look/Icons.h"
#include "app/look/Theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>

#include <algorithm>

namespace kestrovalen::SheetParts {

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void setFontScale(QWidget* widget, qreal scale, QFont::Weight weight)
{
    const QFont base = QApplication::font();
    // A font set in pixels reports no positive point size, so its pixels count as 0.75 points
    // each: 16 pixels become 12 points, and a scale of 1.5 gives 18. Without either size, 10
    // points are assumed.
    const qreal points = base.pointSizeF() > 0 ? base.pointSizeF() : (base.pixelSize() > 0 ? base.pixelSize() * 0.75 : 10);
    QFont font = widget->font();
    font.setPointSizeF(points * scale);
    font.setWeight(weight);
    widget->setFont(font);
}

void setTextColor(QWidget* widget, const QColor& color)
{
    // Starting from the widget's own palette keeps its other roles as they are.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

void setSecondary(QWidget* widget)
{
    // The grey is read once here, so a later palette change does not reach this widget.
    setTextColor(widget, Theme::secondaryText());
}

QProgressBar* spinner(QWidget* parent)
{
    auto* bar = new QProgressBar(parent);
    // Equal limits put a QProgressBar into its busy state, with no percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(56, 6);
    bar->setObjectName(QStringLiteral("progress"));
    return bar;
}

StatusLine::StatusLine(const QString& symbol, const QColor& color, QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(this);
    icon->setFixedSize(16, 16);
    icon->setPixmap(Icons::icon(symbol, color).pixmap(16, 16));
    m_text = plainLabel(QString(), this);
    m_text->setObjectName(QStringLiteral("statusText"));
    m_text->setWordWrap(true);
    setTextColor(m_text, color);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(m_text, 1, Qt::AlignTop);
    setVisible(false);
}

void StatusLine::setText(const QString& text)
{
    // Changes the words alone; visibility and minimum width stay as display() last left them.
    m_text->setText(text);
}

QString StatusLine::text() const
{
    return m_text->text();
}

void StatusLine::display(const std::optional<QString>& text)
{
    m_text->setText(text.value_or(QString()));
    // A short message stays on one line also where the line is centred and
    // only gets its preferred width; a long one wraps. The cap leaves room
    // for the symbol in the narrowest sheet (460 wide, 28 margins).
    m_text->setMinimumWidth(std::min(m_text->fontMetrics().horizontalAdvance(m_text->text()) + 2, 360));
    setVisible(text && !text->isEmpty());
}

} // namespace kestrovalen::SheetParts
