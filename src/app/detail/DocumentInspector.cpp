/*
 * Shows a document's fields for editing, with a block in the middle that depends on its kind and
 * form. A change in a field is made on a copy of m_document and handed to m_write; the inspector
 * does not store it itself but waits for setDocument to bring the new state. That call may come
 * while the user is typing, so it leaves fields alone whose value already matches, and silences
 * widgets whose signals would count as another edit. In setDocument, rebuildBlock creates the
 * widgets of the block and refreshCards fills them. A change in the model runs refreshCards alone.
 */
#include "app/detail/DocumentInspector.h"

#include "app/detail/Badges.h"
#include "app/detail/Cards.h"
#include "app/detail/Editors.h"
#include "app/look/Accessibility.h"
#include "app/look/Card.h"
#include "app/look/DateField.h"
#include "app/look/Icons.h"
#include "app/look/KindChip.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Formatters.h"
#include "app/platform/Clock.h"
#include "kit/core/Calendar.h"

#include <QComboBox>
#include <QDateEdit>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QTimeZone>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

void tint(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    // Labels draw with WindowText and text fields with Text, so setting both lets the helper serve
    // either.
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QLabel* headline(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    font.setPointSizeF(font.pointSizeF() + 1);
    label->setFont(font);
    return label;
}

} // namespace

// The kind is asked first, so a payslip gets the payslip block whatever form() returns for it.
// Block::form promises that form() has a value, which rebuildBlock relies on.
DocumentInspector::Block DocumentInspector::kindBlock(const Document& document)
{
    if (document.kind == DocumentKind::payslip)
        return Block::payslip;
    return document.form() ? Block::form : Block::none;
}

QString DocumentInspector::dateLabel(DocumentKind kind)
{
    return kind == DocumentKind::payslip ? QStringLiteral("Monat") : QStringLiteral("Datum");
}

QString DocumentInspector::issuerLabel(DocumentKind kind)
{
    return kind == DocumentKind::payslip ? QStringLiteral("Arbeitgeber") : QStringLiteral("Absender");
}

QString DocumentInspector::fileLine(const Document& document)
{
    return Formatters::counted(document.pageCount, QStringLiteral("Seite"), QStringLiteral("Seiten"))
        + QStringLiteral(" · ") + Formatters::fileSize(document.fileSize);
}

// A cleared field means no issuer rather than an empty name. setDocument shows a missing issuer as
// an empty field, so both directions agree. The text is not trimmed, which lets a space be typed
// between two words.
Document DocumentInspector::withIssuer(Document document, const QString& text)
{
    document.issuer = text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    return document;
}

// Changes the day and keeps the time: 3 May 14:30:10 with 7 May chosen becomes 7 May 14:30:10.
// Without a date the time comes from createdAt. If the calendar can't form the date, the document
// is returned unchanged.
Document DocumentInspector::withDay(Document document, const QDate& day)
{
    const Calendar::Parts was = Calendar::parts(document.date.value_or(document.createdAt));
    if (const auto date = Calendar::date(day.year(), day.month(), day.day(), was.hour, was.minute, was.second))
        document.date = *date;
    return document;
}

DocumentInspector::DocumentInspector(AppModel* model, OpenDocument open, Write write, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_open(std::move(open))
    , m_write(std::move(write))
    , m_chip(new KindChip(DocumentKind::other, this))
    , m_title(new TitleField(this))
{
    setObjectName(QStringLiteral("documentInspector"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);

    // Header
    auto* header = new QVBoxLayout;
    header->setSpacing(8);
    header->addWidget(m_chip, 0, Qt::AlignLeft);
    m_title->setObjectName(QStringLiteral("title"));
    m_title->setPlaceholderText(QStringLiteral("Titel"));
    m_title->setAccessibleName(QStringLiteral("Titel"));
    QFont titleFont = m_title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.55);
    titleFont.setWeight(QFont::Bold);
    m_title->setFont(titleFont);
    header->addWidget(m_title);
    column->addLayout(header);
    connect(m_title, &TitleField::textEdited, this, [this](const QString& text) { edit([&](Document& d) { d.title = text; }); });

    // Facts
    auto* facts = new Card(14, this);
    facts->setFont(calloutFont(facts->font()));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    const auto factLabel = [facts](const QString& text) {
        auto* label = new QLabel(text, facts);
        tint(label, Theme::secondaryText());
        return label;
    };
    m_kind = new QComboBox(facts);
    m_kind->setObjectName(QStringLiteral("kind"));
    Accessibility::adopt(m_kind);
    // The entries follow the order of allCases, and setDocument uses a kind's place in that list
    // as the index. Sorting or filtering here alone would make it select the wrong entry.
    for (const DocumentKind kind : DocumentKind::allCases())
        m_kind->addItem(Icons::icon(kind, Theme::color(kind)), kind.singular(), kind.rawValue());
    m_dateLabel = factLabel(QString());
    m_date = new DateField(facts);
    m_date->setObjectName(QStringLiteral("date"));
    m_issuerLabel = factLabel(QString());
    m_issuer = new QLineEdit(facts);
    m_issuer->setObjectName(QStringLiteral("issuer"));
    m_issuer->setPlaceholderText(QStringLiteral("–"));
    m_file = factLabel(QString());
    m_file->setObjectName(QStringLiteral("fileLine"));
    // Each fact's label names its field for a screen reader.
    QLabel* kindLabel = factLabel(QStringLiteral("Art"));
    kindLabel->setBuddy(m_kind);
    m_dateLabel->setBuddy(m_date);
    m_issuerLabel->setBuddy(m_issuer);
    grid->addWidget(kindLabel, 0, 0);
    grid->addWidget(m_kind, 0, 1);
    grid->addWidget(m_dateLabel, 1, 0);
    grid->addWidget(m_date, 1, 1);
    grid->addWidget(m_issuerLabel, 2, 0);
    grid->addWidget(m_issuer, 2, 1);
    grid->addWidget(factLabel(QStringLiteral("Datei")), 3, 0);
    grid->addWidget(m_file, 3, 1);
    grid->setColumnStretch(1, 1);
    facts->contentLayout()->addLayout(grid);
    column->addWidget(facts);
    // activated follows a choice by the user and not setCurrentIndex, so showing a document writes
    // nothing. The kind is read from the item's data, and a value that is no known kind is
    // ignored.
    connect(m_kind, &QComboBox::activated, this, [this](int index) {
        const auto kind = DocumentKind::fromRawValue(m_kind->itemData(index).toString());
        if (kind)
            edit([&](Document& d) { d.kind = *kind; });
    });
    connect(m_date, &QDateEdit::userDateChanged, this, [this](const QDate& day) {
        if (!m_hasDocument)
            return;
        const Document next = withDay(m_document, day);
        // Picking the day that is already set gives an equal document, which is not worth an edit.
        if (next != m_document)
            m_write(next);
    });
    connect(m_issuer, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (m_hasDocument)
            m_write(withIssuer(m_document, text));
    });

    // Kind block
    m_blockLayout = new QVBoxLayout;
    m_blockLayout->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_blockLayout);

    // Tags
    m_tags = new TagEditor([this](QStringList tags) { edit([&](Document& d) { d.tags = tags; }); }, this);
    column->addWidget(m_tags);

    // Notes
    auto* notes = new QVBoxLayout;
    notes->setSpacing(8);
    notes->addWidget(headline(QStringLiteral("Notizen"), this));
    m_notes = new QPlainTextEdit(this);
    m_notes->setObjectName(QStringLiteral("notes"));
    m_notes->setAccessibleName(QStringLiteral("Notizen"));
    // Tab leaves the notes for the next field rather than typing a tab.
    m_notes->setTabChangesFocus(true);
    m_notes->setMinimumHeight(90);
    m_notes->setMaximumHeight(160);
    m_notes->setStyleSheet(QStringLiteral("QPlainTextEdit { background: rgba(20, 22, 48, 10); border: none;"
                                          " border-radius: 10px; padding: 8px; }"));
    notes->addWidget(m_notes);
    column->addLayout(notes);
    connect(m_notes, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = m_notes->toPlainText();
        // textChanged does not tell typing from other changes and can come with the text as it
        // was, so only a real difference is written.
        if (m_hasDocument && text != m_document.notes)
            edit([&](Document& d) { d.notes = text; });
    });

    // Recognised text, collapsed at first.
    m_textGroup = new QWidget(this);
    auto* textColumn = new QVBoxLayout(m_textGroup);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(6);
    m_textToggle = new QToolButton(m_textGroup);
    m_textToggle->setObjectName(QStringLiteral("recognisedTextToggle"));
    m_textToggle->setText(QStringLiteral("Erkannter Text"));
    m_textToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_textToggle->setArrowType(Qt::RightArrow);
    m_textToggle->setAutoRaise(true);
    m_textToggle->setCheckable(true);
    m_text = new QLabel(m_textGroup);
    m_text->setObjectName(QStringLiteral("recognisedText"));
    // Recognised text may contain angle brackets; as plain text they are shown and not taken for
    // markup.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(font().pointSizeF() - 1.5);
    m_text->setFont(mono);
    tint(m_text, Theme::secondaryText());
    // Matches the unchecked toggle, whose signal comes only with a change. setDocument shows or
    // hides the whole group and not this label, so an opened text stays open while the document is
    // edited.
    m_text->hide();
    textColumn->addWidget(m_textToggle, 0, Qt::AlignLeft);
    textColumn->addWidget(m_text);
    column->addWidget(m_textGroup);
    connect(m_textToggle, &QToolButton::toggled, this, [this](bool open) {
        m_text->setVisible(open);
        m_textToggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    });

    // Encryption note
    auto* lock = new QWidget(this);
    auto* lockRow = new QHBoxLayout(lock);
    lockRow->setContentsMargins(0, 0, 0, 0);
    lockRow->setSpacing(6);
    QColor faint = Theme::secondaryText();
    faint.setAlphaF(0.75f);
    auto* lockIcon = new QLabel(lock);
    lockIcon->setPixmap(Icons::icon(QStringLiteral("lock.fill"), faint).pixmap(QSize(11, 11), devicePixelRatioF()));
    auto* lockText = new QLabel(
        QStringLiteral("Verschlüsselt mit AES-256-GCM. Nur deine Geräte können dieses Dokument lesen."), lock);
    lockText->setWordWrap(true);
    QFont caption = lockText->font();
    caption.setPointSizeF(caption.pointSizeF() - 1);
    lockText->setFont(caption);
    tint(lockText, faint);
    lockRow->addWidget(lockIcon, 0, Qt::AlignTop);
    lockRow->addWidget(lockText, 1);
    column->addWidget(lock);
    column->addStretch(1);

    // The cards compare with other stored documents, so they can change although this one did not:
    // a newly added payslip may alter the sums beside a tax certificate.
    connect(model, &AppModel::documentsChanged, this, &DocumentInspector::refreshCards);
}

// Leaves m_document untouched and passes on a changed copy. Before the first setDocument there is
// nothing to copy, so early signals write nothing. The change must set its part and not rely on
// m_document being updated when m_write returns.
void DocumentInspector::edit(const std::function<void(Document&)>& change)
{
    if (!m_hasDocument)
        return;
    Document next = m_document;
    change(next);
    m_write(next);
}

void DocumentInspector::setDocument(const Document& document)
{
    // Set first, because the block, the cards and the handlers below all read m_document and would
    // otherwise work with the previous document.
    m_document = document;
    m_hasDocument = true;
    m_chip->setKind(document.kind);
    // Setting the text moves the cursor to the end. While the user types in the middle of the
    // title, the text coming back is the same and the cursor stays.
    if (m_title->text() != document.title)
        m_title->setText(document.title);
    {
        const QSignalBlocker quiet(m_kind);
        m_kind->setCurrentIndex(int(DocumentKind::allCases().indexOf(document.kind)));
    }
    m_dateLabel->setText(dateLabel(document.kind));
    // Falls back to createdAt as withDay does, and takes the day in the calendar's time zone:
    // 22:30 UTC on 2 May is already 3 May in a zone two hours ahead.
    const QDate day = document.date.value_or(document.createdAt).toTimeZone(Calendar::timeZone()).date();
    if (m_date->date() != day) {
        // setDate also emits userDateChanged. For a document without a date, the handler would
        // then write the day of createdAt as its date, and merely showing it would look like an
        // edit.
        const QSignalBlocker quiet(m_date);
        m_date->setDate(day);
    }
    m_issuerLabel->setText(issuerLabel(document.kind));
    const QString issuer = document.issuer.value_or(QString());
    if (m_issuer->text() != issuer) {
        const QSignalBlocker quiet(m_issuer);
        m_issuer->setText(issuer);
        // A long name shows its beginning, not its end.
        if (!m_issuer->hasFocus())
            m_issuer->setCursorPosition(0);
    }
    m_file->setText(fileLine(document));

    // The order matters: rebuildBlock creates the widgets for a new kind, and refreshCards fills
    // them. The other way round, a new block would stay empty until the next update.
    rebuildBlock();
    refreshCards();

    m_tags->setTags(document.tags);
    // setPlainText resets the cursor and the undo history, so it is left out when the notes
    // already read the same.
    if (m_notes->toPlainText() != document.notes) {
        const QSignalBlocker quiet(m_notes);
        m_notes->setPlainText(document.notes);
    }
    m_textGroup->setVisible(!document.text.isEmpty());
    if (m_text->text() != document.text)
        m_text->setText(document.text);
}

void DocumentInspector::rebuildBlock()
{
    const Block block = kindBlock(m_document);
    // The form is part of the key because a tax certificate and an employment contract are both
    // Block::form but need different cards. Blocks without a form use -1.
    const int form = block == Block::form ? int(DocumentForm::Value(*m_document.form())) : -1;
    // An equal key counts only if the block exists or none is due, so the first call builds its
    // block even if the key's starting value happens to match.
    if (m_blockKey == std::pair {block, form} && (m_block || block == Block::none))
        return;
    // Only a change of kind or form rebuilds; edits inside keep their widgets.
    m_blockKey = {block, form};
    if (m_block) {
        m_blockLayout->removeWidget(m_block);
        // An edit inside the block can lead here through m_write and setDocument while its widget
        // is still sending the signal. Deleting at once would destroy the sender in the middle of
        // its call.
        m_block->deleteLater();
    }
    // refreshCards decides by these pointers what to fill, so they are all cleared before the new
    // block sets its own. One left behind would point into the widget being deleted.
    m_block = nullptr;
    m_signature = nullptr;
    m_correction = nullptr;
    m_payslip = nullptr;
    m_reconciliation = nullptr;
    m_contract = nullptr;
    m_pension = nullptr;
    m_form = nullptr;
    if (block == Block::none)
        return;
    m_block = new QWidget(this);
    auto* column = new QVBoxLayout(m_block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);
    if (block == Block::payslip) {
        m_signature = new SignatureBadge(m_block);
        // The note hands back a whole document, which goes straight to m_write. The payslip editor
        // below returns only its fields, so edit places them into the current document.
        m_correction = new CorrectionNote(m_model, m_open, [this](Document d) { m_write(d); }, m_block);
        m_payslip = new PayslipFieldsEditor(
            [this](QMap<QString, Field> fields) { edit([&](Document& d) { d.fields = fields; }); }, m_block);
        column->addWidget(m_signature);
        column->addWidget(m_correction);
        column->addWidget(m_payslip);
    } else {
        const DocumentForm which = *m_document.form();
        // Three forms get a card above their fields; the others show the fields alone.
        if (which == DocumentForm::taxCertificate) {
            m_reconciliation = new ReconciliationCard(m_block);
            column->addWidget(m_reconciliation);
        } else if (which == DocumentForm::employmentContract) {
            m_contract = new ContractCard(m_open, m_block);
            column->addWidget(m_contract);
        } else if (which == DocumentForm::pensionStatement) {
            m_pension = new PensionCard(m_open, m_block);
            column->addWidget(m_pension);
        }
        m_form = new FormFieldsEditor(which, [this](Document d) { m_write(d); }, m_block);
        column->addWidget(m_form);
    }
    m_blockLayout->addWidget(m_block);
}

// Fills whichever widgets the current block has; the pointers of the others are null. It runs
// after each edit and on each model change, so it must not write to the document itself.
void DocumentInspector::refreshCards()
{
    if (!m_hasDocument)
        return;
    const QList<Document>& stored = m_model->documents();
    if (m_signature)
        m_signature->setDocument(m_document);
    if (m_correction)
        m_correction->setDocument(m_document);
    if (m_payslip)
        m_payslip->setFields(m_document.fields);
    if (m_reconciliation)
        m_reconciliation->setReconciliation(TaxReconciliation::make(m_document, stored));
    if (m_contract)
        m_contract->setCheck(SalaryCheck::make(m_document, stored, m_model->services().clock->now()));
    if (m_pension)
        m_pension->setDocuments(stored);
    if (m_form)
        m_form->setDocument(m_document);
}

} // namespace kestrovalen
