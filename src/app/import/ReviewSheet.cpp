/*
 * Shows one import draft for checking, its page with amounts on the left and the inspector on the
 * right, and turns input into edits, saves and discards. The sheet works on its own copy, m_draft.
 * Inspector edits and amounts picked on the page both end in edit(), which replaces that copy and
 * updates the display. refresh() derives the header, buttons, pager and inspector from the current
 * state, while refreshPage() rebuilds the page view only when its inputs differ. Saves run
 * asynchronously, and one started here or by the shared run makes the sheet busy.
 */
#include "app/import/ReviewSheet.h"

#include "app/import/AmountChip.h"
#include "app/import/DocumentInspectorForReview.h"
#include "app/import/PageWithAmounts.h"
#include "app/import/ReviewDecisions.h"
#include "app/import/ReviewRun.h"
#include "app/import/StillReading.h"
#include "app/look/Icons.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/platform/Clock.h"
#include "app/look/SheetHeight.h"
#include "kit/core/Calendar.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

// Frames in one turn of the ring. The timer interval is 1000 / 12 = 83 ms in whole numbers, so a
// turn takes about a second.
constexpr int spinnerFrames = 12;

// Expects a font sized in points, since one sized in pixels reports -1 as its point size. The
// weight is set as well, so a call that leaves it out gets a normal weight whatever the font had
// before.
QFont scaled(QFont font, double factor, QFont::Weight weight = QFont::Normal)
{
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

// The save button's whole label while a save runs: an open ring, turning.
QIcon spinner(int frame, qreal dpr)
{
    const int size = 16;
    // The pixmap is allocated in device pixels but painted in logical ones: a ratio of 2 gives 32
    // by 32 pixels, while the drawing below still uses 16 by 16.
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset leaves room for the pen, which is 2 wide and reaches 1 beyond the ellipse's
    // outline.
    const QRectF ring = QRectF(0, 0, size, size).adjusted(2, 2, -2, -2);
    painter.setPen(QPen(QColor(255, 255, 255, 70), 2));
    painter.drawEllipse(ring);
    painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
    // Angles are in sixteenths of a degree, counterclockwise from three o'clock. Frame 0 starts at
    // 1440, the top; each frame subtracts 480, which is 30 degrees clockwise, so frame 3 starts at
    // 0, on the right. The negative span draws 100 degrees clockwise from there.
    painter.drawArc(ring, 90 * 16 - frame * (360 * 16 / spinnerFrames), -100 * 16);
    // Painting must end before the pixmap is copied into the icon.
    painter.end();
    QIcon icon;
    icon.addPixmap(pixmap, QIcon::Normal);
    // Without a pixmap of its own for the disabled state, the icon would be greyed by the style
    // while the button is disabled during a save.
    icon.addPixmap(pixmap, QIcon::Disabled);
    return icon;
}

// The dimmed area behind the page.
class PageArea : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // An alpha of 51 out of 255 darkens what lies behind by 20 percent.
        painter.fillRect(rect(), QColor(0, 0, 0, 51));
    }
};

// The progress badge: a violet capsule behind "n von total".
class Badge : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // The capsule goes down first and the label's text over it. The painter has to end before the
    // base class paints, because a widget can have only one active painter at a time.
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = Theme::violet();
        fill.setAlphaF(0.20f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        painter.end();
        QLabel::paintEvent(event);
    }
};

// Returns a copy, so later changes to the model's list do not touch the sheet. An unknown id
// yields an empty draft that still carries the id, which leaves the sheet with no pages to show.
ImportDraft draftOf(const AppModel& model, const QUuid& id)
{
    for (const ImportDraft& draft : model.drafts()) {
        if (draft.id == id)
            return draft;
    }
    ImportDraft none;
    none.id = id;
    return none;
}

} // namespace

ReviewSheet::ReviewSheet(AppModel* model, const QUuid& draftId, QWidget* parent)
    : QDialog(parent)
    , m_model(model)
    , m_run(ReviewRun::of(model))
    , m_draft(draftOf(*model, draftId))
    , m_spinner(new QTimer(this))
{
    setObjectName(QStringLiteral("reviewSheet"));
    setWindowTitle(QStringLiteral("Prüfen und sichern"));
    fitToScreen(this, QSize(1180, 820), QSize(1000, 600));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Header.
    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(20, 20, 20, 20);
    headerRow->setSpacing(10);
    auto* heading = new QVBoxLayout;
    heading->setSpacing(2);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    auto* title = new QLabel(QStringLiteral("Prüfen und sichern"), header);
    title->setObjectName(QStringLiteral("reviewTitle"));
    title->setFont(scaled(title->font(), 1.55, QFont::Bold));
    m_badge = new Badge(header);
    m_badge->setObjectName(QStringLiteral("progressBadge"));
    m_badge->setFont(scaled(m_badge->font(), 1.08, QFont::DemiBold));
    m_badge->setContentsMargins(8, 3, 8, 3);
    titleRow->addWidget(title, 0, Qt::AlignBaseline);
    titleRow->addWidget(m_badge, 0, Qt::AlignBaseline);
    titleRow->addStretch(1);
    m_hint = new QLabel(header);
    m_hint->setObjectName(QStringLiteral("reviewHint"));
    m_hint->setFont(scaled(m_hint->font(), 1.08));
    QPalette secondary = m_hint->palette();
    secondary.setColor(QPalette::WindowText, Theme::secondaryText());
    m_hint->setPalette(secondary);
    heading->addLayout(titleRow);
    heading->addWidget(m_hint);
    // The files still being read, each with a button that stops it.
    auto* stillReading = new StillReading(m_model, &review::stillRead, header);
    stillReading->setLineLook(m_hint->font(), Theme::secondaryText());
    heading->addWidget(stillReading, 0, Qt::AlignLeft);
    headerRow->addLayout(heading, 1);

    m_discard = new QToolButton(header);
    m_discard->setObjectName(QStringLiteral("discardButton"));
    m_discard->setText(QStringLiteral("Abbrechen"));
    m_discard->setToolTip(QStringLiteral("Klick verwirft dieses Dokument, der Pfeil bietet „Alle verwerfen“"));
    m_discard->setPopupMode(QToolButton::MenuButtonPopup);
    auto* menu = new QMenu(m_discard);
    QAction* discardThisAction = menu->addAction(QStringLiteral("Dieses Dokument verwerfen"));
    discardThisAction->setObjectName(QStringLiteral("discardThis"));
    m_discardAll = menu->addAction(QString());
    m_discardAll->setObjectName(QStringLiteral("discardAll"));
    m_discardAll->setIcon(Icons::icon(QStringLiteral("trash"), Theme::rose()));
    m_discard->setMenu(menu);
    connect(m_discard, &QToolButton::clicked, this, &ReviewSheet::discardThis);
    connect(discardThisAction, &QAction::triggered, this, &ReviewSheet::discardThis);
    connect(m_discardAll, &QAction::triggered, this, &ReviewSheet::discardAll);

    m_saveAll = new QPushButton(QStringLiteral("Alle übrigen sichern"), header);
    m_saveAll->setObjectName(QStringLiteral("saveAllButton"));
    // Push buttons in a dialog are auto-default unless told otherwise, and a focused one would
    // then take Return for itself. With that off here and on the cancel button, Return stays with
    // the save button, the dialog's default.
    m_saveAll->setAutoDefault(false);
    connect(m_saveAll, &QPushButton::clicked, this, &ReviewSheet::saveAll);

    // Does the same as a click on the split button. refresh() shows one of the two: this one for a
    // single document, the split button for two or more.
    m_cancel = new QPushButton(QStringLiteral("Abbrechen"), header);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &ReviewSheet::discardThis);

    m_save = new QPushButton(header);
    m_save->setObjectName(QStringLiteral("saveButton"));
    PrimaryButtonStyle::apply(m_save);
    m_save->setDefault(true);
    m_save->setIconSize(QSize(16, 16));
    connect(m_save, &QPushButton::clicked, this, &ReviewSheet::save);

    // The split button stands as tall as the buttons beside it.
    m_discard->setMinimumHeight(m_saveAll->sizeHint().height());
    m_discard->setToolButtonStyle(Qt::ToolButtonTextOnly);
    headerRow->addWidget(m_discard);
    headerRow->addWidget(m_saveAll);
    headerRow->addWidget(m_cancel);
    headerRow->addWidget(m_save);
    outer->addWidget(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    QPalette line = divider->palette();
    line.setColor(QPalette::WindowText, QColor(0, 0, 0, 30));
    divider->setPalette(line);
    outer->addWidget(divider);

    // Page preview on the left, inspector on the right.
    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName(QStringLiteral("reviewSplit"));
    // Keeps either side from being dragged shut.
    split->setChildrenCollapsible(false);
    auto* preview = new QWidget(split);
    preview->setMinimumWidth(460);
    auto* previewColumn = new QVBoxLayout(preview);
    previewColumn->setContentsMargins(0, 0, 0, 0);
    previewColumn->setSpacing(0);
    m_pageArea = new PageArea(preview);
    m_pageArea->setObjectName(QStringLiteral("pageArea"));
    // Stays empty until refreshPage() puts a page view into it.
    m_pageAreaLayout = new QVBoxLayout(m_pageArea);
    m_pageAreaLayout->setContentsMargins(0, 0, 0, 0);
    previewColumn->addWidget(m_pageArea, 1);

    m_pager = new QWidget(preview);
    auto* pagerRow = new QHBoxLayout(m_pager);
    pagerRow->setContentsMargins(8, 8, 8, 8);
    m_previous = new QToolButton(m_pager);
    m_previous->setObjectName(QStringLiteral("pagePrevious"));
    m_previous->setIcon(Icons::icon(QStringLiteral("chevron.left")));
    m_previous->setAutoRaise(true);
    m_previous->setAccessibleName(QStringLiteral("Vorherige Seite"));
    m_pageLabel = new QLabel(m_pager);
    m_pageLabel->setObjectName(QStringLiteral("pageLabel"));
    m_pageLabel->setFont(scaled(m_pageLabel->font(), 0.92));
    m_next = new QToolButton(m_pager);
    m_next->setObjectName(QStringLiteral("pageNext"));
    m_next->setIcon(Icons::icon(QStringLiteral("chevron.right")));
    m_next->setAutoRaise(true);
    m_next->setAccessibleName(QStringLiteral("Nächste Seite"));
    pagerRow->addStretch(1);
    pagerRow->addWidget(m_previous);
    pagerRow->addWidget(m_pageLabel);
    pagerRow->addWidget(m_next);
    pagerRow->addStretch(1);
    previewColumn->addWidget(m_pager);
    // Both pager buttons clamp to the ends, and showPage() ignores the page already shown. On the
    // last of three pages, index 2, the next button asks for min(3, 2) = 2 and nothing happens.
    connect(m_previous, &QToolButton::clicked, this, [this] { showPage(std::max(m_page - 1, 0)); });
    connect(m_next, &QToolButton::clicked, this,
        [this] { showPage(std::min<int>(m_page + 1, int(m_draft.pages.size()) - 1)); });

    auto* scroll = new QScrollArea(split);
    scroll->setObjectName(QStringLiteral("inspectorScroll"));
    scroll->setWidgetResizable(true);
    // Tab goes to the fields inside, which the column scrolls into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumWidth(340);
    auto* inspectorPane = new QWidget(scroll);
    auto* inspectorColumn = new QVBoxLayout(inspectorPane);
    inspectorColumn->setContentsMargins(20, 20, 20, 20);
    // The inspector is given today's date as the calendar's time zone has it, taken once when the
    // sheet is built. Its two callbacks are the only way its changes reach the sheet: one brings a
    // whole edited draft, the other the field chosen for the next amount.
    m_inspector = new DocumentInspectorForReview(
        Calendar::startOfDay(m_model->services().clock->now()).toTimeZone(Calendar::timeZone()).date(),
        [this](ImportDraft draft) { edit(std::move(draft)); },
        [this](std::optional<PayslipField> field) { setActiveField(field); }, inspectorPane);
    inspectorColumn->addWidget(m_inspector);
    scroll->setWidget(inspectorPane);
    split->addWidget(preview);
    split->addWidget(scroll);
    // Extra width goes to the page, while the inspector keeps its 420 when the window grows.
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 0);
    split->setSizes({1180 - 420, 420});
    outer->addWidget(split, 1);

    m_spinner->setInterval(1000 / spinnerFrames);
    // A tick replaces just the icon and leaves the other widgets alone. The pixel ratio is read
    // anew each time, so the ring stays sharp after a move to another screen.
    connect(m_spinner, &QTimer::timeout, this, [this] {
        m_spinnerFrame = (m_spinnerFrame + 1) % spinnerFrames;
        m_save->setIcon(spinner(m_spinnerFrame, devicePixelRatioF()));
    });

    // These model signals change counts and button states, so they lead to refresh() and not to
    // the page. m_draft is not read from the model again, which keeps the user's unsaved edits.
    connect(model, &AppModel::draftsChanged, this, &ReviewSheet::refresh);
    connect(model, &AppModel::reviewedChanged, this, &ReviewSheet::refresh);
    connect(model, &AppModel::pendingImportsChanged, this, &ReviewSheet::refresh);
    // The run belongs to the model and can outlive a sheet, so this also reports a save-all that
    // an earlier sheet started. The buttons are updated before saveEnded() goes out, so its
    // receivers find the sheet in its idle state.
    connect(m_run, &ReviewRun::savingChanged, this, [this](bool saving) {
        refresh();
        if (!saving)
            Q_EMIT saveEnded();
    });
    // Comes last because refresh() uses the badge, buttons, pager and inspector created above.
    refresh();
    refreshPage();
}

// The page view depends only on whether a field is active, not on which one. Going from one field
// to another therefore updates the hint and inspector but keeps the page; going from none to one
// rebuilds it.
void ReviewSheet::setActiveField(std::optional<PayslipField> field)
{
    m_active = field;
    refresh();
    refreshPage();
}

void ReviewSheet::assign(const TextLine& line, qint64 cents)
{
    // Without an active field there is nowhere to put the amount, so the pick is ignored.
    if (!m_active)
        return;
    const PayslipField field = *m_active;
    ImportDraft draft = m_draft;
    draft.document.fields = review::assigned(draft.document.fields, field, line, cents);
    // The label is learned for the issuer as it reads now; a failure is silent and leaves the amount set.
    (void)m_model->learnLabel(draft.document.issuer, field, line, draft.lines);
    // The next field is chosen from the fields as just filled, and set before edit() so that its
    // refresh already shows it. If it comes back empty, further picks are ignored until a field is
    // chosen.
    m_active = review::nextField(field, draft.document.fields);
    edit(std::move(draft));
}

void ReviewSheet::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Return in one of the inspector's entries commits that entry (adds a tag, sets an amount), never saves.
    if (enter && qobject_cast<QLineEdit*>(focusWidget()) && m_inspector->isAncestorOf(focusWidget())) {
        // Accepted here because the base class would otherwise answer Return by clicking the
        // default button, which saves.
        event->accept();
        return;
    }
    // Escape discards the one draft of a single review; with more, it would throw away the whole run.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // Accepted even when nothing is discarded, since the base class would close the dialog on
        // Escape. With a total of 1 the draft is discarded; with 3 the key does nothing.
        event->accept();
        if (total() < 2)
            discardThis();
        return;
    }
    QDialog::keyPressEvent(event);
}

ReviewSheet::~ReviewSheet()
{
    // An amount entry commits into the sheet when it loses the focus. Closing
    // the window takes the focus only after the sheet itself is gone, so it
    // is taken here, while the sheet is whole.
    if (QWidget* focus = focusWidget())
        focus->clearFocus();
}

// Every change to the draft's content made in this sheet comes through here, whether typed in the
// inspector or picked on the page.
void ReviewSheet::edit(ImportDraft draft)
{
    // Taken before the draft is replaced, as the old kind is needed to tell whether the new one
    // calls for reading the document again.
    const DocumentKind before = m_draft.document.kind;
    m_draft = std::move(draft);
    if (review::needsReextraction(before, m_draft)) {
        // The edit is shown at once by the calls below, and the display is updated a second time
        // when the newly read draft arrives.
        continueLater(m_model->reextract(m_draft), this, [this](ImportDraft read) {
            m_draft = std::move(read);
            refresh();
            refreshPage();
        });
    }
    refresh();
    refreshPage();
}

void ReviewSheet::save()
{
    // The guard is needed although the button gets disabled: a focused button stays enabled during
    // a save. It also covers the shared run, so a draft that a save-all is storing is not saved
    // twice.
    if (saving())
        return;
    m_saving = true;
    refresh();
    // Bound to the sheet: when the save succeeds the sheet goes, and nothing is left to reset.
    continueLater(m_model->save(m_draft), this, [this] {
        // Reached with the sheet still there, for instance after a refused save; the flag is
        // cleared first so that refresh() brings back the normal button.
        m_saving = false;
        refresh();
        Q_EMIT saveEnded();
    });
}

// A save-all waits until no import is pending; a single pending one is enough to refuse it.
// m_saving stays untouched, because the run keeps its own flag and reports start and end through
// savingChanged, which is why the returned future can be dropped.
void ReviewSheet::saveAll()
{
    if (saving() || m_model->pendingImports() >= 1)
        return;
    (void)m_run->saveAll(m_draft);
}

// The dialog is not closed here. The draft goes to the model, and the main window makes a new
// sheet once another draft is first.
void ReviewSheet::discardThis()
{
    m_model->finish(m_draft);
}

void ReviewSheet::discardAll()
{
    m_model->discardAll();
}

// Pages count from 0 here and from 1 in the label. The range is not checked, so callers must
// clamp, as the pager buttons do.
void ReviewSheet::showPage(int page)
{
    if (page == m_page)
        return;
    m_page = page;
    refresh();
    refreshPage();
}

// Reviewed documents, waiting drafts and pending imports all go into the count, so it also covers
// files that have no draft yet.
qint64 ReviewSheet::total() const
{
    return review::total(m_model->reviewed(), m_model->drafts().size(), m_model->pendingImports());
}

bool ReviewSheet::saving() const
{
    return m_saving || m_run->saving();
}

// Sets each widget from the current state and keeps no record of what changed, so it can be called
// after any change and as often as needed.
void ReviewSheet::refresh()
{
    const qint64 runTotal = total();
    const bool busy = saving();
    const std::optional<QString> badge = review::badge(m_model->reviewed(), runTotal);
    m_badge->setVisible(badge.has_value());
    m_badge->setText(badge.value_or(QString()));
    // Text made only of white space counts as no text. A notice on the draft follows on a line of
    // its own.
    QString hint = review::hint(m_draft.document.kind, m_active, !m_draft.document.text.trimmed().isEmpty());
    if (m_draft.notice)
        hint += QLatin1Char('\n') + *m_draft.notice;
    m_hint->setText(hint);

    // With two or more documents the split button and the save-all button show and the plain
    // cancel button hides; with one it is the other way round.
    const bool several = runTotal >= 2;
    m_discard->setVisible(several);
    m_discardAll->setText(review::discardAllTitle(runTotal));
    m_saveAll->setVisible(several);
    m_saveAll->setEnabled(review::saveAllEnabled(busy, m_model->pendingImports()));
    m_saveAll->setToolTip(review::saveAllToolTip(m_model->pendingImports()));
    m_cancel->setVisible(!several);

    // Focused, it stays enabled (a save is not started twice): disabled, it
    // would pass the focus into the inspector while the save runs.
    m_save->setEnabled(!busy || m_save->hasFocus());
    if (busy) {
        m_save->setText(QString());
        // Drawn right away, so the button is not left blank until the first tick 83 ms later.
        m_save->setIcon(spinner(m_spinnerFrame, devicePixelRatioF()));
        // Starting a running timer would restart its interval, and frequent refreshes could then
        // hold the ring still.
        if (!m_spinner->isActive())
            m_spinner->start();
    } else {
        m_spinner->stop();
        m_save->setText(review::primaryTitle(m_model->drafts().size(), m_model->pendingImports()));
        m_save->setIcon(Icons::icon(QStringLiteral("lock.fill"), Qt::white));
    }

    const int pages = int(m_draft.pages.size());
    m_pager->setVisible(pages >= 2);
    // On the first of three pages this reads "Seite 1 von 3", with the previous button off and the
    // next button on.
    m_pageLabel->setText(QStringLiteral("Seite %1 von %2").arg(m_page + 1).arg(pages));
    m_previous->setEnabled(m_page > 0);
    m_next->setEnabled(m_page + 1 < pages);
    // An edit made in the inspector returns to it here while its own callback is still running, so
    // setState() has to tolerate being called from within that callback.
    m_inspector->setState(m_draft, m_active);
}

void ReviewSheet::refreshPage()
{
    const QHash<TextLine, PayslipField> used = review::usedLines(m_draft);
    // Everything that decides how the page looks, apart from whether its image has been drawn yet,
    // must be part of this value; otherwise a change to it would not show.
    const PageInputs inputs {m_draft.id, m_page, m_active.has_value(), used};
    // Typing in the inspector changes none of these: the page stays as it is.
    if (m_shown && *m_shown == inputs)
        return;
    m_shown = inputs;
    // An amount picked by keys keeps the focus on the page made anew.
    qsizetype focused = -1;
    // The old page may be the sender of the click that got here: it goes later.
    if (m_pageView) {
        // The position is remembered rather than the chip, because the chips go away with the old
        // view.
        const QList<AmountChip*> chips = m_pageView->chips();
        for (qsizetype i = 0; i < chips.size(); ++i) {
            if (chips.at(i)->hasFocus())
                focused = i;
        }
        // Deletion waits for the event loop, so the old view is hidden now to give up its place in
        // the layout at once.
        m_pageView->hide();
        m_pageView->deleteLater();
    }
    // The old view still exists until the event loop deletes it, so the guarded pointer would keep
    // pointing to it if it were not cleared here.
    m_pageView = nullptr;
    // A draft without pages ends here, with no page view at all.
    if (m_page >= m_draft.pages.size())
        return;
    // The draft holds the lines of all its pages; the view gets those of this one.
    QList<TextLine> lines;
    for (const TextLine& line : std::as_const(m_draft.lines)) {
        if (line.page == m_page)
            lines.append(line);
    }
    // A page not drawn yet is drawn by a reader off the GUI thread; the page
    // is shown blank meanwhile and made anew once it is there.
    const std::optional<QImage> drawn = m_draft.pages.ready(m_page);
    if (!drawn) {
        // The user may have turned the page or the draft may have changed by the time the image
        // arrives, so both are compared first. The inputs are the same as before, hence the reset:
        // without it refreshPage() would return early and leave the page blank. The image itself
        // is ignored here and fetched through ready() on the second pass.
        continueLater(m_draft.pages.drawn(m_page), this, [this, id = m_draft.id, page = m_page](const QImage&) {
            if (m_draft.id == id && m_page == page) {
                m_shown.reset();
                refreshPage();
            }
        });
    }
    // While the image is missing, the view is built with an empty one but already has its lines.
    m_pageView = new PageWithAmounts(drawn.value_or(QImage()), lines, used, m_active.has_value(),
        [this](const TextLine& line, qint64 cents) { assign(line, cents); }, m_pageArea);
    m_pageView->setAccessibleName(QStringLiteral("Seite %1 von %2").arg(m_page + 1).arg(m_draft.pages.size()));
    m_pageAreaLayout->addWidget(m_pageView);
    // The new page may have fewer chips: if the fifth had the focus and three remain, none is
    // focused. The view is shown explicitly because a widget just added to a layout is not visible
    // yet and could not take the focus at once.
    if (focused >= 0 && focused < m_pageView->chips().size()) {
        m_pageView->show();
        m_pageView->chips().at(focused)->setFocus(Qt::OtherFocusReason);
    }
}

} // namespace kestrovalen
