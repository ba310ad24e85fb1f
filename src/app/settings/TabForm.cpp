/*
 * Lays out a settings page as a card holding a two-column grid, with a small footer text in the
 * secondary colour below it. Both addRow() forms draw their row number from m_count, so rows
 * appear in the order of the calls.
 */
#include "app/settings/TabForm.h"

#include "app/support/Card.h"
#include "app/support/Theme.h"

#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kestrovalen {

TabForm::TabForm(QWidget* parent)
    : QWidget(parent)
    , m_card(new Card(16, this))
    , m_rows(new QGridLayout)
    , m_footer(new QLabel(this))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(8);
    m_rows->setHorizontalSpacing(16);
    m_rows->setVerticalSpacing(12);
    // Spare width goes to the field column, so the labels keep their natural width.
    m_rows->setColumnStretch(1, 1);
    m_card->contentLayout()->addLayout(m_rows);
    column->addWidget(m_card);

    m_footer->setObjectName(QStringLiteral("footer"));
    m_footer->setWordWrap(true);
    // Shows the text as it is, even if it contains something that looks like markup.
    m_footer->setTextFormat(Qt::PlainText);
    m_footer->setContentsMargins(8, 0, 8, 0);
    QFont small = m_footer->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    m_footer->setFont(small);
    QPalette secondary = m_footer->palette();
    secondary.setColor(QPalette::WindowText, Theme::secondaryText());
    m_footer->setPalette(secondary);
    column->addWidget(m_footer);
    // Takes the height left over, so card and footer stay at the top.
    column->addStretch(1);
}

QLabel* TabForm::addRow(const QString& label, QWidget* field)
{
    auto* title = new QLabel(label, m_card);
    title->setTextFormat(Qt::PlainText);
    const int row = m_count++;
    m_rows->addWidget(title, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    // The field sits at the right edge, as in a grouped form.
    m_rows->addWidget(field, row, 1, Qt::AlignRight | Qt::AlignVCenter);
    return title;
}

void TabForm::addRow(QWidget* field, Qt::Alignment alignment)
{
    // Spans both columns, for a field that comes without a separate label.
    m_rows->addWidget(field, m_count++, 0, 1, 2, alignment);
}

} // namespace kestrovalen
