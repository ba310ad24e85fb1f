/*
 * Shows the updater's state as rows of a TabForm and passes the user's clicks on to it. The
 * constructor adds all rows, those for the current state as well as those for an offer, and
 * refresh then shows one set and hides the other. It runs once at the end of construction, after
 * each of four updater signals and whenever one of the two asynchronous buttons has finished.
 * Nothing is cached here apart from the widgets, so a call too many does no harm.
 */
#include "app/settings/UpdatesTab.h"

#include "app/settings/TabForm.h"
#include "app/support/AsyncButton.h"
#include "app/support/Theme.h"

#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

QLabel* value(QWidget* parent, const QString& name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    // The default format would interpret markup in a text; the updater's versions and messages are
    // to appear as they are.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

UpdatesTab::UpdatesTab(Updater* updater, QWidget* parent)
    : QWidget(parent)
    , m_updater(updater)
    , m_form(new TabForm(this))
{
    setObjectName(QStringLiteral("updatesTab"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_form);

    m_installed = value(this, QStringLiteral("installed"));
    m_form->addRow(QStringLiteral("Installiert"), m_installed);
    m_status = value(this, QStringLiteral("status"));
    // The title labels of this row and the next are kept, as refresh has to hide them along with
    // their values; hiding only the value would leave a lone title.
    m_statusTitle = m_form->addRow(QStringLiteral("Stand"), m_status);
    m_new = value(this, QStringLiteral("offered"));
    m_newTitle = m_form->addRow(QStringLiteral("Neu"), m_new);

    m_check = new AsyncButton(QStringLiteral("Jetzt nach Updates suchen"), [this] { return m_updater->check(); }, this);
    m_check->setObjectName(QStringLiteral("checkButton"));
    m_form->addRow(m_check, Qt::AlignLeft);
    m_install = new AsyncButton(QStringLiteral("Jetzt aktualisieren"), [this] { return m_updater->install(); }, this);
    m_install->setObjectName(QStringLiteral("installButton"));
    m_form->addRow(m_install, Qt::AlignLeft);
    // Enabling follows the updater once the button's own run is over.
    connect(m_check, &AsyncButton::runningChanged, this, [this](bool running) {
        // The end of a run is the moment to catch up on enabling, which refresh skips while the
        // button is running.
        if (!running)
            refresh();
    });
    connect(m_install, &AsyncButton::runningChanged, this, [this](bool running) {
        if (!running)
            refresh();
    });

    m_failure = value(this, QStringLiteral("failure"));
    m_failure->setWordWrap(true);
    // QLabel draws its text in the WindowText role, so changing this one entry of a copied palette
    // recolours the message and nothing else.
    QPalette rose = m_failure->palette();
    rose.setColor(QPalette::WindowText, Theme::rose());
    m_failure->setPalette(rose);
    m_form->addRow(m_failure);

    m_automatic = new QCheckBox(QStringLiteral("Automatisch nach Updates suchen"), this);
    m_automatic->setObjectName(QStringLiteral("automatic"));
    m_form->addRow(m_automatic);
    // Only a flip by the user writes the setting.
    connect(m_automatic, &QCheckBox::clicked, m_updater, &Updater::setAutomatic);

    // Set once, as the host does not change with the updater's state.
    m_form->footer()->setText(footer(m_updater->feed().host()));

    connect(m_updater, &Updater::availableChanged, this, &UpdatesTab::refresh);
    connect(m_updater, &Updater::stateChanged, this, &UpdatesTab::refresh);
    connect(m_updater, &Updater::lastCheckChanged, this, &UpdatesTab::refresh);
    connect(m_updater, &Updater::automaticChanged, this, &UpdatesTab::refresh);
    refresh();
}

// Checking is tested first and hides an earlier time; without a valid date there was no check yet.
// Only the time is shown, not the day.
QString UpdatesTab::status(Updater::State state, const QDateTime& lastCheck, const QLocale& locale)
{
    if (state == Updater::State::checking)
        return QStringLiteral("Wird geprüft …");
    if (!lastCheck.isValid())
        return QStringLiteral("Noch nicht geprüft");
    // The conversion comes before the time is taken: a check stored as 12:05 UTC reads 14:05 in a
    // zone two hours ahead, written in the short form of the given locale.
    return QStringLiteral("Aktuell · geprüft ") + locale.toString(lastCheck.toLocalTime().time(), QLocale::ShortFormat);
}

QString UpdatesTab::footer(const QString& host)
{
    return QStringLiteral("Kestrovalen fragt dafür nur ") + host
        + QStringLiteral(" nach der neuesten Version. Eine neue Version wird nur installiert, wenn ihre Signatur zum "
                         "Schlüssel von Kestrovalen passt.");
}

// Texts are set for hidden rows too, so a row is already up to date when it becomes visible.
void UpdatesTab::refresh()
{
    const Updater::State state = m_updater->state();
    const bool offered = m_updater->hasAvailable();
    m_installed->setText(QStringLiteral("Kestrovalen ") + m_updater->current());
    m_status->setText(status(state, m_updater->lastCheck()));
    m_new->setText(QStringLiteral("Kestrovalen ") + m_updater->availableVersion());
    // The casts give the list one element type, which the compiler could not deduce from QLabel
    // and AsyncButton pointers. This group and the next are exact opposites, so either the state
    // or the offer is on screen.
    for (QWidget* part : {static_cast<QWidget*>(m_statusTitle), static_cast<QWidget*>(m_status),
                          static_cast<QWidget*>(m_check)})
        part->setVisible(!offered);
    for (QWidget* part : {static_cast<QWidget*>(m_newTitle), static_cast<QWidget*>(m_new),
                          static_cast<QWidget*>(m_install)})
        part->setVisible(offered);
    if (!m_check->isRunning())
        m_check->setEnabled(m_updater->canUpdate());
    // Both working states block a second installation, even one that was not started by this
    // button, while the button's own run is left to itself.
    if (!m_install->isRunning())
        m_install->setEnabled(state != Updater::State::downloading && state != Updater::State::installing);
    m_failure->setVisible(state == Updater::State::failed);
    m_failure->setText(m_updater->failure());
    // The checkbox reports to the updater on clicked, which setChecked does not emit, so this
    // causes no loop.
    m_automatic->setChecked(m_updater->automatic());
}

} // namespace kestrovalen
