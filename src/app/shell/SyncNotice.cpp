/*
 * Shows a failed or stopped sync as a boxed line with one button that suits the cause. The model's
 * signals run refresh(), which has look() work out the next text and action from the departure,
 * the sync state and what is shown now. m_shown holds the result: empty means hidden, it decides
 * whether a failure stays up during the next attempt, and act() reads from it what the button
 * does.
 */
#include "app/shell/SyncNotice.h"

#include "app/look/Accessibility.h"
#include "app/look/AsyncButton.h"
#include "app/look/Icons.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/model/Formatters.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace kestrovalen {

namespace {

// The notice's box inside the detail column, in line with the toolbar's
// buttons above it.
constexpr QMargins inset(14, 0, 16, 8);
constexpr int padding = 10;

} // namespace

std::optional<SyncNotice::Look> SyncNotice::look(const std::optional<model::Departure>& departure,
    const SyncState& state, const std::optional<Look>& shown)
{
    // A departure outranks the sync state: with a new address the button follows the account
    // there, without one it offers a backup.
    if (departure)
        return Look {departure->message, departure->movedTo ? Action::follow : Action::backup};
    switch (state.which) {
    case SyncState::Case::error:
        // Where the server would not keep this computer signed in, a sync
        // signs in anew with this computer's key.
        return Look {state.message, state.signIn ? Action::signIn : Action::retry};
    // A failed sync that is tried again goes from error to syncing; keeping the notice stops it
    // from vanishing and coming back with each attempt. Idle or offline then removes it, a new
    // error replaces it.
    case SyncState::Case::syncing:
        // The failure holds until the attempt has an outcome; what a departure
        // said does not, once the departure is over.
        if (shown && (shown->action == Action::retry || shown->action == Action::signIn))
            return shown;
        return std::nullopt;
    case SyncState::Case::idle:
    case SyncState::Case::offline:
        break;
    }
    return std::nullopt;
}

QString SyncNotice::actionTitle(Action action)
{
    switch (action) {
    case Action::follow:
        return QStringLiteral("Auf dem neuen Server anmelden");
    case Action::backup:
        return QStringLiteral("Als Archiv sichern …");
    case Action::signIn:
        return QStringLiteral("Erneut anmelden");
    case Action::retry:
        break;
    }
    return QStringLiteral("Erneut versuchen");
}

SyncNotice::SyncNotice(AppModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("syncNotice"));
    auto* line = new QHBoxLayout(this);
    // Outer inset plus padding, because paintEvent() draws the box with the inset alone taken off;
    // the contents thus sit inside the box.
    line->setContentsMargins(inset.left() + padding + 4, inset.top() + padding, inset.right() + padding,
        inset.bottom() + padding);
    line->setSpacing(10);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(Icons::pixmap(QStringLiteral("exclamationmark.triangle.fill"), 18, Theme::rose(),
        devicePixelRatioF()));
    Accessibility::setDecorative(symbol);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("syncNoticeText"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    // Spoken as it shows, wherever the focus is.
    Accessibility::setNotification(m_text);
    m_action = new AsyncButton(QString(), [this] { return act(); }, this);
    m_action->setObjectName(QStringLiteral("syncNoticeAction"));
    m_action->setAutoDefault(false);
    line->addWidget(symbol, 0, Qt::AlignTop);
    line->addWidget(m_text, 1);
    line->addWidget(m_action, 0, Qt::AlignVCenter);

    connect(model, &AppModel::syncStateChanged, this, &SyncNotice::refresh);
    connect(model, &AppModel::departureChanged, this, &SyncNotice::refresh);
    // refresh() returns early when there is nothing to show and nothing was shown, so the first
    // hide has to happen here.
    hide();
    refresh();
}

void SyncNotice::preview(const model::Departure& departure)
{
    m_previewDeparture = departure;
    refresh();
}

// A previewed departure takes the place of the model's and stays until the next preview.
const std::optional<model::Departure>& SyncNotice::departure() const
{
    return m_previewDeparture ? m_previewDeparture : m_model->departure();
}

void SyncNotice::refresh()
{
    const std::optional<Look> next = look(departure(), m_model->syncState(), m_shown);
    // The same text and action again change nothing, so signals that repeat a state cause no
    // second announcement.
    if (next == m_shown)
        return;
    // Read before m_shown and the visibility change below: an explicit announcement is made when a
    // notice already on screen changes, not when one first appears.
    const bool said = m_shown && isVisible();
    m_shown = next;
    if (!next) {
        hide();
        return;
    }
    // The new address stays on one line; a screen reader hears it plain.
    const std::optional<model::Departure>& departed = departure();
    m_text->setText(departed && departed->movedTo
            ? Formatters::unbrokenIn(next->text, departed->movedTo->typedAddress())
            : next->text);
    m_text->setAccessibleName(next->text);
    m_action->setText(actionTitle(next->action));
    m_action->setAccessibleDescription(next->text);
    setVisible(true);
    if (said)
        Accessibility::announce(m_text);
}

// Moves the focus to the button and has the text spoken, since the button alone would not say what
// went wrong; does nothing while no notice is up.
void SyncNotice::focusAction()
{
    if (!m_shown)
        return;
    m_action->setFocus(Qt::OtherFocusReason);
    Accessibility::announce(m_text);
}

QFuture<void> SyncNotice::act()
{
    // A press that arrives after the notice was withdrawn gets a future that is already finished.
    if (!m_shown)
        return readyFuture();
    // The callbacks below hold this pointer and not the notice, and run in the model's context, so
    // they do not depend on the notice still existing.
    AppModel* model = m_model;
    switch (m_shown->action) {
    case Action::follow:
        return model->followMove();
    case Action::backup: {
        // As from the account's tab: the archive gives the account away.
        Answer<void> answer;
        // The returned future ends through `answer`, so both ways must finish it: at once when the
        // owner is not confirmed, otherwise when the export panel is done.
        continueLater(model->confirmOwner(QStringLiteral("Archiv exportieren")), model, [model, answer](bool owner) {
            if (!owner) {
                answer.finish();
                return;
            }
            whenDone(model->exportArchivePanel(), model, [answer] { answer.finish(); });
        });
        return answer.future();
    }
    case Action::signIn:
    // Both go to sync(), which signs in anew where that is needed; they differ in the button's
    // title.
    case Action::retry:
        break;
    }
    return model->sync();
}

void SyncNotice::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half pixel puts the one-pixel edge on whole pixels, where it stays sharp despite
    // antialiasing.
    const QRectF box = QRectF(rect()).marginsRemoved(QMarginsF(inset)).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = Theme::continuousRoundedRect(box, 12);
    QColor fill = Theme::rose();
    fill.setAlphaF(0.08f);
    painter.fillPath(shape, fill);
    QColor edge = Theme::rose();
    edge.setAlphaF(0.35f);
    painter.setPen(QPen(edge, 1));
    painter.drawPath(shape);
}

} // namespace kestrovalen
