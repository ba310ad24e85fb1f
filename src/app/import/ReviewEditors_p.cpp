/*
 * Provides two editors that show a state given from outside and report changes through a callback.
 * PayslipFieldsEditor pairs a title button with an amount entry per payslip field; TagEditor takes
 * new tags from a text entry. Both build the complete new map or list from their last given copy
 * and pass it to m_write, leaving that copy as it is until setFields or setTags replaces it.
 */
#include "app/import/ReviewEditors_p.h"

#include "kit/extraction/Money.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovalen::standin {

PayslipFieldsEditor::PayslipFieldsEditor(Write write, QWidget* parent)
    : QWidget(parent)
    , m_write(std::move(write))
{
    setObjectName(QStringLiteral("payslipFieldsEditor"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    for (const PayslipField field : PayslipField::allCases()) {
        auto* title = new QPushButton(field.title(), this);
        title->setFlat(true);
        title->setCheckable(true);
        auto* entry = new QLineEdit(this);
        entry->setObjectName(field.rawValue());
        entry->setAlignment(Qt::AlignRight);
        // Rows follow allCases(), so index i means the same field in both lists and in allCases();
        // setFields and setHighlighted rely on that.
        const int row = int(m_titles.size());
        grid->addWidget(title, row, 0);
        grid->addWidget(entry, row, 1);
        m_titles << title;
        m_entries << entry;
        // The button is checkable, so the click has already flipped its check mark; setHighlighted
        // sets it again from the active field.
        connect(title, &QPushButton::clicked, this, [this, field] {
            if (m_onSelect)
                m_onSelect(field);
        });
        connect(entry, &QLineEdit::editingFinished, this, [this, field, entry] {
            QMap<QString, Field> fields = m_fields;
            // Text that does not parse as an amount removes the field's entry instead of storing a
            // zero. A typed amount has no source line, hence the nullopt.
            if (const auto cents = Money::parse(entry->text().trimmed()))
                fields.insert(field.rawValue(), Field {FieldValue::money(*cents), FieldSource::user, std::nullopt});
            else
                fields.remove(field.rawValue());
            if (fields != m_fields)
                m_write(fields);
        });
    }
}

void PayslipFieldsEditor::setFields(const QMap<QString, Field>& fields)
{
    m_fields = fields;
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        const QString key = PayslipField::allCases().at(i).rawValue();
        // A field without an entry, or whose value is not an amount, shows as empty.
        const auto cents = fields.contains(key) ? fields.value(key).value.cents() : std::nullopt;
        m_entries[i]->setText(cents ? Money::format(*cents, false) : QString());
    }
}

void PayslipFieldsEditor::setHighlighted(std::optional<PayslipField> field)
{
    // Without a field, each button is unchecked.
    for (qsizetype i = 0; i < m_titles.size(); ++i)
        m_titles[i]->setChecked(field && PayslipField::allCases().at(i) == *field);
}

void PayslipFieldsEditor::setOnSelect(std::function<void(PayslipField)> onSelect)
{
    m_onSelect = std::move(onSelect);
}

TagEditor::TagEditor(Write write, QWidget* parent)
    : QWidget(parent)
    , m_write(std::move(write))
    , m_entry(new QLineEdit(this))
{
    setObjectName(QStringLiteral("tagEditor"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new QLabel(QStringLiteral("Schlagwörter"), this));
    m_chips = new QHBoxLayout;
    column->addLayout(m_chips);
    m_entry->setObjectName(QStringLiteral("tagEntry"));
    m_entry->setPlaceholderText(QStringLiteral("Hinzufügen"));
    m_chips->addWidget(m_entry);
    connect(m_entry, &QLineEdit::returnPressed, this, [this] {
        const QString tag = m_entry->text().trimmed();
        m_entry->clear();
        // Blank input and a tag already in the list are dropped. The comparison is exact, so a
        // different case makes a different tag.
        if (!tag.isEmpty() && !m_tags.contains(tag))
            m_write(m_tags + QStringList {tag});
    });
}

void TagEditor::setTags(const QStringList& tags)
{
    m_tags = tags;
}

} // namespace kestrovalen::standin
