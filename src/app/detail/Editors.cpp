/*
 * Turns typed text into field values of a document and shows stored values back as text, for a
 * wrapping title, payslip amounts and form entries. An entry keeps typed text to itself until
 * Return or loss of focus asks for a commit. The commit parses the text, hands a changed value to
 * a write callback, then reads the stored value again and shows it in its standard form.
 * PayslipFieldsEditor and FormFieldsEditor keep the working copy behind those callbacks and update
 * it before they pass it on, so the read after a write sees the new value. Data from outside comes
 * in through setFields() and setDocument(), which refresh the rows without writing and leave the
 * text of a focused entry alone.
 */
#include "app/detail/Editors.h"

#include "app/look/Accessibility.h"
#include "app/look/Card.h"
#include "app/look/ElidedLabel.h"
#include "app/look/Icons.h"
#include "app/look/Theme.h"
#include "app/model/Formatters.h"
#include "kit/extraction/FormReader.h"
#include "kit/extraction/Money.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kestrovalen {

namespace {

// Spaces and tabs only; line breaks stay.
QString trimBlanks(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && (text.at(start) == u' ' || text.at(start) == u'\t'))
        ++start;
    // Stopping at start keeps the length from going negative: text of blanks alone gives an empty
    // string. For " 12 " start is 1 and end is 3, so two characters remain.
    while (end > start && (text.at(end - 1) == u' ' || text.at(end - 1) == u'\t'))
        --end;
    return text.mid(start, end - start);
}

// Changes two colour roles on a copy of the widget's own palette, so its other colours stay as
// they were.
void setSecondary(QWidget* widget)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, Theme::secondaryText());
    palette.setColor(QPalette::ButtonText, Theme::secondaryText());
    widget->setPalette(palette);
}

} // namespace

// A line edit that says when its text should be taken over. Return and loss of focus both ask for
// it, so one entry can raise commitRequested twice; handlers must cope with a second call that
// finds nothing new.
CommitLineEdit::CommitLineEdit(QWidget* parent)
    : QLineEdit(parent)
{
    connect(this, &QLineEdit::returnPressed, this, &CommitLineEdit::commitRequested);
}

void CommitLineEdit::focusOutEvent(QFocusEvent* event)
{
    // The base class finishes its own focus handling first, because a commit handler may replace
    // the text.
    QLineEdit::focusOutEvent(event);
    Q_EMIT commitRequested();
}

// Builds what a screen reader says besides the name. A filled field gives its source; an empty one
// says so and adds the placeholder if that carries a hint, as in "leer, TT.MM.JJJJ". A lone dash
// is no hint and is dropped.
QString CommitLineEdit::description(const QString& text, const QString& placeholder, const QString& source)
{
    if (!text.isEmpty())
        return source;
    if (placeholder.isEmpty() || placeholder == u"–")
        return QStringLiteral("leer");
    return QStringLiteral("leer, ") + placeholder;
}

void CommitLineEdit::setSourceDescription(const QString& source)
{
    // Typing follows at once: a field emptied by hand reads as empty.
    if (!m_source)
        connect(this, &QLineEdit::textChanged, this, &CommitLineEdit::describe);
    // Stored even when the source is an empty string: the optional then has a value, so the
    // connection above is made once although each refresh of a row comes through here.
    m_source = source;
    describe();
}

void CommitLineEdit::describe()
{
    const QString next = description(text(), placeholderText(), m_source.value_or(QString()));
    // Runs on each keystroke, so the description is set just when its wording changes, mostly as
    // the field turns empty or stops being empty.
    if (accessibleDescription() != next)
        setAccessibleDescription(next);
}

// A title without line breaks of its own that wraps over several lines and grows in height instead
// of scrolling. Changes by the user are reported through textEdited; changes made by setText() are
// not.
TitleField::TitleField(QWidget* parent)
    : QTextEdit(parent)
{
    setAcceptRichText(false);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
    Accessibility::setOneLine(this);
    // The vertical policy is fixed because fitHeight() sets the height from the wrapped text.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; border: none; }"));
    // Without a margin the document's height is that of its lines alone, which is what fitHeight()
    // measures.
    document()->setDocumentMargin(0);
    connect(this, &QTextEdit::textChanged, this, [this] {
        fitHeight();
        if (!m_quiet)
            Q_EMIT textEdited(toPlainText());
    });
    // No textChanged has come yet, so the empty field gets its one-line height here.
    fitHeight();
}

// Replaces the title from outside. The textChanged handler still fits the height, but m_quiet
// keeps it from reporting the new text as an edit, which would send it back to the owner.
void TitleField::setText(const QString& text)
{
    m_quiet = true;
    setPlainText(text);
    m_quiet = false;
}

void TitleField::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Ignoring the key keeps a line break out of the title and lets the parent widget handle
        // Return.
        event->ignore();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

// Pasted and dropped content arrives here rather than through keyPressEvent(), so line breaks have
// to be removed a second way. Inserting as plain text also drops any formatting.
void TitleField::insertFromMimeData(const QMimeData* source)
{
    QString text = source->text();
    // The pair goes first so that it becomes one space: "A\r\nB" gives "A B", while replacing the
    // single characters first would give two spaces.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    insertPlainText(text);
}

// A new width moves the line breaks and may let a shrunken title grow again, so font and height
// are worked out anew.
void TitleField::resizeEvent(QResizeEvent* event)
{
    QTextEdit::resizeEvent(event);
    fitHeight();
}

void TitleField::changeEvent(QEvent* event)
{
    QTextEdit::changeEvent(event);
    // Qt gives the text the new font; it may need to show smaller again.
    if (event->type() == QEvent::FontChange)
        fitHeight();
}

// Starts from the widget's font each time, not from the size shown last, so a title that was
// shrunk can return to full size. Just the document's default font changes; font() remains the
// unshrunk reference.
void TitleField::fitFont()
{
    // Qt breaks a word wider than the column anywhere
    // ("Lohnsteuerbescheinigun" above "g 2025"): the title shows smaller until
    // its longest word fits, down to a floor below which such a word breaks.
    constexpr qreal smallest = 0.7;
    constexpr qreal step = 0.5;
    const QFont heading = font();
    QFont shown = heading;
    // The text cursor needs room too when it stands at the end of the widest word.
    const qreal room = viewport()->width() - cursorWidth();
    const QStringList words = toPlainText().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    auto widest = [&words](const QFont& font) {
        const QFontMetricsF metrics(font);
        qreal width = 0;
        for (const QString& word : words)
            width = std::max(width, metrics.horizontalAdvance(word));
        return width;
    };
    // Before the first layout there may be no room to measure against, and a font set in pixels
    // reports a negative point size; both keep their size. A 13 pt heading has its floor at 9.1
    // pt, so the steps end at 9.5 pt, as 9.0 would fall below it.
    if (room > 0 && heading.pointSizeF() > 0) {
        while (widest(shown) > room && shown.pointSizeF() - step >= heading.pointSizeF() * smallest)
            shown.setPointSizeF(shown.pointSizeF() - step);
    }
    // Setting the font can raise textChanged and so lead back here through fitHeight(). The inner
    // pass finds the font already equal, which ends the recursion.
    if (document()->defaultFont() != shown) {
        // A change of the font is no edit of the title.
        const bool quiet = std::exchange(m_quiet, true);
        document()->setDefaultFont(shown);
        // Goes back to the former value rather than to false: inside setText() the flag is already
        // on, and clearing it here would make the textChanged handler report an edit.
        m_quiet = quiet;
    }
}

// Sets the widget's height to that of the wrapped text. The font has to be settled first, since
// both the wrapping and the line height depend on it.
void TitleField::fitHeight()
{
    fitFont();
    // The placeholder counts as one line, so an empty title keeps its room.
    document()->setTextWidth(viewport()->width());
    // The layout height can be fractional; rounding up keeps the last line from being cut.
    const int lines = int(std::ceil(document()->size().height()));
    // The lower bound uses the widget's font, so a one-line title that was shrunk is still as high
    // as one at full size.
    const int height = std::max(lines, fontMetrics().lineSpacing()) + contentsMargins().top() + contentsMargins().bottom();
    // A new height causes a resize, which calls this again; the comparison ends that loop.
    if (height != this->height())
        setFixedHeight(height);
}

// Gives the symbol, colour and wording for where a value came from. No source means no mark. The
// wording serves as tooltip and as the entry's accessible description.
std::optional<SourceMark> sourceMark(const std::optional<FieldSource>& source)
{
    if (!source)
        return std::nullopt;
    switch (*source) {
    case FieldSource::extracted:
        return SourceMark {QStringLiteral("sparkle"), Theme::violet(), QStringLiteral("Automatisch erkannt")};
    case FieldSource::learned:
        return SourceMark {QStringLiteral("brain"), Theme::violet(), QStringLiteral("Gelernt aus deinen Korrekturen")};
    case FieldSource::user:
        return SourceMark {QStringLiteral("pencil"), Theme::secondaryText(), QStringLiteral("Von dir eingegeben")};
    }
    return std::nullopt;
}

// Scales a font to 12/13 of its size, so 13 pt becomes 12 pt. A font set in pixels has no point
// size and is scaled in whole pixels, 16 px to 14 px, with a floor of 1 because Qt takes no pixel
// size of zero.
QFont calloutFont(QFont font)
{
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 12.0 / 13.0);
    else
        font.setPixelSize(std::max(1, font.pixelSize() * 12 / 13));
    return font;
}

// RowTitle

namespace {

constexpr int markSize = 11;
// With a mark the text starts 17 pixels in, 11 for the symbol and 6 for the gap. Size hints,
// eliding and painting all use this sum and must stay in step.
constexpr int markGap = 6;

} // namespace

// The title of a row: an optional mark followed by text that is elided when the row is narrow. It
// is a button so that it can be clicked and focused, but it draws itself.
RowTitle::RowTitle(const QString& text, QWidget* parent)
    : QAbstractButton(parent)
{
    setText(text);
    setIconSize(QSize(markSize, markSize));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void RowTitle::setMark(const QIcon& icon, const QString& tooltip)
{
    // The icon is set before the tooltip is rebuilt, because a mark takes width from the text and
    // decides whether it is cut. A null icon removes the mark and frees its space.
    setIcon(icon);
    m_markTooltip = tooltip;
    refreshTooltip();
    updateGeometry();
    update();
}

QSize RowTitle::sizeHint() const
{
    const int mark = icon().isNull() ? 0 : markSize + markGap;
    // The extra pixel gives the text a little slack when the title gets exactly this width.
    return {mark + fontMetrics().horizontalAdvance(text()) + 1, std::max(fontMetrics().height(), markSize)};
}

// Lets a layout squeeze the title down to its mark and "…" instead of holding it at full text
// width.
QSize RowTitle::minimumSizeHint() const
{
    const int mark = icon().isNull() ? 0 : markSize + markGap;
    return {mark + fontMetrics().horizontalAdvance(QStringLiteral("…")), sizeHint().height()};
}

// The text as it fits the present width. Painting and tooltip both ask here, so the tooltip
// repeats the title just when the painted one is cut.
QString RowTitle::shownText() const
{
    const int mark = icon().isNull() ? 0 : markSize + markGap;
    return fontMetrics().elidedText(text(), Qt::ElideRight, width() - mark);
}

void RowTitle::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    int x = 0;
    if (!icon().isNull()) {
        // Always the mark's own colour: an inert title is not a disabled one.
        icon().paint(&painter, QRect(0, (height() - markSize) / 2, markSize, markSize));
        x = markSize + markGap;
    }
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, shownText());
    // A title takes the focus once MoneyRow::setOnSelect() has given it a callback, so an inert
    // one shows no focus frame.
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

void RowTitle::resizeEvent(QResizeEvent* event)
{
    QAbstractButton::resizeEvent(event);
    refreshTooltip();
}

// Joins the full title, if it is cut, and the explanation of the mark, each on its own line. With
// neither, the tooltip is set to empty and so removed.
void RowTitle::refreshTooltip()
{
    QStringList lines;
    if (shownText() != text())
        lines << text();
    if (!m_markTooltip.isEmpty())
        lines << m_markTooltip;
    setToolTip(lines.join(QLatin1Char('\n')));
}

// MoneyRow

QString MoneyRow::displayText(std::optional<qint64> cents)
{
    // No amount gives empty text, which lets the entry's placeholder show. Zero is an amount like
    // any other and is formatted.
    return cents ? Money::format(*cents, false) : QString();
}

std::optional<qint64> MoneyRow::parseEntry(const QString& text)
{
    const QString trimmed = trimBlanks(text);
    if (trimmed.isEmpty())
        return std::nullopt;
    return Money::parse(trimmed);
}

// One payslip amount with its title. The row stores no amount: it reads through m_read and reports
// through m_write, so what it shows can be rebuilt from the owner's fields at any time.
MoneyRow::MoneyRow(PayslipField field, Read read, Write write, QWidget* parent)
    : QWidget(parent)
    , m_field(field)
    , m_read(std::move(read))
    , m_write(std::move(write))
    , m_title(new RowTitle(field.title(), this))
    , m_entry(new CommitLineEdit(this))
{
    setObjectName(QStringLiteral("moneyRow:") + field.rawValue());
    setFont(calloutFont(font()));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 5, 8, 5);
    row->setSpacing(8);
    m_title->setObjectName(QStringLiteral("rowTitle"));
    m_entry->setObjectName(QStringLiteral("amount:") + field.rawValue());
    m_entry->setAccessibleName(field.title());
    m_entry->setPlaceholderText(QStringLiteral("–"));
    m_entry->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_entry->setFrame(false);
    // 120 wide where the row has room; in a narrow column the entry gives
    // the title what it needs first, keeping enough for "-12.345,67"
    // (resizeEvent).
    m_entry->setMaximumWidth(120);
    // Derived from the entry's present font, which already follows the smaller row font set above.
    m_entry->setFont(Theme::monospacedDigits(m_entry->font()));
    m_entry->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    // Measured after the font is set, as the width of the sample depends on it.
    m_entry->setMinimumWidth(m_entry->fontMetrics().horizontalAdvance(QStringLiteral("-12.345,67")) + 12);
    row->addWidget(m_title, 1);
    row->addWidget(m_entry);
    connect(m_entry, &CommitLineEdit::commitRequested, this, &MoneyRow::commit);
    // The callback is looked up at the click, so setOnSelect() can replace it without a new
    // connection.
    connect(m_title, &QAbstractButton::clicked, this, [this] {
        if (m_onSelect)
            m_onSelect();
    });
    setOnSelect({});
}

void MoneyRow::refresh(const std::optional<FieldSource>& source)
{
    const std::optional<SourceMark> mark = sourceMark(source);
    m_hasMark = mark.has_value();
    m_title->setMark(mark ? Icons::icon(mark->symbol, mark->color) : QIcon(), mark ? mark->tooltip : QString());
    // Text being typed must not be replaced under the cursor. The skipped entry catches up in
    // commit(), which shows the stored amount at its end.
    if (!m_entry->hasFocus()) {
        const QString text = displayText(m_read());
        if (m_entry->text() != text)
            m_entry->setText(text);
    }
    // Where the amount came from is otherwise only its symbol.
    m_entry->setSourceDescription(mark ? mark->tooltip : QString());
}

void MoneyRow::setHighlighted(bool highlighted)
{
    // The editor calls this on all its rows whenever the highlight moves; rows that stay as they
    // are need no repaint.
    if (highlighted == m_highlighted)
        return;
    m_highlighted = highlighted;
    update();
}

void MoneyRow::setOnSelect(std::function<void()> onSelect)
{
    m_onSelect = std::move(onSelect);
    // Without a selection the title stays an enabled, inert button: a
    // disabled one would grey out the source mark and hide its tooltip.
    m_title->setFocusPolicy(m_onSelect ? Qt::StrongFocus : Qt::NoFocus);
    m_title->setCursor(m_onSelect ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void MoneyRow::commit()
{
    // Only a typed change writes: a recognised amount that was merely tabbed
    // through stays recognised and leaves the document unchanged.
    const std::optional<qint64> typed = parseEntry(m_entry->text());
    // isModified() is true after typing and false after setText(), so text put there by refresh()
    // does not count as an entry. The comparison then drops a typed amount equal to the stored
    // one, which therefore keeps its source.
    if (m_entry->isModified() && typed != m_read())
        m_write(typed);
    // After Return the entry keeps the focus and commits again on leaving; with the flag cleared
    // that second commit writes nothing.
    m_entry->setModified(false);
    const QString text = displayText(m_read());
    if (m_entry->text() != text)
        m_entry->setText(text);
}

// Caps the entry's width so that the title gets its full text first and the entry what is left,
// between its minimum and 120.
void MoneyRow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A box layout short of room takes it evenly from title and entry, which
    // cut the title while the amount has room to spare.
    const QMargins margins = layout()->contentsMargins();
    // In a row 200 wide, margins take 16 and spacing 8; a title wanting 90 leaves 86 for the
    // entry. At 300 wide 186 would remain, and the entry stops at 120.
    const int room = width() - margins.left() - margins.right() - layout()->spacing() - m_title->sizeHint().width();
    const int widest = std::clamp(room, m_entry->minimumWidth(), 120);
    if (m_entry->maximumWidth() != widest)
        m_entry->setMaximumWidth(widest);
}

void MoneyRow::paintEvent(QPaintEvent*)
{
    if (!m_highlighted)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = Theme::violet();
    fill.setAlphaF(0.2f);
    // Moved in by half a pixel, the one-pixel outline falls on whole pixels and is not clipped at
    // the widget's edge.
    const QPainterPath shape = Theme::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8);
    painter.fillPath(shape, fill);
    painter.strokePath(shape, QPen(Theme::violet(), 1));
}

// PayslipFieldsEditor

std::optional<qint64> PayslipFieldsEditor::read(const QMap<QString, Field>& fields, PayslipField field)
{
    const auto it = fields.constFind(field.rawValue());
    return it == fields.cend() ? std::nullopt : it->value.cents();
}

// Works on a copy and returns it. No amount removes the field altogether, and its source mark with
// it; an amount replaces the whole field and marks it as entered by the user.
QMap<QString, Field> PayslipFieldsEditor::written(QMap<QString, Field> fields, PayslipField field,
                                                  std::optional<qint64> cents)
{
    if (!cents)
        fields.remove(field.rawValue());
    else
        fields.insert(field.rawValue(), Field {FieldValue::money(*cents), FieldSource::user, std::nullopt});
    return fields;
}

// Builds one card per group and one row per field of that group. The rows are made once; later
// changes of the fields just refresh them.
PayslipFieldsEditor::PayslipFieldsEditor(Write write, QWidget* parent)
    : QWidget(parent)
    , m_write(std::move(write))
    , m_badge(new ConsistencyBadge(this))
{
    setObjectName(QStringLiteral("payslipFieldsEditor"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* header = new QHBoxLayout;
    auto* heading = new QLabel(QStringLiteral("Zahlen"), this);
    QFont headline = heading->font();
    headline.setWeight(QFont::DemiBold);
    headline.setPointSizeF(headline.pointSizeF() + 1);
    heading->setFont(headline);
    header->addWidget(heading);
    header->addStretch(1);
    header->addWidget(m_badge);
    column->addLayout(header);

    for (const PayslipField::Group group : PayslipField::Group::allCases()) {
        auto* card = new Card(12, this);
        card->contentLayout()->setSpacing(8);
        QColor colour = group == PayslipField::Group::income ? Theme::violet()
            : group == PayslipField::Group::tax              ? Theme::rose()
            : group == PayslipField::Group::social           ? Theme::amber()
                                                             : Theme::teal();
        auto* title = new QLabel(group.title().toUpper(), card);
        QFont caption = title->font();
        caption.setPointSizeF(caption.pointSizeF() - 2);
        caption.setWeight(QFont::DemiBold);
        caption.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
        title->setFont(caption);
        QPalette palette = title->palette();
        palette.setColor(QPalette::WindowText, colour.darker(125));
        title->setPalette(palette);
        card->contentLayout()->addWidget(title);
        auto* rows = new QVBoxLayout;
        rows->setSpacing(0);
        for (const PayslipField field : PayslipField::allCases()) {
            if (field.group() != group)
                continue;
            // The callbacks outlive the loop, so each holds its own copy of the field. They look
            // into m_fields when called and thus see the latest state.
            auto* row = new MoneyRow(
                field, [this, field] { return read(m_fields, field); },
                [this, field](std::optional<qint64> cents) {
                    // Updated before the owner hears of it, because MoneyRow::commit() reads the
                    // amount again right after the write.
                    m_fields = written(m_fields, field, cents);
                    m_write(m_fields);
                },
                card);
            m_rows << row;
            rows->addWidget(row);
        }
        card->contentLayout()->addLayout(rows);
        column->addWidget(card);
    }
    // Puts the badge and all rows into their empty state until the first real fields arrive.
    setFields({});
}

void PayslipFieldsEditor::setFields(const QMap<QString, Field>& fields)
{
    // Has to come before the rows are refreshed, as they read their amounts from m_fields and not
    // from the argument.
    m_fields = fields;
    m_badge->setFields(fields);
    for (MoneyRow* row : std::as_const(m_rows)) {
        const auto it = fields.constFind(row->field().rawValue());
        row->refresh(it == fields.cend() ? std::nullopt : std::optional<FieldSource>(it->source));
    }
}

// Visits all rows, so highlighting one field clears the one before; no field clears them all.
void PayslipFieldsEditor::setHighlighted(std::optional<PayslipField> field)
{
    for (MoneyRow* row : std::as_const(m_rows))
        row->setHighlighted(field && row->field() == *field);
}

void PayslipFieldsEditor::setOnSelect(std::function<void(PayslipField)> onSelect)
{
    for (MoneyRow* row : std::as_const(m_rows)) {
        const PayslipField field = row->field();
        // An empty callback is passed on as an empty one. Wrapped in a lambda it would count as
        // set, and the title would look clickable and take the focus.
        row->setOnSelect(onSelect ? std::function<void()>([onSelect, field] { onSelect(field); })
                                  : std::function<void()>());
    }
}

MoneyRow* PayslipFieldsEditor::row(PayslipField field) const
{
    for (MoneyRow* row : m_rows) {
        if (row->field() == field)
            return row;
    }
    return nullptr;
}

// FormValueField

QString FormValueField::format(const std::optional<FieldValue>& value)
{
    if (!value)
        return {};
    switch (value->valueCase()) {
    case FieldValue::Case::money:
        // Reading the value without a check relies on the case just matched.
        return Money::format(*value->cents(), true);
    case FieldValue::Case::text:
        return *value->text();
    case FieldValue::Case::date:
        return Formatters::numericDate(*value->dateValue());
    case FieldValue::Case::number: {
        const double number = *value->numberValue();
        // Whole numbers inside the 64-bit range as plain digits.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9.2233720368547758e18
            && number < 9.2233720368547758e18)
            return QString::number(qint64(number));
        // NaN and the infinities have no digits to show and get a symbol.
        if (!std::isfinite(number))
            return std::isnan(number) ? QStringLiteral("–") : (number > 0 ? QStringLiteral("∞") : QStringLiteral("-∞"));
        static const QLocale german(QLocale::German, QLocale::Germany);
        // The shortest form that still reads back as the same number, with a decimal comma: 0.5
        // shows as "0,5".
        return german.toString(number, 'g', QLocale::FloatingPointShortest);
    }
    }
    return {};
}

// Expects text without outer blanks. Empty and unreadable text both give no value; decide() tells
// them apart by looking at the text again.
std::optional<FieldValue> FormValueField::parse(FormField::ValueType type, const QString& trimmed)
{
    if (trimmed.isEmpty())
        return std::nullopt;
    switch (type) {
    case FormField::ValueType::money: {
        const std::optional<qint64> cents = Money::parse(trimmed);
        return cents ? std::optional<FieldValue>(FieldValue::money(*cents)) : std::nullopt;
    }
    case FormField::ValueType::date: {
        const std::optional<QDateTime> date = FormReader::parseDate(trimmed);
        return date ? std::optional<FieldValue>(FieldValue::date(*date)) : std::nullopt;
    }
    case FormField::ValueType::number: {
        QString text = trimmed;
        // The C locale wants a point, so "2,5" and "2.5" both read as 2.5.
        text.replace(u',', u'.');
        // Strict: the whole text must be the number (C locale, no groups).
        bool ok = false;
        const double number = QLocale::c().toDouble(text, &ok);
        return ok ? std::optional<FieldValue>(FieldValue::number(number)) : std::nullopt;
    }
    case FormField::ValueType::text:
        return FieldValue::text(trimmed);
    }
    return std::nullopt;
}

// The outer optional says whether to write, the inner one what to write. None outside leaves the
// document alone; a set outer with none inside removes the field. With 5 stored in a number field,
// "5" and "abc" write nothing, "6" writes 6 and empty text removes the value.
std::optional<std::optional<FieldValue>> FormValueField::decide(FormField::ValueType type, const QString& text,
                                                                const std::optional<FieldValue>& current)
{
    const QString trimmed = trimBlanks(text);
    const std::optional<FieldValue> parsed = parse(type, trimmed);
    // An equal value is no change, so it is not written and the field keeps its recorded source.
    if (parsed == current)
        return std::nullopt;
    if (parsed || trimmed.isEmpty())
        return std::optional<std::optional<FieldValue>>(parsed);
    return std::nullopt;
}

// An entry for one form field. Like MoneyRow it stores no value of its own, but it accepts text
// according to the type of the field.
FormValueField::FormValueField(FormField field, Read read, Write write, QWidget* parent)
    : CommitLineEdit(parent)
    , m_field(std::move(field))
    , m_read(std::move(read))
    , m_write(std::move(write))
{
    setObjectName(QStringLiteral("formValue:") + m_field.key);
    setPlaceholderText(m_field.type == FormField::ValueType::date ? QStringLiteral("TT.MM.JJJJ") : QStringLiteral("–"));
    setFont(Theme::monospacedDigits(font()));
    setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("-123.456,78 €")) + 16);
    connect(this, &CommitLineEdit::commitRequested, this, &FormValueField::commit);
}

void FormValueField::refresh()
{
    // Leaves the user's typing alone; commit() brings the text up to date later.
    if (hasFocus())
        return;
    const QString next = format(m_read());
    if (text() != next) {
        setText(next);
        // A value longer than the field shows its beginning, not its end.
        setCursorPosition(0);
    }
}

void FormValueField::commit()
{
    if (const auto write = decide(m_field.type, text(), m_read()))
        m_write(*write);
    // Read again after a possible write: an accepted entry appears in its standard form, and one
    // that could not be read gives way to the stored value.
    const QString next = format(m_read());
    if (text() != next)
        setText(next);
}

// FormFieldsEditor

QList<FormField> FormFieldsEditor::rows(DocumentForm form)
{
    QList<FormField> rows;
    for (const FormField& field : form.fields()) {
        // The field gets no row here. Its value in the document is untouched, since written()
        // changes one key at a time.
        if (field.key != u"amendment")
            rows << field;
    }
    return rows;
}

// Sets or removes one field on a copy of the document and leaves the rest of it as it was. A set
// value counts as entered by the user.
Document FormFieldsEditor::written(Document document, const QString& key, const std::optional<FieldValue>& value)
{
    if (value)
        document.fields.insert(key, Field {*value, FieldSource::user, std::nullopt});
    else
        document.fields.remove(key);
    return document;
}

// Builds a label with a mark and an entry for each field of the form. The rows are fixed from here
// on; setDocument() fills them with values.
FormFieldsEditor::FormFieldsEditor(DocumentForm form, Write write, QWidget* parent)
    : QWidget(parent)
    , m_form(form)
    , m_write(std::move(write))
{
    setObjectName(QStringLiteral("formFieldsEditor"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new Card(14, this);
    outer->addWidget(card);
    card->contentLayout()->setSpacing(10);
    auto* heading = new QLabel(QStringLiteral("Erkannte Angaben"), card);
    QFont headline = heading->font();
    headline.setWeight(QFont::DemiBold);
    headline.setPointSizeF(headline.pointSizeF() + 1);
    heading->setFont(headline);
    card->contentLayout()->addWidget(heading);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    int line = 0;
    const QFont callout = calloutFont(font());
    for (const FormField& field : rows(form)) {
        auto* label = new QWidget(card);
        auto* labelRow = new QHBoxLayout(label);
        labelRow->setContentsMargins(0, 0, 0, 0);
        labelRow->setSpacing(5);
        auto* mark = new QLabel(label);
        // Keeps its size without a symbol too, so titles line up whether or not they have a mark.
        mark->setFixedSize(11, 11);
        // A long title ends in "…" before its entry gets too narrow to read.
        auto* title = new ElidedLabel(field.title, label);
        setSecondary(title);
        labelRow->addWidget(mark);
        labelRow->addWidget(title);
        labelRow->addStretch(1);
        const QString key = field.key;
        auto* entry = new FormValueField(
            field,
            [this, key]() -> std::optional<FieldValue> {
                // Looks the value up in the current m_document at each call; a field that is not
                // there reads as none.
                const auto it = m_document.fields.constFind(key);
                return it == m_document.fields.cend() ? std::nullopt : std::optional<FieldValue>(it->value);
            },
            [this, key](std::optional<FieldValue> value) {
                // The working copy changes first, so the entry's read after the write finds the
                // new value, and the next edit builds on this one.
                m_document = written(m_document, key, value);
                m_write(m_document);
            },
            card);
        entry->setAccessibleName(field.title);
        title->setFont(callout);
        entry->setFont(Theme::monospacedDigits(callout));
        // Measured again because the entry now has a smaller font than the one its constructor
        // measured with.
        entry->setMinimumWidth(entry->fontMetrics().horizontalAdvance(QStringLiteral("-123.456,78 €")) + 16);
        grid->addWidget(label, line, 0);
        grid->addWidget(entry, line, 1);
        m_rows << Row {field, mark, entry};
        ++line;
    }
    grid->setColumnStretch(1, 1);
    card->contentLayout()->addLayout(grid);
    auto* remark = new QLabel(
        QStringLiteral("Automatisch gelesen. Prüfe die Angaben mit dem Dokument; maßgeblich ist immer das Original."),
        card);
    remark->setWordWrap(true);
    QFont caption = remark->font();
    caption.setPointSizeF(caption.pointSizeF() - 1);
    remark->setFont(caption);
    QPalette tertiary = remark->palette();
    QColor faint = Theme::secondaryText();
    faint.setAlphaF(0.75f);
    tertiary.setColor(QPalette::WindowText, faint);
    remark->setPalette(tertiary);
    card->contentLayout()->addWidget(remark);
}

void FormFieldsEditor::setDocument(const Document& document)
{
    // The entries read from m_document, so it must hold the new document before they are refreshed
    // below.
    m_document = document;
    for (const Row& row : std::as_const(m_rows)) {
        const auto it = document.fields.constFind(row.field.key);
        std::optional<SourceMark> mark;
        if (it != document.fields.cend()) {
            // Two marks suffice here: entered by the user, or read automatically for any other
            // source.
            mark = it->source == FieldSource::user
                ? SourceMark {QStringLiteral("pencil"), Theme::secondaryText(), QStringLiteral("Von dir eingegeben")}
                : SourceMark {QStringLiteral("sparkle"), Theme::violet(), QStringLiteral("Automatisch erkannt")};
        }
        // Rendered for the screen's pixel ratio, so the small symbol stays sharp on dense
        // displays. A null pixmap clears the mark of a field without a value.
        row.mark->setPixmap(mark ? Icons::icon(mark->symbol, mark->color).pixmap(QSize(11, 11), devicePixelRatioF())
                                 : QPixmap());
        // Keeps the symbol's name readable on the label, which the pixmap alone would not reveal.
        row.mark->setProperty("symbol", mark ? mark->symbol : QString());
        row.entry->refresh();
        row.entry->setSourceDescription(mark ? mark->tooltip : QString());
    }
}

// Gives null for a key without a row, which includes "amendment" and keys of other forms.
FormValueField* FormFieldsEditor::entry(const QString& key) const
{
    for (const Row& row : m_rows) {
        if (row.field.key == key)
            return row.entry;
    }
    return nullptr;
}

} // namespace kestrovalen
