/*
 * Runs the security page: the app lock's switch and delay, and the display of the recovery key.
 * Stored values are loaded on construction and at every show; the user's changes go out at once,
 * the switch through the model and the delay straight to the settings. The key section has two
 * looks that depend on m_key: showKey() builds either the reveal button or the grid with its
 * actions. Code that changes m_key therefore has to call showKey() afterwards, as reveal(),
 * preview() and hideKey() do.
 */
#include "app/settings/SecuritySettings.h"

#include "app/look/Accessibility.h"
#include "app/look/AsyncButton.h"
#include "app/look/FormSection.h"
#include "app/look/Icons.h"
#include "app/look/Notice.h"
#include "app/look/SettingsTexts.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/onboarding/EmergencyKit.h"
#include "app/onboarding/RecoveryKeyGrid.h"
#include "app/platform/AppLock.h"
#include "app/platform/Authenticator.h"
#include "app/platform/Clipboard.h"
#include "app/platform/Clock.h"
#include "kit/storage/Vault.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace kestrovalen {

namespace {

// The switch is read under its name here but written through the model; the delay is written here
// but read through AppLock. Both names therefore have to agree with the ones used there.
const QString lockEnabledKey = QStringLiteral("lock.enabled");
const QString lockTimeoutKey = QStringLiteral("lock.timeout");

// One explanatory row: a symbol in the accent gradient, a title and a text.
QWidget* infoRow(const QString& symbol, const QString& title, const QString& text)
{
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* icon = new QLabel(row);
    icon->setFixedWidth(20);
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    // The gradient spans the same 18 by 18 square as the symbol, and the pixel ratio is passed
    // along for dense screens.
    icon->setPixmap(Icons::pixmap(symbol, 18, Theme::accent(QRectF(0, 0, 18, 18)), row->devicePixelRatioF()));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* heading = FormSection::plainLabel(title, row);
    FormSection::setPointDelta(heading, -0.5, true);
    auto* body = FormSection::secondaryLabel(text, row, -1.5);
    body->setWordWrap(true);
    texts->addWidget(heading);
    texts->addWidget(body);
    line->addWidget(icon, 0, Qt::AlignTop);
    line->addLayout(texts, 1);
    return row;
}

} // namespace

SecuritySettings::SecuritySettings(AppModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("securityTab"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* form = new SettingsForm(this);
    layout->addWidget(form);

    m_lockSection = new FormSection(QStringLiteral("App-Sperre"), {}, form);
    m_lockToggle = new QCheckBox(m_lockSection);
    m_lockToggle->setObjectName(QStringLiteral("lockToggle"));
    m_lockSection->addRow(m_lockToggle);
    m_timeout = new QComboBox(m_lockSection);
    m_timeout->setObjectName(QStringLiteral("timeoutPicker"));
    Accessibility::adopt(m_timeout);
    // Rows are added in the table's order, which timeoutIndex() relies on; the minutes travel as
    // item data.
    for (const SettingsTexts::TimeoutChoice& choice : SettingsTexts::timeoutChoices)
        m_timeout->addItem(QString::fromUtf8(choice.label), choice.minutes);
    m_lockSection->addLabelledRow(QStringLiteral("Sperren nach"), m_timeout);
    form->add(m_lockSection);
    // Puts the password wording in place first, so switch and footer have text until the worker's
    // answer arrives.
    setBiometryName(QStringLiteral("Passwort"));
    // Asking for a fingerprint reader may wait on the system bus.
    QPointer<SecuritySettings> self(this);
    // Fetched here so that the worker touches neither the page nor the model. It holds a bare
    // pointer, so the authenticator has to outlive the run.
    Authenticator* lock = &model->lock();
    continueLater(QtConcurrent::run([lock] { return lock->biometryName(); }), this, [self](const QString& name) {
        if (self)
            self->setBiometryName(name);
    });

    // loadSettings() blocks this signal, which is why it has to set the picker's enabled state
    // itself.
    connect(m_lockToggle, &QCheckBox::toggled, this, [this](bool on) {
        m_model->setLockEnabled(on);
        m_timeout->setEnabled(on);
    });
    // The key must not wait behind the lock screen for whoever unlocks next.
    connect(model, &AppModel::phaseChanged, this, [this] {
        if (m_model->phase() == AppModel::Phase::locked)
            hideKey();
    });
    // activated comes from a user's pick and not from setCurrentIndex(), so loading a delay does
    // not write it back.
    connect(m_timeout, &QComboBox::activated, this, [this](int index) {
        if (QSettings* settings = m_model->services().settings)
            settings->setValue(lockTimeoutKey, m_timeout->itemData(index).toInt());
    });

    m_keySection = new FormSection(QStringLiteral("Notfallschlüssel"),
        QStringLiteral("Mit ihm meldest du neue Geräte an. Er wird nur im Schlüsselbund dieses Computers gespeichert."),
        form);
    form->add(m_keySection);
    showKey();

    auto* info = new FormSection(QStringLiteral("So schützt Kestrovalen deine Daten"), {}, form);
    info->addRow(infoRow(QStringLiteral("lock.fill"), QStringLiteral("Ende-zu-Ende verschlüsselt"),
        QStringLiteral("Jedes Dokument bekommt einen eigenen AES-256-Schlüssel. Der Server sieht nur Chiffretext.")));
    info->addRow(infoRow(QStringLiteral("key.horizontal.fill"), QStringLiteral("Kein Passwort beim Server"),
        QStringLiteral("Anmeldung per Ed25519-Signatur. Es gibt nichts, das man abfangen oder erraten könnte.")));
    info->addRow(infoRow(QStringLiteral("cpu"), QStringLiteral("Alles lokal"),
        QStringLiteral("Texterkennung und Auslesen der Zahlen laufen auf diesem Computer, ohne KI-Dienst.")));
    form->add(info);

    loadSettings();
}

// Counts through the same table that filled the picker, so the position found is the picker's row.
// A delay missing from the table gives -1, which setCurrentIndex() takes as no selection.
int SecuritySettings::timeoutIndex(int minutes)
{
    int index = 0;
    for (const SettingsTexts::TimeoutChoice& choice : SettingsTexts::timeoutChoices) {
        if (choice.minutes == minutes)
            return index;
        ++index;
    }
    return -1;
}

void SecuritySettings::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    loadSettings();
}

// Choosing another tab hides this page too, so the key has to be revealed again on return.
void SecuritySettings::hideEvent(QHideEvent* event)
{
    // The key leaves memory as soon as nobody can see it.
    hideKey();
    QWidget::hideEvent(event);
}

void SecuritySettings::loadSettings()
{
    QSettings* settings = m_model->services().settings;
    // Without a settings object the lock shows as off, with the default delay.
    const bool enabled = settings && settings->value(lockEnabledKey, false).toBool();
    const int minutes = settings ? AppLock::timeout(*settings) : AppLock::defaultTimeout;
    // Otherwise setChecked() would emit toggled and pass the value just read back to the model as
    // if the user had chosen it.
    const QSignalBlocker toggleBlocker(m_lockToggle);
    m_lockToggle->setChecked(enabled);
    // A stored delay that is none of the options selects nothing and stays stored.
    m_timeout->setCurrentIndex(timeoutIndex(minutes));
    m_timeout->setEnabled(enabled);
}

// "Passwort" is compared literally, and the constructor passes the same word. Another name goes
// into the sentences as it is: "Fingerabdruck" gives "Kestrovalen mit Fingerabdruck sperren".
void SecuritySettings::setBiometryName(const QString& name)
{
    // The page also says that the server asks for no password: the lock's
    // password is named as the one it is, the login password of this computer.
    const bool password = name == QLatin1String("Passwort");
    m_lockToggle->setText(password ? QStringLiteral("Kestrovalen mit dem Passwort deines Benutzerkontos sperren")
                                   : QStringLiteral("Kestrovalen mit %1 sperren").arg(name));
    m_lockSection->setFooter(password
            ? QStringLiteral("Fragt beim Öffnen und nach Inaktivität nach dem Passwort deines Benutzerkontos auf "
                             "diesem Computer.")
            : QStringLiteral("Fragt beim Öffnen und nach Inaktivität nach %1.").arg(name));
}

// The model answers later, with a key or with nothing. The page may be gone by then, hence the
// QPointer, and the app may have locked, hence the look at the phase. The returned future lets the
// button follow the request to its end.
QFuture<void> SecuritySettings::reveal()
{
    QPointer<SecuritySettings> self(this);
    return continueLater(m_model->revealRecoveryKey(), this, [self](std::optional<RecoveryKey> key) {
        // Refused, cancelled, no vault or no key: the button simply stays.
        // Locked meanwhile: the key is not shown behind the lock.
        if (!self || !key || self->m_model->phase() == AppModel::Phase::locked)
            return;
        self->m_key = std::move(key);
        self->showKey();
    });
}

void SecuritySettings::preview(const RecoveryKey& key)
{
    m_key = key;
    showKey();
}

// Reached from the hide button, from hiding the page and from locking, so it may run with no key
// shown; then the rows stay as they are.
void SecuritySettings::hideKey()
{
    if (!m_key)
        return;
    m_key.reset();
    showKey();
}

void SecuritySettings::showKey()
{
    m_keySection->clearRows();
    // The old button goes with its rows, so the pointer stays null while the key is shown.
    m_reveal = nullptr;
    if (!m_key) {
        m_reveal = new AsyncButton(QStringLiteral("Notfallschlüssel anzeigen …"), [this] { return reveal(); });
        m_reveal->setObjectName(QStringLiteral("revealKey"));
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(m_reveal);
        line->addStretch(1);
        m_keySection->addRow(row);
        return;
    }
    auto* grid = new RecoveryKeyGrid(*m_key, true);
    grid->setObjectName(QStringLiteral("keyGrid"));
    m_keySection->addRow(grid);

    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    // Buttons line up in the order of the calls; the stretch added after the third pushes the hide
    // button to the right edge.
    auto button = [row, line](const QString& title, const QString& name) {
        auto* b = new QPushButton(title, row);
        b->setObjectName(name);
        line->addWidget(b);
        return b;
    };
    QPushButton* save = button(QStringLiteral("Notfall-Kit sichern …"), QStringLiteral("saveKit"));
    QPushButton* print = button(QStringLiteral("Drucken …"), QStringLiteral("printKit"));
    QPushButton* copy = button(QStringLiteral("Kopieren"), QStringLiteral("copyKey"));
    copy->setToolTip(QStringLiteral("Für 2 Minuten in der Zwischenablage; danach wird er daraus entfernt."));
    line->addStretch(1);
    QPushButton* hide = button(QStringLiteral("Ausblenden"), QStringLiteral("hideKey"));
    m_keySection->addRow(row);
    auto* saved = new Notice;
    saved->setObjectName(QStringLiteral("kitSaved"));
    m_keySection->addRow(saved);

    // Asked at the click, not while the rows are built; without a vault the kit gets no server.
    auto server = [this]() -> std::optional<ServerChoice> {
        if (const std::shared_ptr<Vault>& vault = m_model->vault())
            return vault->record().server;
        return std::nullopt;
    };
    // Prefers the clock from the services, and converts to local time before taking the date, as
    // the date around midnight depends on the zone.
    auto today = [this] {
        const Clock* clock = m_model->services().clock;
        return clock ? clock->now().toLocalTime().date() : QDate::currentDate();
    };
    connect(save, &QPushButton::clicked, this, [this, server, today, saved] {
        Dialogs* dialogs = m_model->services().dialogs;
        if (!m_key || !dialogs)
            return;
        // The kit is the key's only copy on paper: a failed write must be seen.
        const EmergencyKit::Saved outcome = EmergencyKit::save(*dialogs, *m_key, server(), today());
        // A failure goes to the model and a path to the notice; an outcome with neither leaves the
        // page unchanged.
        if (outcome.failure)
            m_model->setError(*outcome.failure);
        else if (outcome.path)
            saved->say(EmergencyKit::savedText(*outcome.path));
    });
    connect(print, &QPushButton::clicked, this, [this, server, today] {
        if (m_key)
            EmergencyKit::print(window(), *m_key, server(), today());
    });
    // The 120 seconds are the 2 minutes that the tooltip promises, so the two have to change
    // together.
    connect(copy, &QPushButton::clicked, this, [this] {
        if (m_key)
            m_model->clipboard().copySecret(m_key->displayed(), 120);
    });
    connect(hide, &QPushButton::clicked, this, &SecuritySettings::hideKey);
}

} // namespace kestrovalen
