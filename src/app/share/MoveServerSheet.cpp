/*
 * Leads the move of an account to another server through a form, a progress display and a result,
 * all in one dialog. check examines the chosen server and stores the answer with its address; the
 * main button then calls move instead, whose reports advance the bar until a result or an error
 * arrives. Each step only changes the optional members and then calls refresh, which derives every
 * visible part from them. Asynchronous answers hold a guarded pointer to the sheet, and reports
 * also carry a number that ties them to their attempt.
 */
#include "app/share/MoveServerSheet.h"

#include "app/look/AsyncButton.h"
#include "app/look/FormSection.h"
#include "app/look/Icons.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/ServerStatsRow.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/model/Formatters.h"
#include "app/platform/Clock.h"
#include "kit/storage/Vault.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

QLabel* symbolLabel(const QString& symbol, const QColor& color, int size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setPixmap(Icons::icon(symbol, color).pixmap(size, size));
    // Aligned to the top, the symbol stays beside the first line when the text next to it wraps.
    label->setAlignment(Qt::AlignTop);
    return label;
}

} // namespace

MoveServerSheet::MoveServerSheet(AppModel* model, QWidget* parent)
    : QDialog(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("moveServerSheet"));
    setWindowTitle(QStringLiteral("Server wechseln"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(26, 26, 26, 26);
    column->setSpacing(18);
    // The sheet is as high as its state needs and always 520 wide.
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto* headerBox = new QWidget(this);
    // This box sets the width of the sheet: 468 plus the two margins of 26 makes 520. The layout
    // takes its size from its contents, so no width is set on the dialog itself.
    headerBox->setFixedWidth(520 - 2 * 26);
    auto* header = new QHBoxLayout(headerBox);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(12);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(Icons::pixmap(QStringLiteral("arrow.left.arrow.right.circle.fill"), 30,
        Theme::accent(QRectF(0, 0, 30, 30)), devicePixelRatioF()));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = FormSection::plainLabel(QStringLiteral("Server wechseln"), this);
    FormSection::setPointDelta(title, 5, true);
    auto* subtitle = FormSection::secondaryLabel(
        QStringLiteral("Dein Konto zieht mit allen Dokumenten um. Der Notfallschlüssel bleibt derselbe."), this, -0.5);
    subtitle->setWordWrap(true);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addWidget(symbol);
    header->addLayout(titles, 1);
    column->addWidget(headerBox);

    // The result.
    m_doneLabel = FormSection::plainLabel({}, this);
    m_doneLabel->setObjectName(QStringLiteral("moveDone"));
    m_doneLabel->setWordWrap(true);
    FormSection::setColor(m_doneLabel, Theme::teal());
    column->addWidget(m_doneLabel);

    // The progress.
    m_progressView = new QWidget(this);
    auto* progress = new QVBoxLayout(m_progressView);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(8);
    m_bar = new QProgressBar(m_progressView);
    m_bar->setObjectName(QStringLiteral("moveBar"));
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(6);
    QPalette barPalette = m_bar->palette();
    barPalette.setColor(QPalette::Highlight, Theme::violet());
    m_bar->setPalette(barPalette);
    m_progressLine = FormSection::secondaryLabel({}, m_progressView, -0.5);
    m_progressLine->setObjectName(QStringLiteral("moveProgressLine"));
    m_progressLine->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    progress->addWidget(m_bar);
    progress->addWidget(m_progressLine);
    column->addWidget(m_progressView);

    // The form.
    m_form = new QWidget(this);
    auto* form = new QVBoxLayout(m_form);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(12);
    // Without an open vault there is no current server to name, and the row is left out.
    if (const std::shared_ptr<Vault>& vault = model->vault()) {
        auto* now = new QHBoxLayout;
        now->addWidget(FormSection::plainLabel(QStringLiteral("Jetzt"), m_form));
        auto* address = FormSection::plainLabel(vault->record().server.url.toString(), m_form);
        address->setObjectName(QStringLiteral("currentServer"));
        address->setTextInteractionFlags(Qt::TextSelectableByMouse);
        address->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        now->addStretch(1);
        now->addWidget(address);
        form->addLayout(now);
    }
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    m_ownSegment = new QPushButton(QStringLiteral("Eigener Server"), m_form);
    m_ownSegment->setObjectName(QStringLiteral("ownServer"));
    m_cloudSegment = new QPushButton(QStringLiteral("Kestrovalen Cloud"), m_form);
    m_cloudSegment->setObjectName(QStringLiteral("officialServer"));
    auto* group = new QButtonGroup(m_form);
    for (QPushButton* segment : {m_ownSegment, m_cloudSegment}) {
        segment->setCheckable(true);
        // Otherwise a focused segment would take over Return from the main button.
        segment->setAutoDefault(false);
        group->addButton(segment);
        segments->addWidget(segment);
    }
    m_ownSegment->setChecked(true);
    segments->addStretch(1);
    form->addLayout(segments);
    // clicked comes only from the user. The setChecked calls in setOfficial do not emit it and so
    // do not call back into it.
    connect(m_ownSegment, &QPushButton::clicked, this, [this] { setOfficial(false); });
    connect(m_cloudSegment, &QPushButton::clicked, this, [this] { setOfficial(true); });

    m_address = new QLineEdit(m_form);
    m_address->setObjectName(QStringLiteral("moveAddress"));
    m_address->setPlaceholderText(QStringLiteral("kestrovalen.example.org"));
    m_address->setAccessibleName(QStringLiteral("Server-Adresse"));
    m_address->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    form->addWidget(m_address);
    connect(m_address, &QLineEdit::textChanged, this, [this] {
        // An edit drops the result found for the former address, and the button goes back from
        // "Umziehen" to "Prüfen".
        reset();
        refresh();
    });
    // Return in the field checks even an empty address, which the button would not.
    m_address->installEventFilter(this);

    m_card = new QWidget(m_form);
    m_card->setObjectName(QStringLiteral("serverCard"));
    m_cardLayout = new QVBoxLayout(m_card);
    m_cardLayout->setContentsMargins(0, 0, 0, 0);
    m_cardLayout->setSpacing(8);
    form->addWidget(m_card);
    m_invite = new QLineEdit(m_form);
    m_invite->setObjectName(QStringLiteral("moveInvite"));
    m_invite->setPlaceholderText(QStringLiteral("Einladungscode"));
    m_invite->setAccessibleName(QStringLiteral("Einladungscode"));
    connect(m_invite, &QLineEdit::textChanged, this, &MoveServerSheet::refresh);
    form->addWidget(m_invite);
    m_deleteOld = new QCheckBox(QStringLiteral("Konto danach auf dem alten Server löschen"), m_form);
    m_deleteOld->setObjectName(QStringLiteral("deleteOld"));
    // The note under the checkbox depends on its state, so a flip has to pass through refresh.
    connect(m_deleteOld, &QCheckBox::toggled, this, &MoveServerSheet::refresh);
    form->addWidget(m_deleteOld);
    m_deleteNote = FormSection::secondaryLabel({}, m_form, -1.5);
    m_deleteNote->setWordWrap(true);
    form->addWidget(m_deleteNote);
    column->addWidget(m_form);

    // The error line, in every state.
    m_errorRow = new QWidget(this);
    auto* errorLine = new QHBoxLayout(m_errorRow);
    errorLine->setContentsMargins(0, 0, 0, 0);
    errorLine->setSpacing(6);
    m_errorLabel = FormSection::plainLabel({}, m_errorRow);
    m_errorLabel->setObjectName(QStringLiteral("moveError"));
    m_errorLabel->setWordWrap(true);
    FormSection::setColor(m_errorLabel, Theme::rose());
    FormSection::setPointDelta(m_errorLabel, -0.5);
    errorLine->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), Theme::rose(), 14, m_errorRow));
    errorLine->addWidget(m_errorLabel, 1);
    column->addWidget(m_errorRow);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
    m_cancel->setObjectName(QStringLiteral("moveCancel"));
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The choice is made at the click, not here: without an examined server the button checks,
    // with one it moves. refresh gives it the matching text.
    m_main = new AsyncButton(QStringLiteral("Prüfen"), [this] { return m_server ? move() : check(); }, this);
    m_main->setObjectName(QStringLiteral("moveMain"));
    m_main->setDefault(true);
    PrimaryButtonStyle::apply(m_main);
    // While the button runs, refresh does not set its enabled state; this call makes up for it at
    // the end of the run.
    connect(m_main, &AsyncButton::runningChanged, this, &MoveServerSheet::refresh);
    m_finish = new QPushButton(QStringLiteral("Fertig"), this);
    m_finish->setObjectName(QStringLiteral("moveFinish"));
    PrimaryButtonStyle::apply(m_finish);
    connect(m_finish, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_main);
    buttons->addWidget(m_finish);
    column->addLayout(buttons);
    // Hides what the first state does not need. It uses all the widgets and so has to come last.
    refresh();
}

// The progress remains set after a successful move, so it counts as work only until there is a
// result. A failed move clears it instead.
bool MoveServerSheet::isBusy() const
{
    return m_checking || (m_progress && !m_done);
}

// The segments are set even if nothing changes, so the buttons always agree with the choice.
void MoveServerSheet::setOfficial(bool official)
{
    m_ownSegment->setChecked(!official);
    m_cloudSegment->setChecked(official);
    // A click on the segment already chosen keeps the server that was found, instead of asking for
    // another check.
    if (m_official == official)
        return;
    m_official = official;
    reset();
    refresh();
}

void MoveServerSheet::reset()
{
    // Information and server belong together: check sets both, this clears both. The card shows
    // the one while the button goes by the other.
    m_info.reset();
    m_server.reset();
    m_error.reset();
}

// The plain form is the one stored in m_done. The form for display differs only in its address,
// which Formatters::unbroken has changed, and refresh makes it anew each time.
QString MoveServerSheet::movedText(const ServerChoice& server, bool shown)
{
    // As typed on another device: the bare host would lose a port or scheme.
    QString address = server.url.host().isEmpty() ? QString() : server.typedAddress();
    if (shown)
        address = Formatters::unbroken(address);
    return QStringLiteral("Umgezogen. Kestrovalen nutzt jetzt ")
        + (address.isEmpty() ? QStringLiteral("den neuen Server") : address)
        + QStringLiteral(". Andere Geräte meldest du dort mit deinem Notfallschlüssel an.");
}

QString MoveServerSheet::failedText(const QString& message)
{
    // The message has to end its own sentence, as the added text begins with a space and a new
    // one.
    return message
        + QStringLiteral(" Nichts wurde gelöscht. Du kannst es erneut versuchen, Übertragenes wird übersprungen.");
}

// Runs in two parts: the address is read at once, the server answers later. Both ways out clear
// m_checking before refresh, or the sheet would remain busy and could not be closed.
QFuture<void> MoveServerSheet::check()
{
    m_checking = true;
    m_error.reset();
    refresh();
    ServerChoice candidate;
    try {
        // An address that cannot be read throws here, before any request. The error goes to the
        // error row, and the finished future ends the button's run at once.
        candidate = m_official ? ServerChoice::official() : ServerChoice::custom(ServerChoice::parse(m_address->text()));
    } catch (...) {
        m_error = AppModel::userMessage(std::current_exception());
        m_checking = false;
        refresh();
        return QtFuture::makeReadyFuture();
    }
    QPointer<MoveServerSheet> self(this);
    return continueLater(m_model->examineServer(candidate), this, [self, candidate](QFuture<ServerInfo> examined) {
        // The sheet may be gone when the answer arrives; the pointer is then null and nothing is
        // touched.
        if (!self)
            return;
        self->m_checking = false;
        try {
            // result rethrows the failure of the examination. It comes before both assignments, so
            // a failed check changes neither of them.
            self->m_info = examined.result();
            self->m_server = candidate;
        } catch (...) {
            // A failed check keeps what an earlier one found.
            self->m_error = AppModel::userMessage(std::current_exception());
        }
        self->refresh();
    });
}

// Starts an attempt, follows its reports and ends with either m_done or m_error. After a failure
// m_server is still set, so the form returns with "Umziehen" and the user can try again directly.
QFuture<void> MoveServerSheet::move()
{
    if (!m_server)
        return QtFuture::makeReadyFuture();
    m_error.reset();
    // Set before the first report, so the form gives way to the bar immediately, at 0 of the
    // number of documents the model holds.
    m_progress = Accounts::MoveProgress {0, qint64(m_model->documents().size())};
    m_moving = true;
    // Numbers the attempts. If the first fails and a second starts, a report of number 1 that is
    // still queued no longer fits number 2 and is dropped.
    const quint64 generation = ++m_moveGeneration;
    refresh();
    QPointer<MoveServerSheet> self(this);
    auto progress = [self, generation](Accounts::MoveProgress report) {
        // The report is passed on by posting instead of touching the sheet directly, so it may
        // arrive later than the event it describes, even after the end of the move.
        postWhileAlive(self, [generation, report](MoveServerSheet& sheet) { sheet.report(generation, report); });
    };
    const ServerChoice server = *m_server;
    const QFuture<std::optional<QString>> moving
        = m_model->moveServer(server, m_invite->text(), m_deleteOld->isChecked(), progress);
    return continueLater(moving, this, [self, server](QFuture<std::optional<QString>> moved) {
        if (!self)
            return;
        // Cleared before the result is read, so reports that are still under way are ignored
        // whether the move succeeded or failed.
        self->m_moving = false;
        try {
            const std::optional<QString> note = moved.result();
            // The model may return a note of its own, which then replaces the usual text; without
            // one the sheet names the new server.
            self->m_done = note ? *note : movedText(server);
        } catch (...) {
            // Without this the sheet would count as busy after the error: the form would stay
            // hidden and closing would be refused.
            self->m_progress.reset();
            self->m_error = failedText(AppModel::userMessage(std::current_exception()));
        }
        self->refresh();
    });
}

void MoveServerSheet::report(quint64 generation, Accounts::MoveProgress progress)
{
    // A late report would set m_progress again after a failure had cleared it. As no result would
    // follow, the sheet would then be busy for good.
    if (!m_moving || generation != m_moveGeneration)
        return;
    m_progress = progress;
    refresh();
}

// Derives the whole sheet from the members and is called after each change of them. A result hides
// the form and the progress, a progress hides the form, and the error row is independent of both.
void MoveServerSheet::refresh()
{
    const bool busy = isBusy();
    // The comparison tells the usual text from a note of the model: only the usual one is
    // exchanged for the form with the unbroken address, a note is shown as it came.
    m_doneLabel->setVisible(m_done.has_value());
    // The new address stays on one line; a screen reader hears it plain.
    m_doneLabel->setText(m_server && m_done == movedText(*m_server)
            ? movedText(*m_server, true)
            : m_done.value_or(QString()));
    m_doneLabel->setAccessibleName(m_done.value_or(QString()));
    const bool showProgress = !m_done && m_progress;
    m_progressView->setVisible(showProgress);
    if (m_progress) {
        // At least 1, as a range from 0 to 0 would show a busy indicator. An account without
        // documents gets an empty bar from 0 to 1, and 45 reported of 40 fills the bar at 40.
        m_bar->setRange(0, int(std::max<qint64>(m_progress->total, 1)));
        m_bar->setValue(int(std::min<qint64>(m_progress->done, std::max<qint64>(m_progress->total, 1))));
        // The no-break space keeps the total and its noun on the same line.
        m_progressLine->setText(QStringLiteral("%1 von %2\u00A0Dokumenten übertragen, verschlüsselt wie sie sind.")
                                    .arg(m_progress->done)
                                    .arg(m_progress->total));
    }
    m_form->setVisible(!m_done && !m_progress);
    m_address->setVisible(!m_official);

    // The server card, rebuilt for each answer.
    while (QLayoutItem* item = m_cardLayout->takeAt(0)) {
        // takeAt hands over only the layout item. Its widget still belongs to the card and has to
        // be removed separately, or old heads would pile up, since refresh also runs for each
        // character of the invitation code.
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    m_card->setVisible(m_info.has_value());
    if (m_info) {
        auto* head = new QWidget(m_card);
        auto* line = new QHBoxLayout(head);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(10);
        line->addWidget(symbolLabel(QStringLiteral("checkmark.seal.fill"), Theme::teal(), 18, head));
        auto* name = FormSection::plainLabel(m_info->name, head);
        name->setObjectName(QStringLiteral("targetName"));
        FormSection::setPointDelta(name, 0, true);
        line->addWidget(name);
        line->addWidget(FormSection::secondaryLabel(QStringLiteral("Kestrovalen ") + m_info->version, head, 0));
        line->addStretch(1);
        m_cardLayout->addWidget(head);
        if (m_info->stats) {
            // The services may come without a clock; the system's time in UTC then takes its
            // place.
            const QDateTime now
                = m_model->services().clock ? m_model->services().clock->now() : QDateTime::currentDateTimeUtc();
            m_cardLayout->addWidget(new ServerStatsRow(*m_info->stats, now, m_card));
        }
    }
    // Decides twice: whether the code's field is visible and, further down, whether an empty code
    // blocks the move.
    const bool invite = m_info && m_info->registration == QLatin1String("invite");
    m_invite->setVisible(invite);
    m_deleteOld->setVisible(m_info.has_value());
    m_deleteNote->setVisible(m_info.has_value());
    m_deleteNote->setText(m_deleteOld->isChecked()
            ? QStringLiteral("Erst wenn alles auf dem neuen Server ist, wird das Konto auf dem alten gelöscht.")
            : QStringLiteral("Auf dem alten Server bleibt eine Kopie. Du kannst sie später mit dem Notfallschlüssel "
                             "löschen."));

    m_errorRow->setVisible(m_error.has_value());
    m_errorLabel->setText(m_error.value_or(QString()));

    m_cancel->setVisible(!m_done);
    m_cancel->setEnabled(!busy);
    m_main->setVisible(!m_done);
    m_main->setText(m_server ? QStringLiteral("Umziehen") : QStringLiteral("Prüfen"));
    if (!m_main->isRunning()) {
        // What is missing depends on the step. Before the check it is the address of an own
        // server, while the official one needs none; after it, it is the code of a server that
        // registers by invitation.
        const bool blocked = m_server ? (invite && m_invite->text().isEmpty())
                                      : (!m_official && m_address->text().isEmpty());
        m_main->setEnabled(!busy && !blocked);
    }
    m_finish->setVisible(m_done.has_value());
    if (m_done)
        m_finish->setDefault(true);
}

// Escape and "Abbrechen" both end here, so the test covers the key as well as the button.
void MoveServerSheet::reject()
{
    // Neither a check nor the move can be stopped: the sheet waits for them.
    if (isBusy())
        return;
    QDialog::reject();
}

bool MoveServerSheet::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_address && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // A check started here does not go through the main button, whose running state says
            // nothing about it; both are therefore asked. Return in this field checks even when a
            // server has already been found, and never starts the move.
            if (!isBusy() && !m_main->isRunning())
                (void)check();
            // Consumed in any case, or the dialog would pass Return on to its default button.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void MoveServerSheet::closeEvent(QCloseEvent* event)
{
    // The window's own close button arrives here; ignoring the event keeps the sheet open, as
    // reject does for the other ways out.
    if (isBusy()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace kestrovalen
