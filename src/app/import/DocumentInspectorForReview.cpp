/*
 * Shows a draft in editable fields and reports edits without applying them itself. An edit copies
 * m_draft, changes one part of the copy and hands it to m_write; clicking a payslip field goes to
 * m_choose. m_draft and m_active change in setState alone, so the owner must call it after
 * accepting an edit, or the next edit starts from the old draft. setState must also not set off
 * the edit handlers, hence the signal blockers and the comparisons before text is set.
 */
#include "app/import/DocumentInspectorForReview.h"

#include "app/detail/Cards.h"
#include "app/detail/Editors.h"
#include "app/import/ReviewDecisions.h"
#include "app/look/Accessibility.h"
#include "app/look/Card.h"
#include "app/look/DateField.h"
#include "app/look/Icons.h"
#include "app/look/Theme.h"
#include "kit/core/Calendar.h"

#include <QComboBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

QFont callout(QFont font)
{
    font.setPointSizeF(font.pointSizeF() * 1.08);
    return font;
}

QLabel* rowLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(callout(label->font()));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::secondaryText());
    label->setPalette(palette);
    return label;
}

} // namespace

QString DocumentInspectorForReview::dateLabel(DocumentKind kind)
{
    // The wording alone depends on the kind; the date underneath is edited and stored the same way
    // for a payslip.
    return kind == DocumentKind::payslip ? QStringLiteral("Monat") : QStringLiteral("Datum");
}

QString DocumentInspectorForReview::issuerLabel(DocumentKind kind)
{
    return kind == DocumentKind::payslip ? QStringLiteral("Arbeitgeber") : QStringLiteral("Absender");
}

std::optional<QString> DocumentInspectorForReview::issuer(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

std::optional<QDateTime> DocumentInspectorForReview::dayDate(const QDate& day)
{
    return Calendar::date(day.year(), day.month(), day.day());
}

DocumentInspectorForReview::DocumentInspectorForReview(QDate today, Write write, Choose choose, QWidget* parent)
    : QWidget(parent)
    , m_today(today)
    , m_write(std::move(write))
    , m_choose(std::move(choose))
{
    setObjectName(QStringLiteral("reviewInspector"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);

    auto* card = new Card(14, this);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    card->contentLayout()->addLayout(grid);

    m_kind = new QComboBox(card);
    m_kind->setObjectName(QStringLiteral("kindPicker"));
    Accessibility::adopt(m_kind);
    m_kind->setFont(callout(m_kind->font()));
    // The raw value travels as item data. The activated handler turns it back into a kind and
    // setState finds the row by it, so neither depends on the order of the rows.
    for (const DocumentKind kind : DocumentKind::allCases())
        m_kind->addItem(Icons::icon(kind, Theme::color(kind)), kind.singular(), kind.rawValue());
    m_title = new QLineEdit(card);
    m_title->setObjectName(QStringLiteral("titleField"));
    m_title->setPlaceholderText(QStringLiteral("Titel"));
    m_title->setFont(callout(m_title->font()));
    m_date = new DateField(card);
    m_date->setObjectName(QStringLiteral("dateField"));
    m_date->setFont(callout(m_date->font()));
    m_issuer = new QLineEdit(card);
    m_issuer->setObjectName(QStringLiteral("issuerField"));
    m_issuer->setPlaceholderText(QStringLiteral("–"));
    m_issuer->setFont(callout(m_issuer->font()));
    // Both stay empty here because their wording depends on the kind; setState fills them in.
    m_dateLabel = rowLabel(QString(), card);
    m_issuerLabel = rowLabel(QString(), card);

    // Each row's label names its field for a screen reader.
    QLabel* kindLabel = rowLabel(QStringLiteral("Art"), card);
    QLabel* titleLabel = rowLabel(QStringLiteral("Titel"), card);
    kindLabel->setBuddy(m_kind);
    titleLabel->setBuddy(m_title);
    m_dateLabel->setBuddy(m_date);
    m_issuerLabel->setBuddy(m_issuer);
    grid->addWidget(kindLabel, 0, 0);
    grid->addWidget(m_kind, 0, 1);
    grid->addWidget(titleLabel, 1, 0);
    grid->addWidget(m_title, 1, 1);
    grid->addWidget(m_dateLabel, 2, 0);
    grid->addWidget(m_date, 2, 1);
    grid->addWidget(m_issuerLabel, 3, 0);
    grid->addWidget(m_issuer, 3, 1);
    grid->setColumnStretch(1, 1);
    column->addWidget(card);

    m_amounts = new PayslipFieldsEditor(
        [this](QMap<QString, Field> fields) {
            // Works on a copy, so m_draft still holds the owner's last state if the owner turns
            // the edit down.
            ImportDraft draft = m_draft;
            draft.document.fields = std::move(fields);
            m_write(std::move(draft));
        },
        this);
    // m_active is read at the time of the click, so clicking the field that is active now passes
    // on an empty choice and clears it.
    m_amounts->setOnSelect([this](PayslipField field) { m_choose(review::toggled(m_active, field)); });
    column->addWidget(m_amounts);

    m_tags = new TagEditor(
        [this](QStringList tags) {
            ImportDraft draft = m_draft;
            draft.document.tags = std::move(tags);
            m_write(std::move(draft));
        },
        this);
    column->addWidget(m_tags);
    column->addStretch(1);

    // activated comes from the user's picks and not from setCurrentIndex, but also when the
    // current row is picked again; the comparison below keeps that from being written as an edit.
    connect(m_kind, &QComboBox::activated, this, [this](int index) {
        const auto kind = DocumentKind::fromRawValue(m_kind->itemData(index).toString());
        if (!kind || *kind == m_draft.document.kind)
            return;
        ImportDraft draft = m_draft;
        // Just the kind changes. The payslip fields stay in the draft, so switching away from
        // payslip and back does not lose them here.
        draft.document.kind = *kind;
        m_write(std::move(draft));
    });
    // textEdited fires for typing but not for setText, so setState can fill this field without a
    // write coming back.
    connect(m_title, &QLineEdit::textEdited, this, [this](const QString& text) {
        ImportDraft draft = m_draft;
        draft.document.title = text;
        m_write(std::move(draft));
    });
    // Unlike textEdited, this signal also follows a setDate from code, which is why setState
    // blocks it.
    connect(m_date, &QDateEdit::userDateChanged, this, [this](const QDate& day) {
        const auto date = dayDate(day);
        if (!date)
            return;
        ImportDraft draft = m_draft;
        draft.document.date = date;
        m_write(std::move(draft));
    });
    connect(m_issuer, &QLineEdit::textEdited, this, [this](const QString& text) {
        ImportDraft draft = m_draft;
        draft.document.issuer = issuer(text);
        m_write(std::move(draft));
    });
}

void DocumentInspectorForReview::setState(const ImportDraft& draft, std::optional<PayslipField> activeField)
{
    // Kept before any widget is touched, so that a handler running from here on would start from
    // the new draft and not from the previous one.
    m_draft = draft;
    m_active = activeField;
    const Document& document = draft.document;
    {
        const QSignalBlocker quiet(m_kind);
        m_kind->setCurrentIndex(m_kind->findData(document.kind.rawValue()));
    }
    // After a keystroke the owner hands back the title that is already shown. Setting it again
    // would throw the cursor to the end in the middle of typing, so equal text is left alone. A
    // really new title is shown from its start.
    if (m_title->text() != document.title) {
        m_title->setText(document.title);
        m_title->setCursorPosition(0);
    }
    m_dateLabel->setText(dateLabel(document.kind));
    // Without a date the picker shows today, and the document keeps none until a day is picked.
    const QDate day = document.date ? document.date->toTimeZone(Calendar::timeZone()).date() : m_today;
    if (m_date->date() != day) {
        // Without this, showing today for a draft that has no date would write today into the
        // document.
        const QSignalBlocker quiet(m_date);
        m_date->setDate(day);
    }
    m_issuerLabel->setText(issuerLabel(document.kind));
    // No issuer and an empty text compare as equal here; both leave the field empty, so its dash
    // placeholder shows.
    if (m_issuer->text() != document.issuer.value_or(QString())) {
        m_issuer->setText(document.issuer.value_or(QString()));
        m_issuer->setCursorPosition(0);
    }
    const bool payslip = document.kind == DocumentKind::payslip;
    // Hidden for other kinds but still filled below, so the amounts are up to date whenever the
    // kind becomes payslip.
    m_amounts->setVisible(payslip);
    m_amounts->setFields(document.fields);
    m_amounts->setHighlighted(activeField);
    m_tags->setTags(document.tags);
}

} // namespace kestrovalen
