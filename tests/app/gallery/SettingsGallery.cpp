/*
 * Fills the settings tabs and link sections with made-up account data through their preview()
 * methods, so no server is asked. Small helpers build the record, the server's overview, the
 * shared links, the browsers and the unsent work, with most times counted from the gallery's fixed
 * time. The notice for an account that has gone takes the longer way through sealing and opening,
 * and its helper is a member of the gallery namespace, so other pages can use it too.
 */
#include "Gallery.h"

#include "app/settings/AccountSettings.h"
#include "app/settings/BrowserSection.h"
#include "app/settings/SecuritySettings.h"
#include "app/settings/SettingsView.h"
#include "app/share/SharedLinksSection.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/network/ServerError.h"
#include "kit/storage/AccountDeparture.h"
#include "kit/crypto/X25519.h"

#include <QLineEdit>
#include <QMessageBox>

using namespace kestrovalen;

namespace {

// Every call makes a new account id, so code that needs the same account twice has to keep the
// record it got.
AccountRecord record()
{
    AccountRecord r;
    r.accountID = QUuid::createUuid();
    r.server = ServerChoice {QUrl(QStringLiteral("https://kestro.example.org")), false};
    r.serverName = QStringLiteral("Familienserver");
    r.createdAt = gallery::galleryNow().addMonths(-14);
    return r;
}

// The hosted flag decides two things together: whether the user counts as asked for, and whether
// there is one. Otherwise the server, its numbers and the devices are the same.
AccountOverview overview(bool hosted)
{
    const QDateTime now = gallery::galleryNow();
    AccountOverview o;
    ServerInfo info;
    info.name = QStringLiteral("Familienserver");
    info.version = QStringLiteral("0.1");
    info.registration = QStringLiteral("invite");
    info.stats = ServerStats {1284, 53120, 91000000000, QDateTime(QDate(2025, 3, 1), QTime(0, 0), Qt::UTC), 0.9991};
    o.serverInfo = info;
    AccountInfo account;
    // About 1.2 GiB used of 10 GiB, so the usage shows at roughly 12 percent. The LL on the quota
    // keeps the product from overflowing an int.
    account.usedBytes = 1288490189;
    account.quotaBytes = 10LL * 1024 * 1024 * 1024;
    o.account = account;
    // The device in use, last seen 30 seconds ago; its last value is true, unlike that of the
    // second device, which was last seen two days ago.
    DeviceSession here {QStringLiteral("1"), QStringLiteral("Arbeitszimmer"), now.addDays(-300), now.addSecs(-30),
        now.addDays(60), true};
    DeviceSession phone {QStringLiteral("2"), QStringLiteral("Laptop von Erika"), now.addDays(-20), now.addDays(-2),
        now.addDays(70), false};
    o.sessions = QList<DeviceSession> {here, phone};
    o.userAsked = hosted;
    if (hosted)
        o.user = KestrovalenUser {QStringLiteral("erika@example.org"), QStringLiteral("Erika Muster"), false,
            std::nullopt, std::nullopt};
    return o;
}

// One link for each state. The live one has 6 days left, the revoked one was withdrawn yesterday
// although its end is still 4 days off, and the expired one ended 10 days ago without being
// withdrawn.
QList<SharedLink> links()
{
    const QDateTime now = gallery::galleryNow();
    SharedLink live {QStringLiteral("a"), 2048, now.addDays(-1), now.addDays(6), 3, 1, std::nullopt, true, std::nullopt};
    SharedLink revoked {QStringLiteral("b"), 2048, now.addDays(-3), now.addDays(4), std::nullopt, 2, now.addDays(-1), false,
        std::nullopt};
    SharedLink expired {QStringLiteral("c"), 2048, now.addDays(-40), now.addDays(-10), std::nullopt, 0, std::nullopt,
        false, std::nullopt};
    return {live, revoked, expired};
}

// One browser with a month of history and a last use yesterday, and one that appeared ten minutes
// ago and has no last use yet.
QList<WebKeyInfo> browsers()
{
    const QDateTime now = gallery::galleryNow();
    return {WebKeyInfo {QStringLiteral("w1"), QStringLiteral("Arbeits-PC"), true, now.addDays(-30), now.addDays(-1)},
        WebKeyInfo {QStringLiteral("w2"), QStringLiteral("Browser"), false, now.addSecs(-600), std::nullopt}};
}

// What only this computer holds, named before it would go.
model::LocalOnly localOnly(bool reason)
{
    // Two documents and one change, so that both the plural and the singular wording appear. The
    // reason is added just for the case where the server could not be reached.
    model::LocalOnly found;
    found.unsent.documents = {QUuid::createUuid(), QUuid::createUuid()};
    found.unsent.changes = {QUuid::createUuid()};
    if (reason)
        found.reason = QStringLiteral("Der Server ist nicht erreichbar.");
    return found;
}

} // namespace

// Takes the path of a real departure: the word is sealed, wrapped in a server error, opened again
// and turned into what the model shows. A server in movedTo means the account moved there, and an
// empty value means it was deleted.
model::Departure gallery::departure(const std::optional<ServerChoice>& movedTo)
{
    const MasterKey master;
    // One record serves both for sealing and for opening. A second call to record() would bring
    // another id, and the sealed word would belong to a different account.
    const AccountRecord account = record();
    const AccountDeparture word {movedTo, gallery::galleryNow()};
    // The key that opens the word must be the one that sealed it, which is why it is kept in a
    // local variable.
    const AccountDepartedError error
        = AccountDepartedError::from(ServerError::departed(word.seal(master, account.accountID)), account, master);
    return model::Departure::of(error);
}

GALLERY_PAGE("settings-account-empty", QSize(560, 520), true)
{
    return new SettingsView(stage.model.get());
}

// The settings window as it opens for a hosted account, its tab scrolled to
// the top.
GALLERY_PAGE("settings-window-hosted", QSize(560, 520), false)
{
    auto* window = new SettingsView(stage.model.get());
    // The window builds its account tab itself, so the tab is searched for and then filled the
    // same way as one standing alone. The result is used unchecked and must exist.
    auto* tab = window->findChild<AccountSettings*>();
    tab->preview(record(), overview(true));
    tab->linksSection()->preview(links());
    tab->browserSection()->preview(browsers());
    return window;
}

GALLERY_PAGE("settings-account", QSize(560, 900), false)
{
    auto* tab = new AccountSettings(stage.model.get());
    tab->preview(record(), overview(false));
    return tab;
}

GALLERY_PAGE("settings-account-hosted", QSize(560, 1700), false)
{
    auto* tab = new AccountSettings(stage.model.get());
    tab->preview(record(), overview(true));
    tab->linksSection()->preview(links());
    tab->browserSection()->preview(browsers());
    return tab;
}

GALLERY_PAGE("settings-account-error", QSize(560, 760), false)
{
    // Nothing but the error is set: server info, account, sessions and user keep their defaults,
    // as after a load that failed at once.
    AccountOverview o;
    o.loadError = QStringLiteral("Der Server ist nicht erreichbar.");
    auto* tab = new AccountSettings(stage.model.get());
    tab->preview(record(), o);
    return tab;
}

GALLERY_PAGE("settings-security", QSize(560, 620), false)
{
    return new SecuritySettings(stage.model.get());
}

GALLERY_PAGE("settings-security-key", QSize(560, 700), false)
{
    auto* tab = new SecuritySettings(stage.model.get());
    tab->preview(RecoveryKey());
    return tab;
}

GALLERY_PAGE("settings-delete-sheet", QSize(420, 260), false)
{
    return new DeleteAccountSheet(stage.model.get());
}

GALLERY_PAGE("settings-delete-sheet-local", QSize(420, 400), false)
{
    auto* sheet = new DeleteAccountSheet(stage.model.get());
    sheet->showLocalOnly(localOnly(false));
    return sheet;
}

GALLERY_PAGE("settings-sign-out", QSize(520, 220), false)
{
    // Empty local work stands for a computer where nothing would be lost. The box gets no parent,
    // so its receiver owns it.
    return AccountSettings::signOutBox(model::LocalOnly {}, nullptr);
}

GALLERY_PAGE("settings-sign-out-local", QSize(520, 280), false)
{
    return AccountSettings::signOutBox(localOnly(true), nullptr);
}

GALLERY_PAGE("settings-account-moved", QSize(560, 900), false)
{
    auto* tab = new AccountSettings(stage.model.get());
    // The departure is an extra argument on top of the usual data, so the tab still knows the
    // account it reports as moved.
    tab->preview(record(), overview(false), gallery::departure(gallery::movedTo()));
    return tab;
}

GALLERY_PAGE("settings-account-deleted", QSize(560, 900), false)
{
    auto* tab = new AccountSettings(stage.model.get());
    tab->preview(record(), overview(false), gallery::departure(std::nullopt));
    return tab;
}

GALLERY_PAGE("settings-browser-approve", QSize(520, 420), false)
{
    auto* section = new BrowserSection(stage.model.get());
    section->preview(browsers());
    // Just the public halves are needed for the link; the private keys are dropped at once, so
    // this pairing could not be completed.
    const QByteArray k = X25519PrivateKey::generate().publicKey();
    const QByteArray w = X25519PrivateKey::generate().publicKey();
    auto b64 = [](const QByteArray& key) {
        // The URL alphabet without padding, because +, / and = have their own meaning in a query.
        // A 32-byte key becomes 43 characters.
        return QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    // Setting the text takes the place of pasting a link. All four values go into one arg() call
    // on purpose: the encoded address contains "%3A", and with chained calls the next one would
    // take its "%3" for a place marker.
    section->findChild<QLineEdit*>(QStringLiteral("browserLink"))
        ->setText(QStringLiteral("kestrovalen://webpair?s=%1&id=%2&k=%3&w=%4")
                      .arg(QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("https://kestro.example.org"))),
                          QUuid::createUuid().toString(QUuid::WithoutBraces), b64(k), b64(w)));
    return section;
}

GALLERY_PAGE("settings-browser-bad-link", QSize(520, 300), false)
{
    auto* section = new BrowserSection(stage.model.get());
    section->preview({});
    // An ordinary web address, without the pairing scheme and without any of its values.
    section->findChild<QLineEdit*>(QStringLiteral("browserLink"))->setText(QStringLiteral("https://example.org"));
    return section;
}

GALLERY_PAGE("share-links", QSize(520, 320), false)
{
    auto* section = new SharedLinksSection(stage.model.get());
    section->preview(links());
    return section;
}

GALLERY_PAGE("share-links-empty", QSize(520, 140), true)
{
    auto* section = new SharedLinksSection(stage.model.get());
    section->preview({});
    return section;
}
