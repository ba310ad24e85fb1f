/*
 * Shows the devices that wait to be paired and lets the owner approve or decline each. While the
 * section is visible, poll() calls refresh(), then sets a timer that leads back to poll(); hiding
 * the section breaks this chain through m_generation and m_timer. Both actions go through
 * PairingApprovals and refresh the list afterwards. rebuild() draws everything from m_waiting,
 * m_busy, m_paired and m_error, so a change to one of these becomes visible with the next rebuild.
 */
#include "app/settings/PairingSection.h"

#include "app/look/AsyncButton.h"
#include "app/look/FormSection.h"
#include "app/look/Icons.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/SheetParts.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/onboarding/PairingApprovals.h"
#include "app/platform/Scheduler.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

namespace kestrovalen {

using namespace SheetParts;

namespace {

QLabel* accentSymbol(const QString& symbol, QWidget* parent)
{
    auto* label = new QLabel(parent);
    const int size = 22;
    label->setPixmap(Icons::pixmap(symbol, size, QBrush(Theme::accent(QRectF(0, 0, size, size))), parent->devicePixelRatioF()));
    label->setFixedSize(size, size);
    return label;
}

} // namespace

PairingSection::PairingSection(AppModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_approvals(new PairingApprovals(model, this))
    , m_section(new FormSection(QStringLiteral("Geräte koppeln"), {}, this))
{
    setObjectName(QStringLiteral("pairingSection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(m_section);
    // Both status lines must exist before rebuild(), which writes to them at its end.
    m_pairedLine = new StatusLine(QStringLiteral("checkmark.seal.fill"), Theme::teal(), this);
    m_pairedLine->setObjectName(QStringLiteral("pairingPaired"));
    m_errorLine = new StatusLine(QStringLiteral("xmark.circle.fill"), Theme::rose(), this);
    m_errorLine->setObjectName(QStringLiteral("pairingSectionError"));
    column->addWidget(m_pairedLine);
    column->addWidget(m_errorLine);
    rebuild();
}

PairingSection::~PairingSection()
{
    // An id of 0 means that no timer is set. The scheduler is optional among the services, so it
    // is checked before each use.
    if (m_timer && m_model->services().scheduler)
        m_model->services().scheduler->cancel(m_timer);
}

void PairingSection::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Each showing starts a chain under a new number, and whatever is left of an earlier chain
    // ends at its next comparison.
    if (!m_previewed)
        poll(++m_generation);
}

void PairingSection::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // The two steps cover the two places where a chain can be: the new number stops a refresh
    // still under way from setting another timer, and cancel() removes a timer already set.
    ++m_generation;
    if (m_timer && m_model->services().scheduler)
        m_model->services().scheduler->cancel(m_timer);
    m_timer = 0;
}

void PairingSection::poll(quint64 generation)
{
    if (generation != m_generation)
        return;
    QPointer<PairingSection> self(this);
    // The wait begins once the answer is in, so the polls of one chain do not overlap. With an
    // answer that takes 1 s, they start about 5 s apart. The number is compared again because the
    // section may have been hidden during the request.
    whenDone(refresh(), this, [this, generation] {
        if (generation != m_generation || !m_model->services().scheduler)
            return;
        m_timer = m_model->services().scheduler->after(pollInterval, this, [this, generation] {
            // The timer has fired and its id is used up; clearing it keeps hideEvent() and the
            // destructor from cancelling it later.
            m_timer = 0;
            poll(generation);
        });
    });
}

QFuture<void> PairingSection::refresh()
{
    Answer<void> answer;
    continueLater(m_approvals->waiting(), this, [this, answer](QFuture<std::vector<PairingRequest>> listed) {
        // A failure keeps the last list.
        try {
            std::vector<PairingRequest> now = listed.result();
            // An unchanged list is not redrawn. A rebuild discards the row widgets, so otherwise
            // the buttons would be replaced with every poll, even under the user's pointer.
            if (now != m_waiting) {
                m_waiting = std::move(now);
                rebuild();
            }
        } catch (...) {
        }
        // Finished after a failure too; poll() waits for this before it sets the next timer, so
        // one failed request does not end the polling.
        answer.finish();
    });
    return answer.future();
}

QFuture<void> PairingSection::decline(const QString& id)
{
    Answer<void> answer;
    // The future ends after the refresh, so the row's button counts as running until the list has
    // been asked for again.
    whenDone(m_approvals->decline(id), this, [this, answer] { whenDone(refresh(), this, [answer] { answer.finish(); }); });
    return answer.future();
}

QFuture<void> PairingSection::approve(const PairingRequest& request)
{
    // While one request is being sent, a further one returns at once and leaves the shown state
    // unchanged.
    if (m_busy)
        return readyFuture();
    // An earlier error disappears as the new attempt begins. m_paired stays until another device
    // succeeds and replaces it.
    m_error.reset();
    rebuild();
    Answer<void> answer;
    // Busy only once the owner said yes: other rows stay usable meanwhile.
    QFuture<bool> approved = m_approvals->approve(request, [this, id = request.id] {
        // From here the row with this id shows a spinner, and the buttons of all rows are
        // disabled.
        m_busy = id;
        rebuild();
    });
    continueLater(approved, this, [this, request, answer](QFuture<bool> done) {
        bool sent = false;
        // Three outcomes: true means the approval was sent, false ends the step without a message,
        // and an exception becomes the error text. The last two leave m_paired as it was.
        try {
            sent = done.result();
        } catch (...) {
            m_error = AppModel::userMessage(std::current_exception());
        }
        if (sent)
            m_paired = request.device;
        // After a success this runs when the refresh is done, so the buttons stay disabled while
        // the approved device may still be in the list. Otherwise there is nothing to fetch and
        // the rows are released at once.
        auto finish = [this, answer] {
            m_busy.reset();
            rebuild();
            answer.finish();
        };
        if (sent)
            whenDone(refresh(), this, finish);
        else
            finish();
    });
    return answer.future();
}

void PairingSection::preview(std::vector<PairingRequest> waiting, std::optional<QString> paired, std::optional<QString> error)
{
    // Ends a running chain: a timer already set still fires, but poll() sees the old number and
    // returns. m_previewed then keeps showEvent() from starting a new chain.
    ++m_generation;
    m_previewed = true;
    m_waiting = std::move(waiting);
    m_paired = std::move(paired);
    m_error = std::move(error);
    rebuild();
}

void PairingSection::rebuild()
{
    m_section->clearRows();
    // No early return here: when the last waiting device has just been paired, the list is empty
    // and the lines at the end must still report it.
    if (m_waiting.empty()) {
        auto* empty = FormSection::secondaryLabel(QStringLiteral("Kein Gerät wartet. Wähle auf dem neuen Gerät nach der "
                                                                 "Anmeldung „Mit anderem Gerät koppeln“."),
            nullptr);
        empty->setObjectName(QStringLiteral("pairingEmpty"));
        empty->setWordWrap(true);
        m_section->addRow(empty);
    }
    for (const PairingRequest& request : m_waiting) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("pairingRow"));
        auto* line = new QHBoxLayout(row);
        // Room for the shadow of "Freigeben", which the row would cut.
        line->setContentsMargins(0, 0, 6, 8);
        line->setSpacing(12);
        line->addWidget(accentSymbol(QStringLiteral("iphone.and.arrow.forward"), row), 0, Qt::AlignVCenter);
        auto* names = new QVBoxLayout;
        names->setSpacing(2);
        names->addWidget(plainLabel(request.device, row));
        const std::optional<QString> code = request.checkCode();
        auto* codeLine = FormSection::secondaryLabel(QStringLiteral("Prüfcode ") + code.value_or(QStringLiteral("–")), row);
        codeLine->setObjectName(QStringLiteral("pairingRowCode"));
        QFont mono = codeLine->font();
        mono.setFamily(QStringLiteral("monospace"));
        mono.setStyleHint(QFont::Monospace);
        codeLine->setFont(mono);
        names->addWidget(codeLine);
        line->addLayout(names, 1);
        // An empty m_busy equals no id, so no row has a spinner while nothing is being sent.
        if (m_busy == request.id)
            line->addWidget(spinner(row), 0, Qt::AlignVCenter);
        // Both handlers own copies, of the id here and of the request below, because a refresh can
        // replace m_waiting while the row's step is still running.
        auto* decline = new AsyncButton(QStringLiteral("Ablehnen"), [this, id = request.id] { return this->decline(id); }, row);
        decline->setObjectName(QStringLiteral("pairingRowDecline"));
        decline->setEnabled(!m_busy);
        auto* approve = new AsyncButton(QStringLiteral("Freigeben"), [this, request] { return this->approve(request); }, row);
        approve->setObjectName(QStringLiteral("pairingRowApprove"));
        PrimaryButtonStyle::apply(approve);
        // Without a check code the row shows a dash and there is nothing to compare, so approving
        // is disabled; declining stays possible.
        approve->setEnabled(!m_busy && code.has_value());
        line->addWidget(decline, 0, Qt::AlignVCenter);
        line->addWidget(approve, 0, Qt::AlignVCenter);
        m_section->addRow(row);
    }
    m_pairedLine->display(m_paired ? std::optional<QString>(*m_paired + QStringLiteral(" ist gekoppelt.")) : std::nullopt);
    m_errorLine->display(m_error);
}

} // namespace kestrovalen
