/*
 * Builds the cards shown beside a document: links to other documents, the correction note, the tax
 * comparison, the salary check, the pension table and the tag editor. Static functions turn model
 * data into texts and verdicts, and the widgets display the results. Setters compare new input
 * with what is on screen and rebuild only when it differs, and the cards without data hide
 * themselves. The tax, salary and pension cards build a complete new content widget and hand it to
 * replaceContent. User actions leave through the open and write callbacks; nothing here stores a
 * changed document or tag list itself.
 */
#include "app/detail/Cards.h"

#include "app/detail/Editors.h"

#include "app/look/Accessibility.h"
#include "app/look/ButtonText.h"
#include "app/look/Card.h"
#include "app/look/ElidedLabel.h"
#include "app/look/Icons.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Formatters.h"
#include "kit/core/Calendar.h"
#include "kit/extraction/Money.h"
#include "kit/model/Payslips.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

// Titles, tags and amounts pass through here. QLabel guesses the format by default, so without the
// plain-text setting a title containing tags would be rendered as rich text.
QLabel* label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The size is relative to the font the label starts with, so headlines follow the application
// font. It must be sized in points, because Qt reports -1 for a font sized in pixels.
QLabel* headline(const QString& text, QWidget* parent)
{
    QLabel* heading = label(text, parent);
    QFont font = heading->font();
    font.setWeight(QFont::DemiBold);
    font.setPointSizeF(font.pointSizeF() + 1);
    heading->setFont(font);
    return heading;
}

// Sets two palette roles because labels draw their text with WindowText and buttons with
// ButtonText. A colour given in a widget's style sheet wins over both, so link buttons are
// coloured there instead.
void tint(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

// Relative to the current font, so a second call shrinks the text again. On a container the
// smaller font also reaches children that have not set their own, as with the footnote's symbol
// label.
void caption(QWidget* widget)
{
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() - 1);
    widget->setFont(font);
}

// The alpha is set to 0.75 outright, not multiplied with the one the secondary colour may already
// have.
QColor tertiary()
{
    QColor faint = Theme::secondaryText();
    faint.setAlphaF(0.75f);
    return faint;
}

// A symbol and a text in one colour, as a headline or a caption.
QWidget* symbolLabel(const QString& symbol, const QString& text, const QColor& color, QWidget* parent, bool bold,
                     int iconSize = 14)
{
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(box);
    // Rendered for the screen's pixel ratio, so the symbol stays sharp on high-density displays.
    icon->setPixmap(Icons::icon(symbol, color).pixmap(QSize(iconSize, iconSize), box->devicePixelRatioF()));
    QLabel* words = bold ? headline(text, box) : label(text, box);
    words->setObjectName(QStringLiteral("text"));
    words->setWordWrap(true);
    // The factor 125 divides the colour's brightness by 1.25, which gives the thin letters more
    // contrast than the symbol in the same hue.
    tint(words, color.darker(125));
    // Top alignment keeps the symbol beside the first line when the text wraps.
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(words, 1);
    return box;
}

// The border, background and padding go through the style sheet, so the colour does too.
// QColor::name() yields red, green and blue without alpha.
QPushButton* linkButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0;"
                                         " text-align: left; color: %1; }")
                              .arg(Theme::violet().darker(135).name()));
    return button;
}

// Swaps a card's whole content; the cards hold no inputs, so nothing loses focus.
QWidget* replaceContent(QVBoxLayout* outer, QWidget*& content, QWidget* next)
{
    // removeWidget only takes the old content out of the layout; it stays a child of the card.
    // Deletion is deferred because a swap can be set off by a click on a button inside that very
    // content, whose signal handler is still running.
    if (content) {
        outer->removeWidget(content);
        content->deleteLater();
    }
    // The parameter refers to the card's own pointer, so passing null as next leaves the card
    // marked as empty, and the following swap has nothing to remove.
    content = next;
    if (next)
        outer->addWidget(next);
    return next;
}

} // namespace

// OpenLink

QString OpenLink::text(const Document& document)
{
    return document.title + QStringLiteral(" · hinzugefügt ") + Formatters::shortDate(document.createdAt);
}

OpenLink::OpenLink(const Document& document, OpenDocument open, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("openLink"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    QPushButton* button = linkButton(buttonText(text(document)), this);
    button->setIcon(Icons::icon(QStringLiteral("doc.text"), Theme::violet().darker(135)));
    row->addWidget(button);
    row->addStretch(1);
    // Only the id goes into the handler, so the document passed in need not outlive the
    // constructor. An empty callback makes the click do nothing.
    const QUuid id = document.id;
    connect(button, &QPushButton::clicked, this, [open, id] {
        if (open)
            open(id);
    });
}

// CorrectionNote

QString CorrectionNote::month(const Document& document)
{
    // The fallback is worded to fit the sentences in block(), after "Für" as well as after
    // "rechnet".
    return document.date ? Formatters::monthYear(*document.date) : QStringLiteral("diesen Monat");
}

// Works on its own copy, so the caller's document stays as it was. Switching off removes the field
// instead of writing an opposite value, which leaves a document that counts normally without any
// entry under this key.
Document CorrectionNote::counted(Document document, bool separately)
{
    if (separately)
        document.fields.insert(Payslips::countingKey,
                               Field {FieldValue::text(QStringLiteral("separate")), FieldSource::user, std::nullopt});
    else
        document.fields.remove(Payslips::countingKey);
    return document;
}

// Checks the cases in order of precedence: replaced by a newer payslip, replacing older ones,
// counting separately. A payslip in the middle of a chain, both replaced and replacing, therefore
// shows only that it was replaced. No case means no card.
std::optional<CorrectionNote::Block> CorrectionNote::block(const Document& document, const QList<Document>& stored)
{
    // Replacement is worked out from the stored documents, not from the edited one. A change of
    // the counting field affects these links once the stored list contains it.
    const Payslips::Monthly monthly = Payslips::monthly(stored);
    // Returns a copy, or nothing if the id is not in the list. An unresolved id is dropped, so the
    // block falls through to the next case instead of showing a broken link.
    const auto find = [&stored](const QUuid& id) -> std::optional<Document> {
        for (const Document& candidate : stored) {
            if (candidate.id == id)
                return candidate;
        }
        return std::nullopt;
    };
    std::optional<Document> newer;
    if (const auto it = monthly.replacedBy.constFind(document.id); it != monthly.replacedBy.cend())
        newer = find(*it);
    QList<Document> older;
    // Looks for the summary that carries this document's id and collects what it replaces. A
    // document that leads no summary leaves the list empty.
    for (const PayslipSummary& summary : monthly.summaries) {
        if (summary.id != document.id)
            continue;
        for (const QUuid& id : summary.replaces) {
            if (const std::optional<Document> found = find(id))
                older << *found;
        }
        break;
    }
    const QString when = month(document);
    if (newer) {
        return Block {QStringLiteral("Durch eine neuere Abrechnung ersetzt"), QStringLiteral("arrow.triangle.2.circlepath"),
                      QStringLiteral("Für ") + when
                          + QStringLiteral(" gibt es eine neuere Abrechnung. In der Auswertung zählen deren Werte; "
                                           "Auszahlungen beider Abrechnungen werden addiert."),
                      {*newer}};
    }
    if (!older.isEmpty()) {
        // One replaced payslip gets the singular title without a number; three give "Ersetzt 3
        // frühere Abrechnungen".
        const QString title = older.size() == 1
            ? QStringLiteral("Ersetzt eine frühere Abrechnung")
            : QStringLiteral("Ersetzt ") + QString::number(older.size()) + QStringLiteral(" frühere Abrechnungen");
        return Block {title, QStringLiteral("checkmark.arrow.trianglehead.counterclockwise"),
                      QStringLiteral("Diese Abrechnung rechnet ") + when
                          + QStringLiteral(" neu. Ihre Werte zählen; was vorher schon ausgezahlt wurde, wird zur "
                                           "Auszahlung addiert."),
                      older};
    }
    // Reads the edited document, unlike the two cases above, so this block appears as soon as the
    // field is set, provided no replacement applies.
    if (document.countsSeparately()) {
        return Block {QStringLiteral("Zählt zusätzlich"), QStringLiteral("plus.circle"),
                      QStringLiteral("Diese Abrechnung zählt neben den anderen für ") + when
                          + QStringLiteral(", etwa eine eigene Abrechnung für eine Sonderzahlung."),
                      {}};
    }
    return std::nullopt;
}

CorrectionNote::CorrectionNote(AppModel* model, OpenDocument open, Write write, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_open(std::move(open))
    , m_write(std::move(write))
    , m_card(new Card(14, this))
    , m_icon(new QLabel(m_card))
    , m_label(headline({}, m_card))
    , m_text(label({}, m_card))
    , m_links(new QWidget(m_card))
    , m_toggle(new QCheckBox(QStringLiteral("Zusätzlich zählen statt ersetzen"), m_card))
{
    setObjectName(QStringLiteral("correctionNote"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_card);
    m_card->contentLayout()->setSpacing(10);
    auto* first = new QVBoxLayout;
    first->setSpacing(6);
    m_label->setObjectName(QStringLiteral("correctionLabel"));
    m_text->setObjectName(QStringLiteral("correctionText"));
    m_text->setWordWrap(true);
    tint(m_text, Theme::secondaryText());
    auto* links = new QVBoxLayout(m_links);
    links->setContentsMargins(0, 0, 0, 0);
    links->setSpacing(2);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    title->addWidget(m_icon);
    title->addWidget(m_label, 1);
    first->addLayout(title);
    first->addWidget(m_text);
    first->addWidget(m_links);
    m_card->contentLayout()->addLayout(first);
    m_toggle->setObjectName(QStringLiteral("countSeparately"));
    m_toggle->setToolTip(QStringLiteral("Für eine eigene Abrechnung, etwa eine Sonderzahlung, die nicht die erste für "
                                        "diesen Monat neu rechnet."));
    m_card->contentLayout()->addWidget(m_toggle);
    // toggled also fires when code changes the box, which is why rebuild() blocks it. The new
    // document is only handed out; m_document changes when setDocument() is called. The write
    // callback is called without a check, so it has to be callable.
    connect(m_toggle, &QCheckBox::toggled, this, [this](bool on) { m_write(counted(m_document, on)); });
    // Another payslip arriving or changing can alter which one replaces which, even though this
    // document stayed the same.
    connect(model, &AppModel::documentsChanged, this, &CorrectionNote::rebuild);
    // Stays hidden until setDocument() finds a block to show.
    hide();
}

void CorrectionNote::setDocument(const Document& document)
{
    m_document = document;
    rebuild();
}

void CorrectionNote::rebuild()
{
    // The block follows the stored documents; visibility and the toggle
    // follow the edited one at once.
    const std::optional<Block> next = block(m_document, m_model->documents());
    // Forgetting the old block makes the next one differ from it, so the labels and links are
    // filled in again when the note returns.
    if (!next) {
        m_block.reset();
        hide();
        return;
    }
    {
        // Without the blocker, showing the document's state would emit toggled and write the
        // document back although nobody clicked.
        const QSignalBlocker quiet(m_toggle);
        m_toggle->setChecked(m_document.countsSeparately());
    }
    // Labels and links are redone only for a changed block. The checkbox above is set on every
    // pass, because the document's field can change while the block stays equal.
    if (next != m_block) {
        m_block = next;
        m_label->setText(next->label);
        m_icon->setPixmap(Icons::icon(next->symbol, Theme::violet()).pixmap(QSize(16, 16), devicePixelRatioF()));
        m_text->setText(next->text);
        QLayout* links = m_links->layout();
        // takeAt() passes the layout item to the caller, but the item does not own its widget, so
        // each needs its own deletion. The link is deleted later because its click may be what led
        // here.
        while (QLayoutItem* item = links->takeAt(0)) {
            if (item->widget())
                item->widget()->deleteLater();
            delete item;
        }
        for (const Document& link : next->links)
            links->addWidget(new OpenLink(link, m_open, m_links));
        // An empty container would still take up spacing below the text, as in the block for
        // separately counted payslips, which has no links.
        m_links->setVisible(!next->links.isEmpty());
    }
    show();
}

// ReconciliationCard

QString ReconciliationCard::monthName(int month)
{
    // The year is irrelevant, since only the month's name is read back; day 1 exists in every
    // month. If no date results, the bare number stands in for the name.
    const std::optional<QDateTime> first = Calendar::date(2026, month, 1);
    if (!first)
        return QString::number(month);
    return Formatters::monthName(Calendar::month(*first));
}

ReconciliationCard::Verdict ReconciliationCard::verdict(const TaxReconciliation& r)
{
    // Must come before the match test: with no payslips there is nothing to compare, so neither
    // agreement nor deviation may be claimed.
    if (r.payslipCount == 0)
        return {QStringLiteral("Keine Abrechnungen für ") + QString::number(r.year), QStringLiteral("questionmark.circle"),
                Theme::secondaryText()};
    if (r.matches())
        return {QStringLiteral("Stimmt mit deinen Abrechnungen überein"), QStringLiteral("checkmark.seal.fill"),
                Theme::teal()};
    return {QStringLiteral("Weicht von deinen Abrechnungen ab"), QStringLiteral("exclamationmark.triangle.fill"),
            Theme::amber()};
}

QString ReconciliationCard::comparison(const TaxReconciliation& r)
{
    return QStringLiteral("Verglichen mit ")
        + Formatters::counted(r.payslipCount, QStringLiteral("Abrechnung"), QStringLiteral("Abrechnungen")) + QStringLiteral(" aus ")
        + QString::number(r.year) + QStringLiteral(". Korrekturen zählen einmal.");
}

// The flag marks a note about missing months, which build() shows with an amber symbol. Missing
// months take precedence and are named even when the totals match. Without gaps, a note appears
// only for a deviation backed by at least one payslip.
std::optional<std::pair<QString, bool>> ReconciliationCard::footnote(const TaxReconciliation& r)
{
    if (!r.missingMonths.isEmpty()) {
        QStringList names;
        for (int month : r.missingMonths)
            names << monthName(month);
        return std::pair {QStringLiteral("Es fehlen Abrechnungen für ") + names.join(QStringLiteral(", "))
                              + QStringLiteral(". Die Differenz kann daher kommen."),
                          true};
    }
    if (!r.matches() && r.payslipCount >= 1) {
        return std::pair {QStringLiteral("Alle Monate sind da. Frag bei der Personalabteilung nach, woher die Differenz "
                                         "kommt, etwa von einer Nachzahlung oder einem Fehler."),
                          false};
    }
    return std::nullopt;
}

ReconciliationCard::ReconciliationCard(QWidget* parent)
    : QWidget(parent)
    , m_outer(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("reconciliationCard"));
    m_outer->setContentsMargins(0, 0, 0, 0);
    hide();
}

void ReconciliationCard::setReconciliation(const std::optional<TaxReconciliation>& r)
{
    // Equal data is skipped if its content already exists or if there is nothing to show. The
    // second half covers a first call without a value, where the card is still hidden from the
    // constructor.
    if (r == m_shown && (m_content || !r))
        return;
    // Has to be stored before the next steps, since both oneLineWidth() and build() read m_shown.
    m_shown = r;
    if (!r) {
        replaceContent(m_outer, m_content, nullptr);
        hide();
        return;
    }
    // Decided before building so the first content already fits the present width; resizeEvent()
    // corrects it when the width changes later.
    m_stacked = width() < oneLineWidth();
    build();
    show();
}

namespace {

// Shared by build() and oneLineWidth(), so the calculated width keeps matching the real layout.
// Change the inset, gap or mark size here, not in one of the two places.
constexpr int cardInset = 14;
constexpr int columnGap = 12;
constexpr int markSize = 13;

// Same reduction as caption(), for measuring text without a widget.
QFont captionFont(QFont font)
{
    font.setPointSizeF(font.pointSizeF() - 1);
    return font;
}

} // namespace

// Adds both insets, the widest title, two amount columns of equal width, the mark, three gaps
// between four columns and 2 spare pixels. With a title of 100 and amounts of 80 pixels that is 28
// + 100 + 160 + 13 + 36 + 2 = 339. Without data it returns 0, which no width falls below, so the
// card does not stack.
int ReconciliationCard::oneLineWidth() const
{
    if (!m_shown)
        return 0;
    const QFontMetrics metrics(font());
    const QFontMetrics small(captionFont(font()));
    int title = 0;
    // Starts from the two column heads in caption size, because a head can be wider than all the
    // amounts under it.
    int amount = std::max(small.horizontalAdvance(QStringLiteral("Bescheinigung")),
                          small.horizontalAdvance(QStringLiteral("Abrechnungen")));
    for (const TaxReconciliation::Row& row : m_shown->rows) {
        title = std::max(title, metrics.horizontalAdvance(row.title));
        amount = std::max({amount, metrics.horizontalAdvance(Money::format(row.certificate, true)),
                           metrics.horizontalAdvance(Money::format(row.payslips, true))});
    }
    return 2 * cardInset + title + 2 * amount + markSize + 3 * columnGap + 2;
}

void ReconciliationCard::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Where the column is too narrow for a row on one line, each title goes
    // on a line of its own above its amounts, so the check mark stays in view.
    const bool stacked = width() < oneLineWidth();
    // Rebuilds only when the width crosses the threshold, not on every pixel of a resize.
    // Recording the new state at once keeps further resize events from queuing the same rebuild
    // again.
    if (m_shown && stacked != m_stacked) {
        m_stacked = stacked;
        // Not in the middle of this layout pass.
        QMetaObject::invokeMethod(this, &ReconciliationCard::build, Qt::QueuedConnection);
    }
}

void ReconciliationCard::build()
{
    // A rebuild queued by resizeEvent() can arrive after the data has been cleared.
    if (!m_shown)
        return;
    const TaxReconciliation& r = *m_shown;
    auto* card = new Card(cardInset, this);
    card->contentLayout()->setSpacing(10);
    const Verdict v = verdict(r);
    QWidget* verdictLabel = symbolLabel(v.symbol, v.text, v.color, card, true, 16);
    verdictLabel->setObjectName(QStringLiteral("verdict"));
    card->contentLayout()->addWidget(verdictLabel);
    QLabel* compared = label(comparison(r), card);
    compared->setObjectName(QStringLiteral("comparison"));
    compared->setWordWrap(true);
    caption(compared);
    tint(compared, Theme::secondaryText());
    card->contentLayout()->addWidget(compared);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(columnGap);
    grid->setVerticalSpacing(m_stacked ? 2 : 6);
    // Grid row 0 holds the heads. Column 0 is for the titles, 1 for the certificate, 2 for the
    // payslips and 3 for the check mark.
    for (const auto& [column, text] : {std::pair {1, QStringLiteral("Bescheinigung")}, {2, QStringLiteral("Abrechnungen")}}) {
        QLabel* head = label(text, card);
        caption(head);
        tint(head, Theme::secondaryText());
        grid->addWidget(head, 0, column, Qt::AlignRight);
    }
    // Counts grid rows, not data rows. On one line, each entry takes one row. Stacked, the first
    // entry has its title in row 1 and amounts in row 2; row 3 is the spacer, and the second entry
    // follows in rows 4 and 5.
    int line = 1;
    for (const TaxReconciliation::Row& row : r.rows) {
        auto* title = new ElidedLabel(row.title, card);
        title->setObjectName(QStringLiteral("rowTitle"));
        tint(title, Theme::secondaryText());
        if (m_stacked) {
            // A little air above each title but the first.
            if (line > 1)
                grid->setRowMinimumHeight(line++, 4);
            // The title spans all four columns, and the increment moves the amounts and the mark
            // to the row beneath it.
            grid->addWidget(title, line++, 0, 1, 4);
        } else {
            grid->addWidget(title, line, 0);
        }
        for (const auto& [column, cents] : {std::pair {1, row.certificate}, {2, row.payslips}}) {
            QLabel* amount = label(Money::format(cents, true), card);
            amount->setFont(Theme::monospacedDigits(amount->font()));
            // Heard with what it is: "Lohnsteuer, Bescheinigung: 5.971,80 €".
            amount->setAccessibleName(row.title + QStringLiteral(", ")
                + (column == 1 ? QStringLiteral("Bescheinigung") : QStringLiteral("Abrechnungen")) + QStringLiteral(": ")
                + amount->text());
            grid->addWidget(amount, line, column, Qt::AlignRight);
        }
        auto* status = new QLabel(card);
        status->setObjectName(QStringLiteral("rowCheck"));
        const bool ok = row.matches();
        status->setPixmap(Icons::icon(ok ? QStringLiteral("checkmark") : QStringLiteral("exclamationmark.triangle.fill"),
                                      ok ? Theme::teal() : Theme::amber())
                              .pixmap(QSize(markSize, markSize), devicePixelRatioF()));
        // The sign shows the direction: a certificate of 597180 cents against payslips of 590000
        // gives +7180, so a positive difference means the certificate states more.
        status->setToolTip(ok ? QStringLiteral("Stimmt")
                              : QStringLiteral("Differenz ") + Money::format(row.certificate - row.payslips, true));
        // The mark is a picture without text, so its tooltip also serves as its spoken name.
        status->setAccessibleName(status->toolTip());
        grid->addWidget(status, line, 3, Qt::AlignRight);
        ++line;
    }
    // Spare width goes to the titles, which keeps the amounts and the mark together at the right
    // edge.
    grid->setColumnStretch(0, 1);
    card->contentLayout()->addLayout(grid);
    if (const auto note = footnote(r)) {
        QWidget* foot = note->second
            ? symbolLabel(QStringLiteral("calendar.badge.exclamationmark"), note->first, Theme::amber(), card, false, 12)
            : label(note->first, card);
        foot->setObjectName(QStringLiteral("footnote"));
        // Tells the two kinds of footnote apart: the plain one is a QLabel itself, while the
        // symbol label is a box whose text was already wrapped and tinted in symbolLabel().
        if (auto* text = qobject_cast<QLabel*>(foot)) {
            text->setWordWrap(true);
            tint(text, Theme::secondaryText());
        }
        caption(foot);
        card->contentLayout()->addWidget(foot);
    }
    replaceContent(m_outer, m_content, card);
}

// ContractCard

QString ContractCard::change(qint64 previous, qint64 current)
{
    // The divisor is at least 1, so a previous salary of zero does not divide by zero. From 300000
    // to 315000 cents the ratio is 15000 / 300000 = 0.05.
    const double ratio = double(current - previous) / double(std::max<qint64>(previous, 1));
    // A cut keeps its own minus sign; only a raise gets the plus.
    return Formatters::percent(ratio, 1, true);
}

QString ContractCard::stepDate(const QDateTime& date)
{
    return Formatters::shortMonthYear(date);
}

// Tests whether both values are present, not how large they are. comparison() dereferences both,
// so this check has to come first.
bool ContractCard::hasComparison(const SalaryCheck& check)
{
    return check.latestGross && check.latestMonth;
}

// The flag is true only for a salary below the agreed one. It is also false when there is nothing
// to compare, so setCheck() asks hasComparison() separately before it shows a seal.
std::pair<QString, bool> ContractCard::comparison(const SalaryCheck& check)
{
    if (!hasComparison(check)) {
        return {QStringLiteral("Vereinbart: ") + Money::format(check.agreed, true)
                    + QStringLiteral(" brutto im Monat. Sobald Abrechnungen dieses Arbeitgebers in Kestrovalen sind, "
                                     "vergleicht Kestrovalen sie damit."),
                false};
    }
    const bool below = check.below();
    return {QStringLiteral("Letzte Abrechnung (") + Formatters::monthYear(*check.latestMonth) + QStringLiteral("): ")
                + Money::format(*check.latestGross, true)
                + (below ? QStringLiteral(" brutto, weniger als vereinbart (")
                         : QStringLiteral(" brutto, passt zum Vertrag ("))
                + Money::format(check.agreed, true) + QStringLiteral(")."),
            below};
}

ContractCard::ContractCard(OpenDocument open, QWidget* parent)
    : QWidget(parent)
    , m_open(std::move(open))
    , m_outer(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("contractCard"));
    m_outer->setContentsMargins(0, 0, 0, 0);
    hide();
}

void ContractCard::setCheck(const std::optional<SalaryCheck>& check)
{
    // Skips equal input unless a value still lacks its content; a first call without a value
    // leaves the card hidden as constructed.
    if (check == m_shown && (m_content || !check))
        return;
    m_shown = check;
    if (!check) {
        replaceContent(m_outer, m_content, nullptr);
        hide();
        return;
    }
    auto* card = new Card(14, this);
    card->contentLayout()->setSpacing(10);
    card->contentLayout()->addWidget(headline(QStringLiteral("Gehalt"), card));
    // A single salary shows no development, so the list starts at two steps, while the comparison
    // line below appears either way.
    if (check->history.size() >= 2) {
        auto* steps = new QVBoxLayout;
        steps->setSpacing(4);
        for (qsizetype i = 0; i < check->history.size(); ++i) {
            const SalaryCheck::Step& step = check->history.at(i);
            auto* button = new QPushButton(card);
            button->setObjectName(QStringLiteral("step"));
            button->setFlat(true);
            button->setCursor(Qt::PointingHandCursor);
            button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 2px 0; }"));
            auto* row = new QHBoxLayout(button);
            row->setContentsMargins(0, 0, 0, 0);
            QLabel* when = label(stepDate(step.date), button);
            tint(when, Theme::secondaryText());
            row->addWidget(when);
            row->addStretch(1);
            if (i > 0) {
                // Compares with the preceding list entry, so the history has to come oldest first
                // for the percentage to mean a raise. The first step has no predecessor and gets
                // no change.
                QLabel* raise = label(change(check->history.at(i - 1).salary, step.salary), button);
                raise->setObjectName(QStringLiteral("change"));
                caption(raise);
                tint(raise, Theme::teal().darker(140));
                row->addWidget(raise);
            }
            QLabel* salary = label(Money::format(step.salary, true), button);
            QFont font = salary->font();
            salary->setFont(font);
            row->addWidget(salary);
            // A push button computes its size from its own text and icon and ignores a layout
            // placed inside it. Without this minimum the row could be cut off.
            button->setMinimumHeight(row->sizeHint().height() + 4);
            // The button has no text of its own, so the date becomes its spoken name, and the
            // salary with any change its description.
            button->setAccessibleName(stepDate(step.date));
            button->setAccessibleDescription(i > 0 ? salary->text() + QStringLiteral(" · ")
                        + change(check->history.at(i - 1).salary, step.salary)
                                                   : salary->text());
            // Lets mouse events pass through the labels, so the whole row reacts as one button.
            for (QLabel* child : button->findChildren<QLabel*>())
                child->setAttribute(Qt::WA_TransparentForMouseEvents);
            Accessibility::hideLabels(button);
            // Copied by value because the step refers into the check passed in, which need not
            // exist any more at the time of the click.
            const QUuid id = step.document;
            connect(button, &QPushButton::clicked, this, [this, id] {
                if (m_open)
                    m_open(id);
            });
            steps->addWidget(button);
        }
        card->contentLayout()->addLayout(steps);
    }
    const auto [text, below] = comparison(*check);
    QWidget* line;
    // Symbol and colour express a verdict, so they are used only when there is a payslip to judge;
    // otherwise the agreed salary appears as plain secondary text.
    if (hasComparison(*check)) {
        line = symbolLabel(below ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("checkmark.seal.fill"),
                           text, below ? Theme::amber() : Theme::teal(), card, false);
    } else {
        QLabel* plain = label(text, card);
        plain->setWordWrap(true);
        tint(plain, Theme::secondaryText());
        line = plain;
    }
    line->setObjectName(QStringLiteral("comparison"));
    card->contentLayout()->addWidget(line);
    replaceContent(m_outer, m_content, card);
    show();
}

// PensionCard

QList<Document> PensionCard::statements(const QList<Document>& documents)
{
    QList<Document> found;
    for (const Document& document : documents) {
        // The date test is also what allows the sort below and the year column to dereference the
        // date.
        if (document.date && document.form() == DocumentForm::pensionStatement)
            found << document;
    }
    // Oldest first. The stable sort keeps statements with the same date in their incoming order,
    // so the list does not change between calls for the same input.
    std::stable_sort(found.begin(), found.end(), [](const Document& a, const Document& b) { return *a.date < *b.date; });
    return found;
}

QString PensionCard::amount(const Document& statement, const QString& key)
{
    // A missing amount becomes a dash, while a stored zero is still shown as an amount.
    const std::optional<qint64> cents = statement.money(key);
    return cents ? Money::format(*cents, true) : QStringLiteral("–");
}

PensionCard::PensionCard(OpenDocument open, QWidget* parent)
    : QWidget(parent)
    , m_open(std::move(open))
    , m_outer(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("pensionCard"));
    m_outer->setContentsMargins(0, 0, 0, 0);
    hide();
}

void PensionCard::setDocuments(const QList<Document>& documents)
{
    // Filtering before comparing means that changes to other kinds of documents do not rebuild the
    // table.
    const QList<Document> found = statements(documents);
    // m_shown starts out empty, so an empty first result would look unchanged; m_built lets that
    // first call through.
    if (m_built && found == m_shown)
        return;
    m_built = true;
    m_shown = found;
    // A development needs two statements. A single one is still remembered in m_shown, so the same
    // input returns early next time.
    if (found.size() < 2) {
        replaceContent(m_outer, m_content, nullptr);
        hide();
        return;
    }
    auto* card = new Card(14, this);
    card->contentLayout()->setSpacing(8);
    card->contentLayout()->addWidget(headline(QStringLiteral("Entwicklung"), card));
    auto* grid = new QGridLayout;
    // Tighter than the other grids, so three columns fit the narrowest inspector.
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(6);
    int column = 0;
    for (const QString& head :
         {QStringLiteral("Jahr"), QStringLiteral("Bisher erreicht"), QStringLiteral("Voraussichtlich")}) {
        QLabel* text = label(head, card);
        caption(text);
        tint(text, Theme::secondaryText());
        grid->addWidget(text, 0, column, column == 0 ? Qt::AlignLeft : Qt::AlignRight);
        ++column;
    }
    int line = 1;
    for (const Document& statement : found) {
        // Each statement has its own row, so two from the same year appear as two links with the
        // same text, each opening its own document.
        QPushButton* year = linkButton(QString::number(Calendar::year(*statement.date)), card);
        year->setObjectName(QStringLiteral("year"));
        year->setFont(calloutFont(year->font()));
        const QUuid id = statement.id;
        connect(year, &QPushButton::clicked, this, [this, id] {
            if (m_open)
                m_open(id);
        });
        grid->addWidget(year, line, 0, Qt::AlignLeft);
        // Starts at 1 because the year occupies column 0. It is raised only when the value is
        // placed, so the spoken name above still sees the current column.
        int at = 1;
        for (const QString& key : {QStringLiteral("current"), QStringLiteral("projected")}) {
            QLabel* value = label(amount(statement, key), card);
            value->setFont(Theme::monospacedDigits(calloutFont(value->font())));
            // "2024, bisher erreicht: 980,00 €": the year and the column with the amount.
            value->setAccessibleName(year->text() + QStringLiteral(", ")
                + (at == 1 ? QStringLiteral("bisher erreicht") : QStringLiteral("voraussichtlich")) + QStringLiteral(": ")
                + value->text());
            grid->addWidget(value, line, at++, Qt::AlignRight);
        }
        ++line;
    }
    grid->setColumnStretch(0, 1);
    card->contentLayout()->addLayout(grid);
    QLabel* note = label(QStringLiteral("Monatliche Beträge laut Renteninformation, ohne künftige Rentenanpassungen."), card);
    note->setWordWrap(true);
    caption(note);
    tint(note, tertiary());
    card->contentLayout()->addWidget(note);
    replaceContent(m_outer, m_content, card);
    show();
}

// TagEditor

namespace {

// Lays its items out in rows, wrapping at the width.
class FlowLayout final : public QLayout {
public:
    explicit FlowLayout(QWidget* parent)
        : QLayout(parent)
    {
        setContentsMargins(0, 0, 0, 0);
    }
    // The layout owns the items added to it and QLayout does not delete them for a subclass. The
    // widgets belong to their parent and are not touched here.
    ~FlowLayout() override
    {
        while (QLayoutItem* item = takeAt(0))
            delete item;
    }
    void addItem(QLayoutItem* item) override { m_items << item; }
    int count() const override { return int(m_items.size()); }
    // QList::value() returns null for an index out of range, which Qt expects from a layout when
    // it walks through the items.
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override
    {
        // The null past the end is what stops the loops that empty the layout with takeAt(0).
        return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // A trial run of the same placement, so the reported height agrees with what setGeometry()
    // does at that width.
    int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override
    {
        QLayout::setGeometry(rect);
        place(rect, true);
    }
    QSize sizeHint() const override { return minimumSize(); }
    // The largest single item is enough, because the others can wrap below it. The real height for
    // several rows comes from heightForWidth().
    QSize minimumSize() const override
    {
        QSize size;
        for (QLayoutItem* item : m_items)
            size = size.expandedTo(item->minimumSize());
        return size;
    }

private:
    // Places items left to right and returns the height used; with apply false nothing moves. For
    // a width of 200 and items 90, 80 and 60 wide, all 24 high, the second starts at 96 and ends
    // at 176. The third would run from 182 to 242, so it wraps to y = 30, and the height is 54.
    // Without items the height is 0.
    int place(const QRect& rect, bool apply) const
    {
        constexpr int gap = 6;
        int x = rect.x();
        int y = rect.y();
        int line = 0;
        for (QLayoutItem* item : m_items) {
            const QSize hint = item->sizeHint();
            // The first item of a row does not wrap, so one wider than the whole row is placed
            // there instead of leaving an empty row above it. QRect::right() is one less than x
            // plus width, hence the + 1.
            if (x > rect.x() && x + hint.width() > rect.right() + 1) {
                x = rect.x();
                y += line + gap;
                line = 0;
            }
            if (apply)
                item->setGeometry(QRect(QPoint(x, y), hint));
            x += hint.width() + gap;
            line = std::max(line, hint.height());
        }
        return y + line - rect.y();
    }
    QList<QLayoutItem*> m_items;
};

} // namespace

// Returns the list unchanged for blank input or a tag already present, which submit() recognises
// by comparing. The comparison is case-sensitive, so "Steuer" and "steuer" can stand side by side.
QStringList TagEditor::added(const QStringList& tags, const QString& entry)
{
    const QString tag = entry.trimmed();
    if (tag.isEmpty() || tags.contains(tag))
        return tags;
    return tags + QStringList {tag};
}

TagEditor::TagEditor(Write write, QWidget* parent)
    : QWidget(parent)
    , m_write(std::move(write))
    , m_chips(new QWidget(this))
    , m_entry(new QLineEdit(this))
{
    setObjectName(QStringLiteral("tagEditor"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(headline(QStringLiteral("Schlagwörter"), this));
    // The widget passed as parent takes ownership of the layout, and setTags() gets it back
    // through m_chips->layout().
    new FlowLayout(m_chips);
    column->addWidget(m_chips);
    m_entry->setObjectName(QStringLiteral("tagEntry"));
    m_entry->setPlaceholderText(QStringLiteral("Hinzufügen"));
    m_entry->setAccessibleName(QStringLiteral("Schlagwort hinzufügen"));
    column->addWidget(m_entry);
    connect(m_entry, &QLineEdit::returnPressed, this, &TagEditor::submit);
}

void TagEditor::submit()
{
    // Read before the field is cleared. The field is emptied even if the entry was blank or a
    // duplicate, but then nothing is written.
    const QStringList next = added(m_tags, m_entry->text());
    m_entry->clear();
    // m_tags is left alone here; the new chip appears when setTags() receives the changed list.
    if (next != m_tags)
        m_write(next);
}

void TagEditor::setTags(const QStringList& tags)
{
    // m_tags starts empty, so without m_built a first call with no tags would return here and
    // leave the empty chip area visible.
    if (m_built && tags == m_tags)
        return;
    m_built = true;
    m_tags = tags;
    QLayout* flow = m_chips->layout();
    // Removing a tag can lead back here while its button is still handling the click, so the chips
    // are deleted later, whereas the layout items can go at once.
    while (QLayoutItem* item = flow->takeAt(0)) {
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    for (const QString& tag : tags) {
        auto* chip = new QWidget(m_chips);
        chip->setObjectName(QStringLiteral("tag"));
        chip->setAttribute(Qt::WA_StyledBackground);
        // The #tag selector limits the background to the chip and spares its label and button.
        // HexArgb keeps the alpha of 36 out of 255, about 14 percent, which the default name()
        // would drop.
        chip->setStyleSheet(QStringLiteral("#tag { background: %1; border-radius: 11px; }")
                                .arg(QColor(139, 124, 255, 36).name(QColor::HexArgb)));
        auto* row = new QHBoxLayout(chip);
        row->setContentsMargins(9, 3, 4, 3);
        row->setSpacing(3);
        QLabel* text = label(tag, chip);
        tint(text, Theme::violet().darker(160));
        auto* remove = new QToolButton(chip);
        remove->setObjectName(QStringLiteral("removeTag"));
        remove->setIcon(Icons::icon(QStringLiteral("xmark"), Theme::violet().darker(140)));
        remove->setIconSize(QSize(9, 9));
        remove->setAutoRaise(true);
        remove->setToolTip(QStringLiteral("Entfernen"));
        // Names the tag, since otherwise the remove buttons of all chips would sound the same to a
        // screen reader.
        remove->setAccessibleName(QStringLiteral("„") + tag + QStringLiteral("“ entfernen"));
        remove->setCursor(Qt::PointingHandCursor);
        row->addWidget(text);
        row->addWidget(remove);
        // Starts from m_tags as it is at the click, not from the list this chip was built with.
        // The tag is copied, because the chip may be deleted as a result of the write.
        connect(remove, &QToolButton::clicked, this, [this, tag] {
            QStringList next = m_tags;
            next.removeAll(tag);
            m_write(next);
        });
        flow->addWidget(chip);
    }
    // Hiding the empty area also removes its spacing between the headline and the entry field.
    m_chips->setVisible(!tags.isEmpty());
}

} // namespace kestrovalen
