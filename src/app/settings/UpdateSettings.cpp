/*
 * Builds the widgets of the update tab once and from then on only rewrites them from the updater.
 * The constructor creates every label and button, connects four change signals of the updater to
 * refresh and calls refresh itself for the first values. Clicks go to the updater as check,
 * install, cancel or setAutomatic, and the widgets change when its signals come back. Since
 * refresh reads everything anew on each call, the signals need to carry no data and may arrive in
 * any order.
 */
#include "app/settings/UpdateSettings.h"

#include "app/look/AsyncButton.h"
#include "app/look/FormSection.h"
#include "app/look/Theme.h"
#include "app/model/Formatters.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

QLabel* value(QWidget* parent, const QString& name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    // QLabel guesses the format by default. Version numbers and failure messages come from the
    // updater, so they are shown literally even if they contain angle brackets.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

UpdateSettings::UpdateSettings(Updater* updater, QWidget* parent)
    : QWidget(parent)
    , m_updater(updater)
{
    setObjectName(QStringLiteral("updatesTab"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* form = new SettingsForm(this);
    // The host is read once, here; refresh does not touch this text again.
    auto* section = new FormSection({}, footer(m_updater->feed().host()));
    form->add(section);
    column->addWidget(form);

    m_installed = value(this, QStringLiteral("installed"));
    section->addLabelledRow(QStringLiteral("Installiert"), m_installed);
    // What a release must be newer than besides this program: a refusal
    // compares with it, so the tab names it.
    m_highest = value(this, QStringLiteral("highestInstalled"));
    // The whole row is kept, not only its value, so that refresh can hide title and value
    // together.
    m_highestRow = section->addLabelledRow(QStringLiteral("Früher installiert"), m_highest);

    auto* stateRow = new QWidget;
    auto* stateLine = new QHBoxLayout(stateRow);
    stateLine->setContentsMargins(0, 0, 0, 0);
    m_stateTitle = value(stateRow, QStringLiteral("stateTitle"));
    m_state = value(stateRow, QStringLiteral("state"));
    stateLine->addWidget(m_stateTitle);
    stateLine->addStretch(1);
    stateLine->addWidget(m_state);
    section->addRow(stateRow);

    // The action of the moment, and below it a failed installation's message.
    auto* actionRow = new QWidget;
    auto* actions = new QVBoxLayout(actionRow);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(8);
    m_check = new AsyncButton(QStringLiteral("Jetzt nach Updates suchen"), [this] { return m_updater->check(); }, actionRow);
    m_check->setObjectName(QStringLiteral("checkButton"));
    m_install = new AsyncButton(QStringLiteral("Jetzt aktualisieren"), [this] { return m_updater->install(); }, actionRow);
    m_install->setObjectName(QStringLiteral("installButton"));
    m_stop = new QPushButton(QStringLiteral("Abbrechen"), actionRow);
    m_stop->setObjectName(QStringLiteral("cancelButton"));
    // Cancelling has to work while m_install is still running, so it has its own button, which
    // refresh shows only during the download.
    connect(m_stop, &QPushButton::clicked, m_updater, &Updater::cancel);
    auto* installLine = new QHBoxLayout;
    installLine->setSpacing(8);
    installLine->addWidget(m_install);
    installLine->addWidget(m_stop);
    installLine->addStretch(1);
    actions->addWidget(m_check, 0, Qt::AlignLeft);
    // Why the check button is dim, where it is.
    m_noUpdates = value(actionRow, QStringLiteral("noUpdates"));
    m_noUpdates->setWordWrap(true);
    FormSection::setColor(m_noUpdates, Theme::secondaryText());
    actions->addWidget(m_noUpdates);
    actions->addLayout(installLine);
    m_failure = value(actionRow, QStringLiteral("failure"));
    m_failure->setWordWrap(true);
    FormSection::setColor(m_failure, Theme::rose());
    actions->addWidget(m_failure);
    section->addRow(actionRow);
    // Enabling follows the updater once the button's own run is over.
    for (AsyncButton* button : {m_check, m_install})
        connect(button, &AsyncButton::runningChanged, this, [this](bool running) {
            // refresh leaves a running button's enabled state alone. Without this second pass, a
            // state change that came during the run would never reach the button.
            if (!running)
                refresh();
        });

    m_automatic = new QCheckBox(QStringLiteral("Automatisch nach Updates suchen"), this);
    m_automatic->setObjectName(QStringLiteral("automatic"));
    section->addRow(m_automatic);
    // Only a flip by the user writes the setting.
    connect(m_automatic, &QCheckBox::clicked, m_updater, &Updater::setAutomatic);

    connect(m_updater, &Updater::availableChanged, this, &UpdateSettings::refresh);
    connect(m_updater, &Updater::stateChanged, this, &UpdateSettings::refresh);
    connect(m_updater, &Updater::lastCheckChanged, this, &UpdateSettings::refresh);
    connect(m_updater, &Updater::automaticChanged, this, &UpdateSettings::refresh);
    // refresh dereferences all the widgets, so its first call must come after the last of them is
    // created.
    refresh();
}

// A running check wins over any date: with a last check at 14:05 and the state checking, the text
// is still "Wird geprüft …". Every other state, failed included, goes by the date alone.
QString UpdateSettings::status(Updater::State state, const QDateTime& lastCheck)
{
    if (state == Updater::State::checking)
        return QStringLiteral("Wird geprüft …");
    if (!lastCheck.isValid())
        return QStringLiteral("Noch nicht geprüft");
    return QStringLiteral("Aktuell · geprüft ") + Formatters::time(lastCheck);
}

QString UpdateSettings::footer(const QString& host)
{
    return QStringLiteral("Kestrovalen fragt dafür nur ") + host
        + QStringLiteral(" nach der neuesten Version. Eine neue Version wird nur installiert, wenn ihre Signatur zum "
                         "Schlüssel von Kestrovalen passt.");
}

// Two conditions shape the tab. An offer swaps the check button for the install button and the
// state line for the new version; the updater's state then decides about cancelling, enabling and
// the failure text.
void UpdateSettings::refresh()
{
    const Updater::State state = m_updater->state();
    // A refused release is no offer: the tab says what is installed and why not.
    const bool offered = m_updater->hasAvailable() && !m_updater->refused();
    m_installed->setText(QStringLiteral("Kestrovalen ") + m_updater->current());
    const QString highest = m_updater->highestInstalled();
    // With 1.2 running and 1.4 recorded as highest, the row appears; with 1.2 recorded it would
    // only repeat the row above and stays hidden. The empty case is tested first, so newer is not
    // asked about an empty version.
    m_highestRow->setVisible(!highest.isEmpty() && Updater::newer(highest, m_updater->current()));
    m_highest->setText(QStringLiteral("Kestrovalen ") + highest);
    m_noUpdates->setVisible(!offered && !m_updater->canUpdate());
    m_noUpdates->setText(m_updater->whyNoUpdates());
    m_stateTitle->setText(offered ? QStringLiteral("Neu") : QStringLiteral("Stand"));
    m_state->setText(offered ? QStringLiteral("Kestrovalen ") + m_updater->availableVersion()
                             : status(state, m_updater->lastCheck()));
    m_check->setVisible(!offered);
    m_install->setVisible(offered);
    // Once the state moves on from downloading to installing, the button disappears and the
    // installation can no longer be cancelled from here.
    m_stop->setVisible(offered && state == Updater::State::downloading);
    // While its own call runs, the enabled state is left to the button; runningChanged brings
    // refresh back afterwards.
    if (!m_check->isRunning())
        m_check->setEnabled(m_updater->canUpdate());
    if (!m_install->isRunning())
        m_install->setEnabled(state != Updater::State::downloading && state != Updater::State::installing);
    m_failure->setVisible(state == Updater::State::failed);
    m_failure->setText(m_updater->failure());
    // setChecked emits toggled but not clicked, so showing the updater's value does not write it
    // back through setAutomatic.
    m_automatic->setChecked(m_updater->automatic());
}

} // namespace kestrovalen
