/*
 * Builds settings forms from titled groups of rows in a scrolling column. Rows enter a FormSection
 * through addRow(), which puts a hairline before each one but the first; setRowVisible() relies on
 * that strict alternation. clearRows() empties the box and resets the row count, so that the
 * section can be filled again. SettingsForm stacks such sections above a stretch that must stay
 * last.
 */
#include "app/look/FormSection.h"

#include "app/look/FocusKeeper.h"
#include "app/look/Icons.h"
#include "app/look/Theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

// The rounded box behind a section's rows.
class SectionBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half a pixel in on each side, the one-pixel border falls on whole pixels and isn't
        // clipped at the widget's edge.
        const QPainterPath shape
            = Theme::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10);
        painter.fillPath(shape, palette().color(QPalette::Base));
        QColor border(20, 22, 48);
        border.setAlphaF(0.1f);
        painter.strokePath(shape, QPen(border, 1));
    }
};

QFrame* hairline(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    // A frame without a shape draws nothing of its own; the line is its filled background, in the
    // Window colour set below.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    QColor color(20, 22, 48);
    color.setAlpha(22);
    palette.setColor(QPalette::Window, color);
    line->setPalette(palette);
    return line;
}

} // namespace

FormSection::FormSection(const QString& header, const QString& footer, QWidget* parent)
    : QWidget(parent)
    , m_box(new SectionBox(this))
    , m_boxLayout(new QVBoxLayout(m_box))
    , m_header(new QLabel(header, this))
    , m_footer(secondaryLabel(footer, this, -1.5))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    m_header->setTextFormat(Qt::PlainText);
    setPointDelta(m_header, 0, true);
    m_header->setContentsMargins(4, 0, 0, 0);
    m_header->setVisible(!header.isEmpty());
    m_boxLayout->setContentsMargins(12, 4, 12, 4);
    m_boxLayout->setSpacing(0);
    // Hidden until the first row arrives, so a section without rows shows no empty box.
    m_box->hide();
    m_footer->setObjectName(QStringLiteral("sectionFooter"));
    m_footer->setWordWrap(true);
    m_footer->setContentsMargins(4, 0, 4, 0);
    m_footer->setVisible(!footer.isEmpty());
    layout->addWidget(m_header);
    layout->addWidget(m_box);
    layout->addWidget(m_footer);
}

void FormSection::addRow(QWidget* row)
{
    // Three rows give row, line, row, line, row: rows at the even places 0, 2 and 4, lines at 1
    // and 3.
    if (m_rows > 0)
        m_boxLayout->addWidget(hairline(m_box));
    row->setParent(m_box);
    // Replaces whatever margins the row widget had. They add to those of the row's own layout,
    // which addLabelledRow() sets to 0 for that reason.
    row->setContentsMargins(0, 8, 0, 8);
    m_boxLayout->addWidget(row);
    ++m_rows;
    m_box->show();
}

QWidget* FormSection::addLabelledRow(const QString& label, QWidget* content, const QString& symbol)
{
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    if (!symbol.isEmpty()) {
        auto* icon = new QLabel(row);
        icon->setPixmap(Icons::icon(symbol).pixmap(16, 16));
        line->addWidget(icon);
    }
    auto* title = plainLabel(label, row);
    line->addWidget(title);
    line->addStretch(1);
    // The content may be null; the row then holds only its label.
    if (content) {
        line->addWidget(content, 0, Qt::AlignRight | Qt::AlignVCenter);
        // A control is named by its row's label, not by its current value.
        if (content->focusPolicy() != Qt::NoFocus)
            title->setBuddy(content);
    }
    addRow(row);
    return row;
}

void FormSection::setRowVisible(QWidget* row, bool visible)
{
    // Comes before the loop, which reads the hidden state of every row, this one included.
    row->setVisible(visible);
    // Rows and hairlines take turns; a hairline shows between two shown rows.
    bool above = false;
    // Steps over the rows only; the hairline above row i is at i - 1. Of three rows with the first
    // hidden, the first line goes and the second stays; with the middle one hidden, the first line
    // goes and the second parts the outer rows.
    for (int i = 0; i < m_boxLayout->count(); i += 2) {
        QWidget* shown = m_boxLayout->itemAt(i)->widget();
        // isHidden() tells what was set on the row itself. isVisible() would be false for every
        // row while the window isn't shown yet.
        if (i > 0)
            m_boxLayout->itemAt(i - 1)->widget()->setVisible(above && !shown->isHidden());
        above = above || !shown->isHidden();
    }
}

void FormSection::clearRows()
{
    // The control with the keyboard goes with its row; its rebuilt twin takes it back.
    FocusKeeper::rebuilding(m_box);
    // takeAt() hands over the layout item, which is deleted here. The widget is hidden at once but
    // deleted only later from the event loop, so a control in a row may itself cause the clearing.
    while (QLayoutItem* item = m_boxLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // With the count at 0 the next row starts without a hairline, which keeps rows at the even
    // places.
    m_rows = 0;
    m_box->hide();
}

void FormSection::setFooter(const QString& footer)
{
    m_footer->setText(footer);
    m_footer->setVisible(!footer.isEmpty());
}

QLabel* FormSection::secondaryLabel(const QString& text, QWidget* parent, qreal pointDelta)
{
    auto* label = plainLabel(text, parent);
    setColor(label, Theme::secondaryText());
    setPointDelta(label, pointDelta);
    return label;
}

QLabel* FormSection::plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Names, addresses and messages come from servers: never rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

void FormSection::setColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    // Labels draw with WindowText, text fields with Text and buttons with ButtonText, so one call
    // serves all three.
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

void FormSection::setPointDelta(QWidget* widget, qreal delta, bool bold)
{
    QFont font = widget->font();
    // A delta of 0 leaves the size untouched. This matters for a font sized in pixels, whose point
    // size reads as -1.
    if (delta != 0)
        font.setPointSizeF(font.pointSizeF() + delta);
    if (bold)
        font.setWeight(QFont::DemiBold);
    widget->setFont(font);
}

SettingsForm::SettingsForm(QWidget* parent)
    : QWidget(parent)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // The content follows the width of the viewport, so wrapped texts break anew when the window
    // is resized.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Tab goes to the controls inside, which the form scrolls into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("formContent"));
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(20, 16, 20, 20);
    m_column->setSpacing(18);
    m_column->addStretch(1);
    scroll->setWidget(content);
    scroll->viewport()->setAutoFillBackground(false);
    // Must come after setWidget(), which turns the content's background filling on.
    content->setAutoFillBackground(false);
    outer->addWidget(scroll);
}

void SettingsForm::add(QWidget* widget)
{
    // The stretch has the last index: with two sections it is at 2, so the new widget takes 2 and
    // the stretch moves to 3.
    m_column->insertWidget(m_column->count() - 1, widget);
}

} // namespace kestrovalen
