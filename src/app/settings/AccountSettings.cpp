/*
 * Builds the account tab of the settings: server, user, devices, archives and the ways to leave.
 * Answers from the server land in apply(), which keeps them in members and calls rebuild(); that
 * sets what is visible and fills the server, user and device rows anew. Steps that need the
 * owner's consent pass through afterOwner(), while sign-out, deletion and server move share
 * m_sheet, so that one dialog stands at a time. Sign-out and deletion hand the model the list of
 * unsent items the user was told of, and name the new list when the model comes back with one.
 */
#include "app/settings/AccountSettings.h"

#include "app/look/Accessibility.h"
#include "app/look/AsyncButton.h"
#include "app/look/FormSection.h"
#include "app/look/Icons.h"
#include "app/look/ServerStatsRow.h"
#include "app/look/SettingsTexts.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/model/Formatters.h"
#include "app/platform/Clock.h"
#include "app/settings/BrowserSection.h"
#include "app/settings/EmployerSection.h"
#include "app/settings/PairingSection.h"
#include "app/share/MoveServerSheet.h"
#include "app/share/SharedLinksSection.h"
#include "kit/core/Url.h"
#include "kit/storage/Vault.h"

#include <QDesktopServices>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <limits>

namespace kestrovalen {

namespace {

// Set by the constructor and again by rebuild(), which puts an empty footer in its place for some
// departures.
const QString exitFooter = QStringLiteral(
    "Beim Abmelden bleiben deine Dokumente auf dem Server. Mit dem Notfallschlüssel kommst du jederzeit wieder dran.");

// The user's picture in a circle, or the initial on a faint fill.
class Avatar : public QWidget {
public:
    // An empty initial is allowed and leaves the plain circle.
    Avatar(QImage image, QString initial, QWidget* parent)
        : QWidget(parent)
        , m_image(std::move(image))
        , m_initial(std::move(initial))
    {
        // Width and height must stay equal: the clip path is an ellipse over the whole widget.
        setFixedSize(44, 44);
        setObjectName(QStringLiteral("avatar"));
        Accessibility::setRole(this, QAccessible::Graphic);
        setAccessibleName(QStringLiteral("Profilbild"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath circle;
        circle.addEllipse(QRectF(rect()));
        painter.setClipPath(circle);
        if (!m_image.isNull()) {
            // Scaled to fill: the shorter side fits, the rest is cut off.
            const QImage scaled = m_image.scaled(size() * devicePixelRatioF(), Qt::KeepAspectRatioByExpanding,
                Qt::SmoothTransformation);
            // The source is counted in device pixels, like the scaled picture. At ratio 2 a
            // picture of 400 by 200 becomes 176 by 88, so (176 - 88) / 2 = 44 pixels are cut off
            // left and right and none above or below.
            const QRectF source((scaled.width() - width() * devicePixelRatioF()) / 2,
                (scaled.height() - height() * devicePixelRatioF()) / 2, width() * devicePixelRatioF(),
                height() * devicePixelRatioF());
            painter.drawImage(QRectF(rect()), scaled, source);
            return;
        }
        QColor fill(20, 22, 48);
        fill.setAlphaF(0.08f);
        painter.fillPath(circle, fill);
        QFont font = this->font();
        // Relative to the inherited font, so the letter follows its size.
        font.setPointSizeF(font.pointSizeF() + 6);
        font.setWeight(QFont::Bold);
        painter.setFont(font);
        painter.setPen(Theme::violet());
        painter.drawText(rect(), Qt::AlignCenter, m_initial);
    }

private:
    QImage m_image;
    QString m_initial;
};

// A null item stands for a stretch: {button, nullptr} keeps the button on the left, {nullptr,
// cancel, remove} pushes both to the right. The layout makes the items children of the box, so
// callers may create them without a parent.
QWidget* hbox(QWidget* parent, int spacing, std::initializer_list<QWidget*> items)
{
    auto* box = new QWidget(parent);
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(spacing);
    for (QWidget* item : items) {
        if (item)
            line->addWidget(item);
        else
            line->addStretch(1);
    }
    return box;
}

// A real push button that looks like a link, so it still takes the focus and the keyboard.
QPushButton* linkButton(const QString& title, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    FormSection::setColor(button, Theme::violet());
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; }"));
    return button;
}

// Does nothing when no address can be formed from the base and the path.
void openOnServer(const AccountRecord& record, const QStringList& path)
{
    if (const std::optional<QUrl> url = appendToBase(record.server.url, path))
        QDesktopServices::openUrl(*url);
}

} // namespace

// Creates what lasts as long as the tab; rows that depend on answers are left to rebuild().
// Members are initialised in the order the class declares them, so m_form has to come before the
// sections it is parent to, and m_hosted before its own.
AccountSettings::AccountSettings(AppModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_form(new SettingsForm(this))
    , m_server(new FormSection(QStringLiteral("Server"), {}, m_form))
    , m_hosted(new QWidget(m_form))
    , m_userSection(new FormSection(QStringLiteral("Kestrovalen-Konto"), {}, m_hosted))
    , m_links(new SharedLinksSection(model, m_hosted))
    , m_browsers(new BrowserSection(model, m_hosted))
    , m_devices(new FormSection(QStringLiteral("Geräte"), {}, m_form))
    , m_archives(new FormSection(QStringLiteral("Sichern und umziehen"),
          QStringLiteral("Ein Archiv enthält alle Dokumente, verschlüsselt mit deinem Notfallschlüssel. Für einen "
                         "Umzug: hier exportieren, auf dem neuen Server ein Konto anlegen, Archiv importieren. Schon "
                         "vorhandene Dokumente werden übersprungen."),
          m_form))
    , m_exit(new FormSection({}, exitFooter, m_form))
{
    setObjectName(QStringLiteral("accountTab"));
    m_devices->setObjectName(QStringLiteral("devicesSection"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_form);

    // One container for the sections that need a known user, so rebuild() can show or hide them
    // with a single call.
    auto* hosted = new QVBoxLayout(m_hosted);
    hosted->setContentsMargins(0, 0, 0, 0);
    hosted->setSpacing(18);
    hosted->addWidget(m_userSection);
    addPairingAndEmployerSections(hosted);
    hosted->addWidget(m_links);
    hosted->addWidget(m_browsers);

    m_form->add(m_server);
    m_form->add(m_hosted);
    m_form->add(m_devices);
    m_form->add(m_archives);
    m_form->add(m_exit);

    m_export = new QPushButton(QStringLiteral("Exportieren …"));
    m_export->setObjectName(QStringLiteral("exportArchive"));
    m_import = new QPushButton(QStringLiteral("Importieren …"));
    m_import->setObjectName(QStringLiteral("importArchive"));
    m_archives->addLabelledRow(QStringLiteral("Archiv exportieren"), m_export, QStringLiteral("archivebox"));
    m_archives->addLabelledRow(
        QStringLiteral("Archiv importieren"), m_import, QStringLiteral("square.and.arrow.down.on.square"));
    // An archive holds all documents, so the owner confirms before the export panel opens.
    connect(m_export, &QPushButton::clicked, this, [this] {
        afterOwner(QStringLiteral("Archiv exportieren"), [this] { (void)m_model->exportArchivePanel(); });
    });
    connect(m_import, &QPushButton::clicked, model, &AppModel::importArchivePanel);
    // While a progress value exists, both buttons are off, so no second archive run starts from
    // them.
    auto archiveButtons = [this] {
        const bool idle = !m_model->archiveProgress();
        m_export->setEnabled(idle);
        m_import->setEnabled(idle);
    };
    connect(model, &AppModel::archiveProgressChanged, this, archiveButtons);
    // The signal tells only of changes; a run may already be under way when the tab is built.
    archiveButtons();

    auto* signOut = new QPushButton(QStringLiteral("Von diesem Computer abmelden …"));
    signOut->setObjectName(QStringLiteral("signOut"));
    auto* remove = new QPushButton(QStringLiteral("Konto und alle Dokumente löschen …"));
    remove->setObjectName(QStringLiteral("deleteAccount"));
    FormSection::setColor(remove, Theme::rose());
    m_exit->addRow(hbox(nullptr, 0, {signOut, nullptr}));
    // Kept in a member because rebuild() hides this row for a departed account.
    m_deleteRow = hbox(nullptr, 0, {remove, nullptr});
    m_exit->addRow(m_deleteRow);
    connect(signOut, &QPushButton::clicked, this, &AccountSettings::confirmSignOut);
    connect(remove, &QPushButton::clicked, this, &AccountSettings::confirmDelete);

    // departure() is read afresh in each rebuild, so nothing has to be asked of the server here.
    connect(model, &AppModel::departureChanged, this, &AccountSettings::rebuild);
    // What the tab could not ask while the server was away, it asks once a
    // sync has gone through: it says what is so, not what was.
    connect(model, &AppModel::syncStateChanged, this, [this] {
        // A hidden tab can wait, since showEvent() loads anyway, and a preview must not be
        // overwritten. Without the last test, for an error or missing account figures, every
        // return to idle would send a request.
        if (isVisible() && !m_previewRecord && m_model->syncState() == SyncState::idle() && (m_loadError || !m_account))
            (void)load();
    });
    // The new vault may belong to another account, so the cached answers go before rebuild() runs;
    // otherwise the old user and devices would stand under the new server. Dropping the preview
    // record also makes departure() read from the model again.
    connect(model, &AppModel::vaultChanged, this, [this] {
        m_previewRecord.reset();
        m_serverInfo.reset();
        m_user.reset();
        m_avatar = {};
        m_account.reset();
        m_sessions.clear();
        m_loadError.reset();
        rebuild();
        if (isVisible())
            (void)load();
    });
    // Comes last, because it touches rows and sections made above, such as m_deleteRow.
    rebuild();
}

// May be empty when the user has neither name nor email; initial() allows for that.
QString AccountSettings::displayName(const KestrovalenUser& user)
{
    return user.name.isEmpty() ? user.email : user.name;
}

// A user named "mira" gives "M"; without a name the first character of the email is used.
QString AccountSettings::initial(const KestrovalenUser& user)
{
    const QString name = displayName(user);
    return name.isEmpty() ? QString() : name.left(1).toUpper();
}

// Loads on each showing. What was known before stays on screen until the answer arrives.
void AccountSettings::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    (void)load();
}

// Without an overview the tab keeps what it shows and loaded() is not emitted. The QPointer is
// there because the tab may be destroyed before the answer comes.
QFuture<void> AccountSettings::load()
{
    QPointer<AccountSettings> self(this);
    return continueLater(m_model->accountOverview(), this, [self](std::optional<AccountOverview> overview) {
        if (!self || !overview)
            return;
        self->apply(*overview);
    });
}

// Shows the given data instead of the model's. Record and departure have to be set before apply(),
// which rebuilds at once and reads both. The preview lasts until the vault changes.
void AccountSettings::preview(const AccountRecord& record, const AccountOverview& overview,
    const std::optional<model::Departure>& departure)
{
    m_previewRecord = record;
    m_previewDeparture = departure;
    apply(overview);
}

// Merges the answer part by part: a missing account, device list or picture leaves the earlier
// value standing, so a partial failure does not empty the tab.
void AccountSettings::apply(const AccountOverview& overview)
{
    // Taken over even when empty, so the statistics row disappears with it.
    m_serverInfo = overview.serverInfo;
    // An empty user is an answer too and hides the hosted sections; userAsked tells it apart from
    // a question that was never put.
    if (overview.userAsked)
        m_user = overview.user;
    // A null picture (bytes that are none) gives the initial.
    if (overview.avatar)
        m_avatar = *overview.avatar;
    if (overview.account)
        m_account = overview.account;
    if (overview.sessions)
        m_sessions = *overview.sessions;
    // A failure is told only until the server answers again.
    if (overview.loadError)
        m_loadError = overview.loadError;
    else if (overview.account && overview.sessions)
        m_loadError.reset();
    rebuild();
    // Sent after the rebuild, so a listener finds the finished rows.
    Q_EMIT loaded();
}

// Brings the whole tab in line with the members and the model. Without a record the sections are
// hidden and their old rows left alone; the next build clears them.
void AccountSettings::rebuild()
{
    // A preview wins over the vault, as it does in departure().
    std::optional<AccountRecord> record = m_previewRecord;
    if (!record && m_model->vault())
        record = m_model->vault()->record();
    const bool open = record.has_value();
    m_server->setVisible(open);
    // Where the server no longer keeps the account, its devices, its storage
    // and its deletion are no longer its business there: the note on the
    // server says where the account is and what to do. Deleted, the account
    // keeps no documents on the server either.
    const std::optional<model::Departure>& departed = departure();
    m_devices->setVisible(open && !departed);
    m_archives->setVisible(open);
    m_exit->setVisible(open);
    m_exit->setRowVisible(m_deleteRow, !departed);
    m_exit->setFooter(departed && !departed->movedTo ? QString() : exitFooter);
    // An open vault is not enough: the user has to be known from an answer or a preview.
    m_hosted->setVisible(open && m_user.has_value());
    if (!open)
        return;
    buildServer(*record);
    buildUser(*record);
    buildDevices();
}

// Starts from an empty section, so it may run as often as the data changes. The order of the calls
// is the order of the rows.
void AccountSettings::buildServer(const AccountRecord& record)
{
    m_server->clearRows();
    m_server->addLabelledRow(QStringLiteral("Name"), FormSection::plainLabel(record.serverName, nullptr));
    auto* address = FormSection::plainLabel(record.server.url.toString(), nullptr);
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Sized after the label, since the system's fixed font may come with a size of its own.
    mono.setPointSizeF(address->font().pointSizeF() - 0.5);
    address->setFont(mono);
    address->setObjectName(QStringLiteral("serverAddress"));
    m_server->addLabelledRow(QStringLiteral("Adresse"), address);
    auto* kind = FormSection::plainLabel(
        record.server.isOfficial ? QStringLiteral("Kestrovalen Cloud") : QStringLiteral("Eigener Server"), nullptr);
    auto* move = new QPushButton(QStringLiteral("Server wechseln …"));
    move->setObjectName(QStringLiteral("moveServer"));
    connect(move, &QPushButton::clicked, this, &AccountSettings::moveServer);
    m_server->addLabelledRow(QStringLiteral("Art"), hbox(nullptr, 8, {kind, move}));
    if (const std::optional<model::Departure>& departed = departure())
        buildDeparture(*departed);
    if (m_serverInfo && m_serverInfo->stats) {
        // The model's clock is optional; without it the system time in UTC serves.
        const QDateTime now = m_model->services().clock ? m_model->services().clock->now() : QDateTime::currentDateTimeUtc();
        auto* stats = new ServerStatsRow(*m_serverInfo->stats, now);
        stats->setObjectName(QStringLiteral("serverStats"));
        m_server->addRow(stats);
    }
    // m_account may still hold figures from before the departure, hence the second test.
    if (m_account && !departure()) {
        auto* storage = new QWidget;
        auto* column = new QVBoxLayout(storage);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        auto* bar = new QProgressBar(storage);
        bar->setObjectName(QStringLiteral("storageBar"));
        bar->setTextVisible(false);
        bar->setFixedSize(180, 6);
        // The bar works in ints: both counts go down to kibibytes when large.
        const qint64 quota = std::max<qint64>(m_account->quotaBytes, 1);
        // A quota of 5 GiB, 5368709120 bytes, exceeds an int: the shift becomes 10 and the range
        // ends at 5242880, with 1 GiB in use at 1048576. A quota of 1 GiB fits and stays in bytes.
        const int shift = quota > std::numeric_limits<int>::max() ? 10 : 0;
        // A range of 0 to 0 would turn the bar into a busy indicator, so the upper end is at least
        // 1.
        bar->setRange(0, int(std::max<qint64>(quota >> shift, 1)));
        // QProgressBar ignores values outside its range, so usage above the quota is cut down to
        // it and shows as a full bar.
        bar->setValue(int(std::min(m_account->usedBytes, quota) >> shift));
        QPalette palette = bar->palette();
        palette.setColor(QPalette::Highlight, Theme::violet());
        bar->setPalette(palette);
        auto* text = FormSection::secondaryLabel(
            SettingsTexts::storage(m_account->usedBytes, m_account->quotaBytes), storage, -1.5);
        text->setObjectName(QStringLiteral("storageText"));
        column->addWidget(bar, 0, Qt::AlignRight);
        column->addWidget(text, 0, Qt::AlignRight);
        m_server->addLabelledRow(QStringLiteral("Speicher"), storage);
    }
}

// A preview without a departure counts as not departed; the model is not consulted then.
const std::optional<model::Departure>& AccountSettings::departure() const
{
    return m_previewRecord ? m_previewDeparture : m_model->departure();
}

// Adds the note and one way on. With a new address that is signing in there, without one it is
// saving the documents as an archive.
void AccountSettings::buildDeparture(const model::Departure& departure)
{
    // The new address stays on one line; a screen reader hears it plain.
    auto* note = FormSection::plainLabel(departure.movedTo
            ? Formatters::unbrokenIn(departure.message, departure.movedTo->typedAddress())
            : departure.message,
        nullptr);
    note->setAccessibleName(departure.message);
    note->setObjectName(QStringLiteral("departureNote"));
    note->setWordWrap(true);
    FormSection::setColor(note, Theme::rose());
    m_server->addRow(note);
    QWidget* action = nullptr;
    if (departure.movedTo) {
        // The button's action captures the model alone and so does not depend on this tab.
        AppModel* model = m_model;
        auto* follow = new AsyncButton(QStringLiteral("Auf dem neuen Server anmelden"), [model] { return model->followMove(); });
        follow->setObjectName(QStringLiteral("followMove"));
        action = follow;
    } else {
        auto* backup = new QPushButton(QStringLiteral("Als Archiv sichern …"));
        backup->setObjectName(QStringLiteral("backupDeparted"));
        // The same owner check and panel as the export button in the archives section.
        connect(backup, &QPushButton::clicked, this, [this] {
            afterOwner(QStringLiteral("Archiv exportieren"), [this] { (void)m_model->exportArchivePanel(); });
        });
        action = backup;
    }
    m_server->addRow(hbox(nullptr, 0, {action, nullptr}));
}

// The record is captured by value below, because the buttons outlive this call.
void AccountSettings::buildUser(const AccountRecord& record)
{
    m_userSection->clearRows();
    if (!m_user)
        return;
    const KestrovalenUser user = *m_user;
    auto* head = new QWidget;
    auto* line = new QHBoxLayout(head);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    // A null picture is fine here; the widget then draws the initial.
    line->addWidget(new Avatar(m_avatar, initial(user), head));
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    auto* name = FormSection::plainLabel(displayName(user), head);
    name->setObjectName(QStringLiteral("userName"));
    FormSection::setPointDelta(name, 0.5, true);
    auto* picture = linkButton(QStringLiteral("Profilbild ändern …"), head);
    // The picture is changed on the server's own page, so a new one shows only after a later
    // load().
    connect(picture, &QPushButton::clicked, this,
        [record] { openOnServer(record, {QStringLiteral("settings"), QStringLiteral("profile")}); });
    names->addWidget(name);
    names->addWidget(picture, 0, Qt::AlignLeft);
    line->addLayout(names, 1);
    m_userSection->addRow(head);

    auto* email = FormSection::plainLabel(user.email, nullptr);
    QLabel* unverified = nullptr;
    if (!user.verified) {
        unverified = FormSection::plainLabel(QStringLiteral("nicht bestätigt"), nullptr);
        unverified->setObjectName(QStringLiteral("unverified"));
        FormSection::setColor(unverified, Theme::amber());
        FormSection::setPointDelta(unverified, -1.5);
    }
    // For a verified address the second item is null, which hbox() turns into a stretch; otherwise
    // the mark stands beside the email.
    m_userSection->addLabelledRow(QStringLiteral("E-Mail"), hbox(nullptr, 6, {email, unverified}));
    auto* dashboard = new QPushButton(QStringLiteral("Dashboard öffnen"));
    connect(dashboard, &QPushButton::clicked, this, [record] { openOnServer(record, {QStringLiteral("dashboard")}); });
    m_userSection->addLabelledRow(QStringLiteral("Passkeys, Zwei-Faktor, Tarif"), dashboard);
}

// The error takes the place of the list only when no session is known. Sessions from an earlier
// answer stay, and the error is not shown then.
void AccountSettings::buildDevices()
{
    m_devices->clearRows();
    if (m_sessions.isEmpty() && m_loadError) {
        auto* error = FormSection::secondaryLabel(*m_loadError, nullptr, 0);
        error->setObjectName(QStringLiteral("devicesError"));
        error->setWordWrap(true);
        m_devices->addRow(error);
    }
    const QDateTime now = m_model->services().clock ? m_model->services().clock->now() : QDateTime::currentDateTimeUtc();
    for (const DeviceSession& session : std::as_const(m_sessions)) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("session"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(10);
        auto* icon = new QLabel(row);
        icon->setPixmap(Icons::pixmap(QStringLiteral("laptopcomputer"), 20, Theme::accent(QRectF(0, 0, 20, 20)),
            row->devicePixelRatioF()));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(FormSection::plainLabel(SettingsTexts::deviceLine(session), row));
        texts->addWidget(FormSection::secondaryLabel(SettingsTexts::activityLine(session, now), row, -1.5));
        line->addWidget(icon);
        line->addLayout(texts, 1);
        // The current session has no such button: leaving it goes through confirmSignOut(), which
        // first looks at what is still unsent.
        if (!session.current) {
            // Copied, because the loop variable refers into m_sessions, which apply() replaces.
            const QString id = session.id;
            auto* revoke = new AsyncButton(QStringLiteral("Abmelden"), [this, id] {
                QPointer<AccountSettings> self(this);
                // The row is not removed here; load() fetches the list again and the rebuild that
                // follows draws the rows from it.
                return continueLater(m_model->revokeSession(id), this, [self] {
                    if (self)
                        (void)self->load();
                });
            }, row);
            revoke->setObjectName(QStringLiteral("revokeSession"));
            line->addWidget(revoke);
        }
        m_devices->addRow(row);
    }
}

// Called in the middle of the constructor's layout work, which puts both sections between the user
// and the shared links.
void AccountSettings::addPairingAndEmployerSections(QVBoxLayout* hosted)
{
    hosted->addWidget(new PairingSection(m_model, m_hosted));
    hosted->addWidget(new EmployerSection(m_model, m_hosted));
}

// Runs the step only after the owner's consent. m_asking turns away further requests while one is
// open, so two quick clicks ask once. It is cleared before the step, which may therefore ask again
// itself. Steps capture the tab directly; that holds because self is tested first.
void AccountSettings::afterOwner(const QString& reason, std::function<void()> step)
{
    if (m_asking)
        return;
    m_asking = true;
    QPointer<AccountSettings> self(this);
    continueLater(m_model->confirmOwner(reason), this, [self, step = std::move(step)](bool confirmed) {
        if (!self)
            return;
        self->m_asking = false;
        // Refused or cancelled: silently nothing, as with every such step.
        if (confirmed)
            step();
    });
}

// First of three stages: the owner's consent here, the search for unsent items in openSignOut(),
// the question in showSignOut().
void AccountSettings::confirmSignOut()
{
    if (m_sheet)
        return;
    afterOwner(QStringLiteral("Von diesem Computer abmelden"), [this] { openSignOut(); });
}

// Tests m_sheet again, since another sheet may have opened during the owner check. m_preparing
// covers the wait for localOnly(), when no sheet stands yet to hold off a second request.
void AccountSettings::openSignOut()
{
    if (m_sheet || m_preparing)
        return;
    // What is pending goes first; the question names what then stays only here.
    m_preparing = true;
    QPointer<AccountSettings> self(this);
    continueLater(m_model->localOnly(true), this, [self](model::LocalOnly found) {
        if (!self)
            return;
        self->m_preparing = false;
        self->showSignOut(found);
    });
}

// Builds the box but connects nothing; showSignOut() finds the buttons by their object names, so a
// changed name must be changed there too. With two unsent documents there are three buttons: save
// and sign out, cancel, sign out without a backup. With nothing unsent only cancel and sign out
// remain.
QMessageBox* AccountSettings::signOutBox(const model::LocalOnly& found, QWidget* parent)
{
    const QString title = QStringLiteral("Von diesem Computer abmelden?");
    const bool onlyHere = !found.unsent.empty();
    // The backup is a standard button: two added ones would leave the cancel
    // button out of Tab's round.
    auto* box = new QMessageBox(QMessageBox::Warning, title, QString(),
        onlyHere ? QMessageBox::Save | QMessageBox::Cancel : QMessageBox::Cancel, parent);
    box->setObjectName(QStringLiteral("signOutConfirm"));
    box->setTextFormat(Qt::PlainText);
    // The title stands in the box too: not every window manager shows a sheet's title.
    box->setText(title);
    box->setInformativeText(SettingsTexts::signOutWarning(qint64(found.unsent.documents.size()),
        qint64(found.unsent.changes.size()), found.reason));
    QAbstractButton* cancel = box->button(QMessageBox::Cancel);
    cancel->setText(QStringLiteral("Abbrechen"));
    cancel->setObjectName(QStringLiteral("cancelSignOut"));
    if (onlyHere) {
        QAbstractButton* backup = box->button(QMessageBox::Save);
        backup->setText(QStringLiteral("Sichern und abmelden …"));
        backup->setObjectName(QStringLiteral("backupAndSignOut"));
    }
    QPushButton* confirm = box->addButton(
        onlyHere ? QStringLiteral("Ohne Sicherung abmelden") : QStringLiteral("Abmelden"), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirmSignOut"));
    // Every way on signs out, and without the emergency key there is no way
    // back in: Return and the keyboard stay on the choice that keeps all.
    box->setDefaultButton(QMessageBox::Cancel);
    // Closing the window counts as the escape button too, so it cancels.
    box->setEscapeButton(QMessageBox::Cancel);
    return box;
}

// Also called from the sign-out's own continuation, when the model returns items that stayed. The
// vault may have gone while the earlier stages waited, so it is tested here.
void AccountSettings::showSignOut(const model::LocalOnly& found)
{
    if (m_sheet || !m_model->vault())
        return;
    QMessageBox* box = signOutBox(found, this);
    AppModel* model = m_model;
    QPointer<AccountSettings> self(this);
    // Exactly what was named may go; whatever came since is asked about again.
    const auto signOut = [self, model, agreed = found.unsent] {
        // Bound to the model, not to the tab or the box, which is deleted on closing. The tab is
        // needed only to ask again.
        continueLater(model->signOut(agreed), model, [self](std::optional<model::LocalOnly> stayed) {
            if (stayed && self)
                self->showSignOut(*stayed);
        });
    };
    // Exists only when something is unsent. Sign-out follows a saved archive; a cancelled or
    // failed export leaves the account signed in.
    if (auto* backup = box->findChild<QPushButton*>(QStringLiteral("backupAndSignOut"))) {
        connect(backup, &QPushButton::clicked, model, [model, signOut] {
            continueLater(model->exportArchivePanel(), model, [signOut](bool saved) {
                if (saved)
                    signOut();
            });
        });
    }
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // This button is in both forms of the box, so the lookup needs no test.
    connect(box->findChild<QPushButton*>(QStringLiteral("confirmSignOut")), &QPushButton::clicked, model, signOut);
    m_sheet = box;
    box->open();
}

// m_sheet is tested here to spare a needless owner check, and again in openDelete() for a sheet
// opened meanwhile.
void AccountSettings::confirmDelete()
{
    if (m_sheet)
        return;
    afterOwner(QStringLiteral("Konto löschen"), [this] { openDelete(); });
}

// Unlike sign-out there is no search beforehand; the sheet itself asks the model what exists only
// here.
void AccountSettings::openDelete()
{
    if (m_sheet)
        return;
    auto* sheet = new DeleteAccountSheet(m_model, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_sheet = sheet;
    sheet->open();
}

// The same two stages as for deletion: consent first, then openMove() tests m_sheet once more.
void AccountSettings::moveServer()
{
    if (m_sheet)
        return;
    afterOwner(QStringLiteral("Server wechseln"), [this] { openMove(); });
}

void AccountSettings::openMove()
{
    if (m_sheet)
        return;
    auto* sheet = new MoveServerSheet(m_model, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Whether moved or cancelled, the tab asks the server again.
    connect(sheet, &QDialog::finished, this, [this] { (void)load(); });
    m_sheet = sheet;
    sheet->open();
}

// MARK: DeleteAccountSheet

DeleteAccountSheet::DeleteAccountSheet(AppModel* model, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("deleteSheet"));
    setWindowTitle(QStringLiteral("Konto löschen"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(420);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);
    // Made in the order they are shown, which is the order a screen reader
    // reads them in: the title first.
    auto* title = FormSection::plainLabel(QStringLiteral("Konto endgültig löschen"), this);
    FormSection::setPointDelta(title, 5, true);
    auto* warning = FormSection::secondaryLabel(QStringLiteral("Alle Dokumente werden vom Server und von allen Geräten "
                                                               "gelöscht. Das lässt sich nicht rückgängig machen."),
        this, 0);
    warning->setWordWrap(true);
    m_localOnly = FormSection::plainLabel(QString(), this);
    m_localOnly->setObjectName(QStringLiteral("deleteLocalOnly"));
    m_localOnly->setWordWrap(true);
    FormSection::setColor(m_localOnly, Theme::rose());
    m_localOnly->hide();
    m_backup = new QPushButton(QStringLiteral("Vorher sichern …"), this);
    m_backup->setObjectName(QStringLiteral("backupBeforeDelete"));
    // Push buttons in a dialog are auto-default, so Return in the text field would press one of
    // them. Backup, cancel and delete all switch this off.
    m_backup->setAutoDefault(false);
    // A backup is an offer only: it neither closes the sheet nor changes what deletion requires.
    connect(m_backup, &QPushButton::clicked, model, [model] { (void)model->exportArchivePanel(); });
    m_backupRow = hbox(this, 0, {m_backup, nullptr});
    m_backupRow->hide();
    auto* prompt = FormSection::plainLabel(QStringLiteral("Tippe LÖSCHEN zur Bestätigung:"), this);
    m_text = new QLineEdit(this);
    m_text->setObjectName(QStringLiteral("deleteText"));
    // Ties the prompt to the field, so assistive technology can name the field by it.
    prompt->setBuddy(m_text);
    m_text->setPlaceholderText(QString::fromUtf8(confirmation));
    auto* cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
    cancel->setObjectName(QStringLiteral("cancelDelete"));
    cancel->setAutoDefault(false);
    m_delete = new AsyncButton(QStringLiteral("Endgültig löschen"), [this, model] {
        QPointer<DeleteAccountSheet> self(this);
        // Closed whatever the outcome, but for more only here than was
        // named: a failure shows in the model's alert.
        return continueLater(model->deleteAccount(m_agreed.value_or(Vault::Unsent {})), this,
            [self](std::optional<model::LocalOnly> stayed) {
                if (!self)
                    return;
                if (stayed)
                    self->showLocalOnly(*stayed);
                else
                    self->accept();
            });
    }, this);
    m_delete->setObjectName(QStringLiteral("confirmDelete"));
    m_delete->setAutoDefault(false);
    FormSection::setColor(m_delete, Theme::rose());
    // Stays off until updateDelete() finds both the answer about unsent items and the typed word.
    m_delete->setEnabled(false);
    connect(m_text, &QLineEdit::textChanged, this, &DeleteAccountSheet::updateDelete);
    // If the sheet stays open after a run, the button has to be judged again once it has ended.
    connect(m_delete, &AsyncButton::runningChanged, this, &DeleteAccountSheet::updateDelete);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    column->addWidget(title);
    column->addWidget(warning);
    column->addWidget(m_localOnly);
    column->addWidget(m_backupRow);
    column->addWidget(prompt);
    column->addWidget(m_text);
    column->addWidget(hbox(this, 8, {nullptr, cancel, m_delete}));

    // Asked at once while the user reads and types. Until the answer arrives m_agreed is empty and
    // deletion impossible; a list that is already set is not overwritten by it.
    QPointer<DeleteAccountSheet> self(this);
    continueLater(model->localOnly(false), this, [self](model::LocalOnly found) {
        if (self && !self->m_agreed)
            self->showLocalOnly(found);
    });
}

// Shows and records the list together, so that deleteAccount() is handed exactly what the text
// named. When the model returns a newer list, the next press agrees to that one. An empty list
// counts as well: both rows hide, but m_agreed is set and deletion becomes possible.
void DeleteAccountSheet::showLocalOnly(const model::LocalOnly& found)
{
    m_agreed = found.unsent;
    const QString only = SettingsTexts::localOnly(qint64(found.unsent.documents.size()), qint64(found.unsent.changes.size()));
    m_localOnly->setText(only + QStringLiteral(" Es geht mit dem Konto verloren."));
    m_localOnly->setVisible(!only.isEmpty());
    m_backupRow->setVisible(!only.isEmpty());
    updateDelete();
}

// The comparison is exact, so case and stray spaces matter. During a run the button is left alone;
// runningChanged brings the control back here afterwards.
void DeleteAccountSheet::updateDelete()
{
    if (!m_delete->isRunning())
        m_delete->setEnabled(m_agreed && m_text->text() == QString::fromUtf8(confirmation));
}

} // namespace kestrovalen
