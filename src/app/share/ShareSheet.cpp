/*
 * Lets the user tick documents and set validity, views and purpose, then shows the finished link
 * in place of the form. The rows come from the model's documents and m_selected: ticks and the
 * preset go through setSelected, and refreshList rebuilds the list from both. refreshControls
 * derives the error line and what is enabled from the selection, the note, m_busy and the account.
 * create hands the form's values to ShareComposer and, once the link is there, showDone fills the
 * second face and takes the first away.
 */
#include "app/share/ShareSheet.h"

#include "app/look/AsyncButton.h"
#include "app/look/FormSection.h"
#include "app/look/Icons.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/SheetHeight.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/model/Formatters.h"
#include "app/platform/Clock.h"
#include "app/share/ShareComposer.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QUrl>
#include <QVBoxLayout>

#include <functional>

namespace kestrovalen {

namespace {

// Taken off the sheet's margin in the constructor and added back by the faces and the title: 16 +
// 8 at the sides and 10 + 14 at the bottom both make 24.
constexpr int faceSides = 8;
constexpr int faceBottom = 14;

// idRole ties a row to its document for the tick handler; sizeRole carries the size, already
// formatted as text, for the delegate to draw.
constexpr int idRole = Qt::UserRole;
constexpr int sizeRole = Qt::UserRole + 1;

// An account made with a recovery key alone ("Neues Konto erstellen" or
// "Ich habe schon ein Konto" in the first run): said in the words the user
// met there, with why no link can be made. Settings offer no sign-in later.
const QString noAccount = QStringLiteral("Dein Konto hängt allein an deinem Notfallschlüssel. Links zum Teilen gibt es "
                                         "nur bei Konten mit Anmeldung im Browser (Passkey oder Passwort), deshalb "
                                         "lässt sich hier kein Link erstellen.");

// A candidate row: the kind's symbol, the title, the file size at the right.
class CandidateDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QString size = index.data(sizeRole).toString();
        QFont small = option.font;
        small.setPointSizeF(small.pointSizeF() - 1.5);
        // The size ends 8 pixels from the right edge, so the 12 added here leave a gap of 4 to the
        // title. A text 40 wide takes the strip from 48 to 8 pixels before the edge, and the
        // title's area ends 52 before it.
        const int sizeWidth = QFontMetrics(small).horizontalAdvance(size) + 12;
        QStyleOptionViewItem trimmed = option;
        trimmed.rect.setRight(option.rect.right() - sizeWidth);
        // The base class draws tick, symbol and title inside the narrowed rectangle, so a long
        // title is cut short there and does not run under the size.
        QStyledItemDelegate::paint(painter, trimmed, index);
        painter->save();
        painter->setFont(small);
        QColor tertiary = Theme::secondaryText();
        tertiary.setAlphaF(0.8f);
        painter->setPen(tertiary);
        painter->drawText(option.rect.adjusted(0, 0, -8, 0), Qt::AlignRight | Qt::AlignVCenter, size);
        painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(std::max(size.height(), 26));
        return size;
    }
};

// Choices side by side, one of them pressed: the segmented picker.
QWidget* segments(QWidget* parent, const QString& name, const QList<std::pair<QString, qint64>>& choices,
    qint64 current, std::function<void(qint64)> changed)
{
    auto* box = new QWidget(parent);
    box->setObjectName(name);
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    auto* group = new QButtonGroup(box);
    group->setExclusive(true);
    for (const auto& [label, value] : choices) {
        auto* button = new QPushButton(label, box);
        button->setCheckable(true);
        button->setChecked(value == current);
        button->setAutoDefault(false);
        button->setProperty("value", value);
        group->addButton(button);
        line->addWidget(button);
    }
    line->addStretch(1);
    // buttonClicked comes from a click and not from setChecked, so building the row does not call
    // changed. The value travels as a property of the button, which spares a mapping by index.
    QObject::connect(group, &QButtonGroup::buttonClicked, box,
        [changed](QAbstractButton* button) { changed(button->property("value").toLongLong()); });
    // One stop for Tab, at the chosen one; the arrows choose another, as in
    // a group of radio buttons.
    const auto tabStop = [group] {
        // All buttons are set anew from their state each time: one choice toggles two of them, the
        // old one off and the new one on, and the last call leaves Tab on the pressed one.
        for (QAbstractButton* button : group->buttons())
            button->setFocusPolicy(button->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
    };
    // The initial choice was pressed before the connection below exists, so the focus rules need
    // this one call by hand.
    tabStop();
    QObject::connect(group, &QButtonGroup::buttonToggled, box, tabStop);
    return box;
}

} // namespace

// Both faces are built here at once. refreshList and refreshControls reach into widgets that
// buildForm makes, so they must not run before it. The form is added first and so has index 0,
// which showDone counts on. From then on, each documentsChanged from the model rebuilds the list.
ShareSheet::ShareSheet(AppModel* model, const QSet<QUuid>& selected, QWidget* parent)
    : QDialog(parent)
    , m_model(model)
    , m_selected(selected)
{
    setObjectName(QStringLiteral("shareSheet"));
    setWindowTitle(QStringLiteral("Per Link teilen"));
    auto* column = new QVBoxLayout(this);
    // Each face keeps room at its edges for its primary button's shadow; the
    // sheet's margin is the rest of 24.
    column->setContentsMargins(24 - faceSides, 24, 24 - faceSides, 24 - faceBottom);
    column->setSpacing(16);
    setFixedWidth(width);
    keepContentHeight(this);
    auto* title = FormSection::plainLabel(QStringLiteral("Per Link teilen"), this);
    title->setContentsMargins(faceSides, 0, faceSides, 0);
    FormSection::setPointDelta(title, 5, true);
    column->addWidget(title);
    // Made after the title, so that a screen reader reads the title first.
    m_faces = new QStackedWidget(this);
    m_faces->addWidget(buildForm());
    m_faces->addWidget(buildDone());
    column->addWidget(m_faces);
    connect(model, &AppModel::documentsChanged, this, &ShareSheet::refreshList);
    refreshList();
    refreshControls();
}

QWidget* ShareSheet::buildForm()
{
    auto* form = new QWidget(m_faces);
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(faceSides, 0, faceSides, faceBottom);
    column->setSpacing(16);

    auto* intro = FormSection::secondaryLabel(
        QStringLiteral("Für jemanden ohne Kestrovalen, etwa für eine Wohnungsbewerbung oder die Bank. Die Dokumente "
                       "werden auf diesem Computer verschlüsselt; der Schlüssel steht nur im Link."),
        form, -0.5);
    intro->setWordWrap(true);
    column->addWidget(intro);

    // Said before anything is filled in: without an account no link can be made.
    if (!m_model->canShare()) {
        auto* notice = FormSection::plainLabel(noAccount, form);
        notice->setObjectName(QStringLiteral("shareNoAccount"));
        notice->setWordWrap(true);
        FormSection::setColor(notice, Theme::rose());
        FormSection::setPointDelta(notice, -0.5);
        column->addWidget(notice);
    }

    auto* countRow = new QHBoxLayout;
    m_count = FormSection::plainLabel({}, form);
    m_count->setObjectName(QStringLiteral("shareCount"));
    FormSection::setPointDelta(m_count, 0, true);
    m_preset = new QPushButton(form);
    QPushButton* preset = m_preset;
    preset->setObjectName(QStringLiteral("presetPayslips"));
    preset->setFlat(true);
    preset->setAutoDefault(false);
    preset->setCursor(Qt::PointingHandCursor);
    preset->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; }"));
    FormSection::setColor(preset, Theme::violet());
    // Replaces the ticks with the payslips instead of adding to them, and looks at the model's
    // documents at the time of the click.
    connect(preset, &QPushButton::clicked, this,
        [this] { setSelected(ShareComposer::lastPayslips(m_model->documents())); });
    countRow->addWidget(m_count);
    countRow->addStretch(1);
    countRow->addWidget(preset);
    column->addLayout(countRow);

    m_list = new QListWidget(form);
    m_list->setObjectName(QStringLiteral("shareCandidates"));
    m_list->setAccessibleName(QStringLiteral("Dokumente"));
    m_list->setFixedHeight(180);
    m_list->setAlternatingRowColors(true);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setItemDelegate(new CandidateDelegate(m_list));
    m_list->setUniformItemSizes(true);
    connect(m_list, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        const QUuid id = item->data(idRole).toUuid();
        const bool on = item->checkState() == Qt::Checked;
        if (on == m_selected.contains(id))
            return;
        // Worked out on a copy: m_selected itself changes in setSelected, together with the rows.
        // A newly ticked document then moves up into the ticked group at the top of the list.
        QSet<QUuid> selected = m_selected;
        if (on)
            selected.insert(id);
        else
            selected.remove(id);
        // Re-sorting inside the item's own signal would delete it under Qt's feet.
        QMetaObject::invokeMethod(this, [this, selected] { setSelected(selected); }, Qt::QueuedConnection);
    });
    column->addWidget(m_list);
    m_empty = FormSection::secondaryLabel(QStringLiteral("Im Archiv sind noch keine Dokumente."), form, 0);
    m_empty->setObjectName(QStringLiteral("shareEmpty"));
    m_empty->setAlignment(Qt::AlignCenter);
    // As high as the list it stands in for, so the sheet keeps its height when refreshList swaps
    // the two.
    m_empty->setFixedHeight(m_list->height());
    m_empty->hide();
    column->addWidget(m_empty);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    auto label = [form](const QString& text) { return FormSection::secondaryLabel(text, form, 0); };
    grid->addWidget(label(QStringLiteral("Gültig")), 0, 0);
    grid->addWidget(segments(form, QStringLiteral("sharePickerDays"),
                        {{QStringLiteral("1 Tag"), 1}, {QStringLiteral("7 Tage"), 7}, {QStringLiteral("30 Tage"), 30}},
                        m_days, [this](qint64 value) { m_days = value; }),
        0, 1);
    grid->addWidget(label(QStringLiteral("Aufrufe")), 1, 0);
    // 0 stands for no limit: the summary names a limit only from 1 upwards.
    grid->addWidget(segments(form, QStringLiteral("sharePickerViews"),
                        {{QStringLiteral("Unbegrenzt"), 0}, {QStringLiteral("1"), 1}, {QStringLiteral("3"), 3},
                            {QStringLiteral("10"), 10}},
                        m_views, [this](qint64 value) { m_views = value; }),
        1, 1);
    QLabel* purpose = label(QStringLiteral("Zweck"));
    grid->addWidget(purpose, 2, 0);
    m_note = new QLineEdit(form);
    purpose->setBuddy(m_note);
    m_note->setObjectName(QStringLiteral("sharePurpose"));
    m_note->setPlaceholderText(QStringLiteral("z. B. Nur für die Wohnungsbewerbung Musterstraße 1"));
    grid->addWidget(m_note, 2, 1);
    m_stamp = new QCheckBox(QStringLiteral("Zweck auf jede Seite drucken"), form);
    m_stamp->setObjectName(QStringLiteral("shareStamp"));
    m_stamp->setChecked(true);
    m_stamp->setToolTip(QStringLiteral("Eine Kopie, die weitergegeben wird, zeigt dann, wofür sie gedacht war."));
    grid->addWidget(m_stamp, 3, 1);
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);
    connect(m_note, &QLineEdit::textChanged, this, &ShareSheet::refreshControls);
    // Without an account nothing chosen here could come of it: the choices
    // stay dim below the notice that says why.
    if (!m_model->canShare()) {
        // The stamp, the preset and the create button are not switched off here: refreshControls
        // and refreshList set their state anew each time and test canShare themselves.
        m_list->setEnabled(false);
        m_note->setEnabled(false);
        for (const char* name : {"sharePickerDays", "sharePickerViews"})
            form->findChild<QWidget*>(QLatin1String(name))->setEnabled(false);
    }

    m_errorLabel = FormSection::plainLabel({}, form);
    m_errorLabel->setObjectName(QStringLiteral("shareError"));
    m_errorLabel->setWordWrap(true);
    FormSection::setColor(m_errorLabel, Theme::rose());
    FormSection::setPointDelta(m_errorLabel, -0.5);
    m_errorLabel->hide();
    column->addWidget(m_errorLabel);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Abbrechen"), form);
    cancel->setObjectName(QStringLiteral("shareCancel"));
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    m_create = new AsyncButton(QStringLiteral("Link erstellen"), [this] { return create(); }, form);
    m_create->setObjectName(QStringLiteral("createLink"));
    if (!m_model->canShare())
        m_create->setAccessibleDescription(noAccount);
    m_create->setDefault(true);
    PrimaryButtonStyle::apply(m_create);
    // refreshControls leaves the button's state alone while it runs, so that state has to be
    // worked out again once running ends.
    connect(m_create, &AsyncButton::runningChanged, this, &ShareSheet::refreshControls);
    buttons->addWidget(cancel);
    buttons->addWidget(m_create);
    column->addLayout(buttons);
    return form;
}

// Makes the result face ahead of time, with the link and the summary still empty; showDone fills
// them. The buttons read m_link when clicked, not when built.
QWidget* ShareSheet::buildDone()
{
    auto* done = new QWidget(m_faces);
    auto* column = new QVBoxLayout(done);
    column->setContentsMargins(faceSides, 0, faceSides, faceBottom);
    column->setSpacing(14);
    auto* headline = new QHBoxLayout;
    headline->setSpacing(6);
    auto* seal = new QLabel(done);
    seal->setPixmap(Icons::icon(QStringLiteral("checkmark.seal.fill"), Theme::teal()).pixmap(18, 18));
    auto* created = FormSection::plainLabel(QStringLiteral("Link erstellt"), done);
    FormSection::setColor(created, Theme::teal());
    FormSection::setPointDelta(created, 0, true);
    headline->addWidget(seal);
    headline->addWidget(created);
    headline->addStretch(1);
    column->addLayout(headline);

    m_linkLabel = new QPlainTextEdit(done);
    m_linkLabel->setObjectName(QStringLiteral("shareLink"));
    m_linkLabel->setReadOnly(true);
    m_linkLabel->setAccessibleName(QStringLiteral("Link"));
    m_linkLabel->setTabChangesFocus(true);
    m_linkLabel->setFrameShape(QFrame::NoFrame);
    // A link has no spaces to wrap at: it breaks anywhere, at most three lines.
    m_linkLabel->setWordWrapMode(QTextOption::WrapAnywhere);
    m_linkLabel->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_linkLabel->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(m_linkLabel->font().pointSizeF() - 0.5);
    m_linkLabel->setFont(mono);
    m_linkLabel->document()->setDocumentMargin(10);
    m_linkLabel->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: rgba(20, 22, 48, 0.05); border-radius: 8px; }"));
    // Three lines, plus the document margin of 10 above and below and 4 to spare: at a line
    // spacing of 16 that is 48 + 24 = 72 pixels. A longer link scrolls.
    m_linkLabel->setFixedHeight(QFontMetrics(mono).lineSpacing() * 3 + 24);
    column->addWidget(m_linkLabel);

    m_summary = FormSection::secondaryLabel({}, done, -0.5);
    m_summary->setObjectName(QStringLiteral("shareSummary"));
    m_summary->setWordWrap(true);
    column->addWidget(m_summary);

    auto* buttons = new QHBoxLayout;
    auto* send = new QPushButton(Icons::icon(QStringLiteral("square.and.arrow.up")), QStringLiteral("Senden …"), done);
    send->setObjectName(QStringLiteral("sendLink"));
    send->setAutoDefault(false);
    connect(send, &QPushButton::clicked, this, [this] {
        if (!m_link)
            return;
        QUrl mail(QStringLiteral("mailto:"));
        // The link is encoded whole, so that a # or & in it stays part of the mail's text instead
        // of ending the query or starting another field. The result is plain ASCII, which makes
        // fromLatin1 lossless.
        mail.setQuery(QStringLiteral("body=") + QString::fromLatin1(QUrl::toPercentEncoding(*m_link)));
        QDesktopServices::openUrl(mail);
    });
    m_copy = new QPushButton(QStringLiteral("Link kopieren"), done);
    m_copy->setObjectName(QStringLiteral("copyLink"));
    m_copy->setAutoDefault(false);
    connect(m_copy, &QPushButton::clicked, this, [this] {
        if (!m_link)
            return;
        // The link is meant to be passed on: it stays on the clipboard.
        QGuiApplication::clipboard()->clear();
        QGuiApplication::clipboard()->setText(*m_link);
        m_copy->setText(QStringLiteral("Kopiert"));
    });
    auto* finish = new QPushButton(QStringLiteral("Fertig"), done);
    finish->setObjectName(QStringLiteral("shareDone"));
    PrimaryButtonStyle::apply(finish);
    connect(finish, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(send);
    buttons->addStretch(1);
    buttons->addWidget(m_copy);
    buttons->addWidget(finish);
    column->addLayout(buttons);
    return done;
}

// Ticks and the preset both end here: the new set replaces the old one as a whole, and the rows
// are sorted and ticked afresh from it.
void ShareSheet::setSelected(const QSet<QUuid>& selected)
{
    m_selected = selected;
    refreshList();
    refreshControls();
}

void ShareSheet::refreshList()
{
    // Filling the rows would otherwise set off the tick handler. setCheckState comes before the id
    // is stored, so a ticked row would report a null id, and the handler would add that to the
    // selection.
    const QSignalBlocker blocker(m_list);
    m_list->clear();
    for (const Document& document : ShareComposer::candidates(m_model->documents(), m_selected)) {
        auto* item = new QListWidgetItem(Icons::icon(document.kind, Theme::secondaryText()), document.title, m_list);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(m_selected.contains(document.id) ? Qt::Checked : Qt::Unchecked);
        item->setData(idRole, document.id);
        item->setData(sizeRole, Formatters::fileSize(document.fileSize));
    }
    m_count->setText(ShareComposer::countText(m_selected.size()));
    m_list->setVisible(m_list->count() > 0);
    m_empty->setVisible(m_list->count() == 0);
    const std::optional<QString> preset = ShareComposer::presetText(m_model->documents());
    m_preset->setText(preset.value_or(QStringLiteral("Keine Lohnabrechnungen im Archiv")));
    m_preset->setEnabled(preset.has_value() && m_model->canShare());
    refreshControls();
}

void ShareSheet::refreshControls()
{
    // A purpose of blanks counts as none. The box keeps its tick while disabled;
    // ShareComposer::files stamps nothing for an empty purpose, so the tick has no effect then.
    m_stamp->setEnabled(!ShareComposer::purpose(m_note->text()).isEmpty() && m_model->canShare());
    if (!m_create->isRunning())
        m_create->setEnabled(!m_selected.isEmpty() && !m_busy && m_model->canShare());
    m_errorLabel->setVisible(m_error.has_value());
    m_errorLabel->setText(m_error.value_or(QString()));
}

QFuture<void> ShareSheet::create()
{
    // A second call while one runs, or a call with nothing ticked, gets a future that is already
    // finished and starts nothing.
    if (m_busy || m_selected.isEmpty())
        return QtFuture::makeReadyFuture();
    m_busy = true;
    m_error.reset();
    refreshControls();
    // The bundle keeps the model's order, whatever the order of ticking.
    QList<Document> documents;
    for (const Document& document : m_model->documents()) {
        if (m_selected.contains(document.id))
            documents << document;
    }
    // The upload can outlast the sheet; the guarded pointer turns null with it, and the
    // continuation then touches nothing.
    QPointer<ShareSheet> self(this);
    const QFuture<QString> creating
        = ShareComposer::create(m_model, documents, m_note->text(), m_stamp->isChecked(), m_days, m_views);
    return continueLater(creating, this, [self](QFuture<QString> created) {
        if (!self)
            return;
        // Cleared before either outcome is shown: refreshControls would otherwise keep the create
        // button off after a failure, and the user could not try again.
        self->m_busy = false;
        try {
            // Rethrows the failure of whichever step failed: loading, sealing or upload. m_link
            // then stays as it was, and the form remains with its entries for another attempt.
            self->m_link = created.result();
        } catch (...) {
            self->m_error = AppModel::userMessage(std::current_exception());
            self->refreshControls();
            return;
        }
        self->showDone();
    });
}

// Shows the result face for a given link without creating or uploading anything; the summary uses
// the days and views set at the time.
void ShareSheet::preview(const QString& link)
{
    m_link = link;
    showDone();
}

// m_link must be set before the call, since it is dereferenced here; create and preview both see
// to that.
void ShareSheet::showDone()
{
    m_linkLabel->setPlainText(*m_link);
    // The services' clock when there is one, else the system's time in UTC. The summary counts the
    // end of validity from it: 7 days are 7 * 86400 = 604800 seconds later.
    const QDateTime now = m_model->services().clock ? m_model->services().clock->now() : QDateTime::currentDateTimeUtc();
    m_summary->setText(ShareComposer::summary(m_views, m_days, now));
    // The form never comes back: the sheet is as high as the result alone.
    if (QWidget* form = m_faces->widget(0); m_faces->count() > 1)
        m_faces->removeWidget(form);
    // Removing a page from a QStackedWidget hides it but does not delete it, so m_create, m_list
    // and the rest stay valid for a later refresh. The count check above keeps a second call from
    // removing the result face, which has index 0 by then.
    adjustSize();
    if (auto* finish = findChild<QPushButton*>(QStringLiteral("shareDone")))
        finish->setDefault(true);
    m_create->setDefault(false);
}

} // namespace kestrovalen
