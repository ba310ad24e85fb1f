/*
 * Shows the reminder and update tabs and the update banner in their various states. For an offered
 * release an updater is pointed at a small HTTP server inside this process, which answers the
 * check with a signed entry; the page waits for that answer and then starts or spoils an
 * installation if its state calls for one. The server and the signing key are made once and shared
 * by all pages. Each page brings its updater into the wanted state before the widget that shows it
 * is built.
 */
#include "Gallery.h"

#include "app/model/ReminderScheduler.h"
#include "app/model/Updater.h"
#include "app/settings/ReminderSettings.h"
#include "app/settings/UpdateSettings.h"
#include "app/shell/MainWindow.h"
#include "app/shell/RootView.h"
#include "app/shell/UpdateBanner.h"
#include "kit/core/Base64.h"
#include "kit/crypto/Ed25519.h"

#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimeZone>

using namespace kestrovalen;

namespace {

// The reminder and update pages own their scheduler or updater for as long
// as the picture lives.
template<typename T> T* keep(QWidget* owner, T* part)
{
    // As a child of the page the part is deleted with it, so callers can use the returned pointer
    // without cleaning up.
    part->setParent(owner);
    return part;
}

// The key the gallery's releases are signed with.
const Ed25519PrivateKey& releaseKey()
{
    // Created on first use and then kept for the whole run. The server signs with it and the
    // updater is given its public half, so both must see the same key.
    static const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    return key;
}

// Declared early because the updater's environment needs the address, while the server's body
// below needs the key above.
QString feedServer();

// The build's feed, or the gallery's own that offers a release.
Updater* updaterFor(gallery::Stage& stage, QWidget* owner, bool demo = false, bool offering = false)
{
    Updater::Environment environment;
    environment.program = QCoreApplication::applicationFilePath();
    environment.current = QCoreApplication::applicationVersion();
    environment.demo = demo;
    environment.source = Updater::buildSource(stage.rig.settings, false);
    // Replaces the whole source, address and key together, since the build's own key would not fit
    // a release signed here.
    if (offering)
        environment.source = {QUrl(feedServer() + QStringLiteral("/api/v1/apps/linux")), releaseKey().publicKey(), true};
    return keep(owner, new Updater(stage.rig.settings, stage.rig.clock, stage.rig.scheduler, environment));
}

// A feed on loopback that offers 2.1, signed, answered from the GUI thread.
// The release itself never comes: a download stays running.
QString feedServer()
{
    // The lambda runs on the first call alone, so later pages reuse the running server and its
    // port.
    static QTcpServer* server = [] {
        auto* made = new QTcpServer(qApp);
        // No port is given, so the system picks a free one; the address has to be asked for with
        // serverPort().
        made->listen(QHostAddress::LocalHost);
        QObject::connect(made, &QTcpServer::newConnection, made, [made] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket* socket = made->nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, made] {
                    // Requests for the feed are answered. The download asks for a path outside
                    // /api/, so it falls through here and its connection stays open without a
                    // reply.
                    if (!socket->readAll().startsWith("GET /api/"))
                        return;
                    const QByteArray url = QStringLiteral("http://127.0.0.1:%1/kestrovalen-2.1")
                                               .arg(made->serverPort()).toLatin1();
                    // These values must equal the ones written into the body below: the signature
                    // is made from this release, while the updater reads the body.
                    const ReleaseFeed::Release release {QStringLiteral("2.1"), QUrl(QString::fromLatin1(url)),
                                                        QStringLiteral("00"), 1, {}};
                    const QByteArray signature
                        = Base64::encode(releaseKey().sign(ReleaseFeed::signedText(u"linux", release))).toLatin1();
                    const QByteArray body = R"({"version":"2.1","url":")" + url + R"(",)"
                                            R"("sha256":"00","size":1,"signature":")" + signature + R"("})";
                    // The length is counted from the finished body, and the empty line before it
                    // ends the headers.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                  "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    // Closes after the pending bytes have been written, so the answer is not cut
                    // off.
                    socket->disconnectFromHost();
                });
                // The sockets belong to the server, which lives as long as the application, so
                // without this they would pile up until the end.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return made;
    }();
    return QStringLiteral("http://127.0.0.1:%1").arg(server->serverPort());
}

// An updater that has found 2.1 on its feed.
Updater* offering(gallery::Stage& stage, QWidget* owner)
{
    Updater* updater = updaterFor(stage, owner, false, true);
    // The wait has to keep the event loop running, because the server answers on this same thread;
    // a plain blocking wait would never end.
    test::await(updater->check());
    return updater;
}

// Installed meanwhile by another start: the installation refuses at once.
void failInstall(gallery::Stage& stage, Updater* updater)
{
    // Needs an updater that has already found a release, as the version it found is recorded here
    // as the installed one. The result of the installation is dropped because the updater itself
    // carries the failure.
    stage.rig.settings.setValue(QStringLiteral("updates.installed"), updater->availableVersion());
    (void)updater->install();
}

enum class Install { none, failed, downloading };

// The window is the updater's owner and also holds the banner, so both go with it. The
// installation starts before the banner is built, and the download is not waited for since it does
// not finish.
QWidget* mainWindowWithBanner(gallery::Stage& stage, Install install)
{
    auto* window = new MainWindow(stage.model.get());
    Updater* updater = offering(stage, window);
    if (install == Install::failed)
        failInstall(stage, updater);
    if (install == Install::downloading)
        (void)updater->install();
    auto* banner = new UpdateBanner(updater, window->rootView());
    banner->setAnimated(false);
    return window;
}

} // namespace

GALLERY_PAGE("settings-reminders", QSize(560, 520), false)
{
    auto* page = new QWidget;
    auto* reminders = keep(page, new ReminderScheduler(stage.rig.settings, stage.rig.clock, stage.rig.scheduler, nullptr));
    auto* tab = new ReminderSettings(stage.model.get(), reminders, page);
    // The page has no layout, so the tab would keep its own size unless it is given the size of
    // the page.
    tab->resize(560, 520);
    return page;
}

GALLERY_PAGE("settings-reminders-off", QSize(560, 520), false)
{
    // The settings are stored before the scheduler and the tab are built, so both find them on
    // their first read.
    stage.rig.settings.setValue(QStringLiteral("reminder.enabled"), false);
    stage.rig.settings.setValue(QStringLiteral("reminder.day"), 10);
    stage.rig.settings.setValue(QStringLiteral("reminder.lag"), 1);
    auto* page = new QWidget;
    auto* reminders = keep(page, new ReminderScheduler(stage.rig.settings, stage.rig.clock, stage.rig.scheduler, nullptr));
    auto* tab = new ReminderSettings(stage.model.get(), reminders, page);
    tab->resize(560, 520);
    return page;
}

GALLERY_PAGE("settings-updates-unchecked", QSize(560, 520), false)
{
    auto* page = new QWidget;
    // The updater is built but check() is not called here, and the feed is the build's own.
    auto* tab = new UpdateSettings(updaterFor(stage, page), page);
    tab->resize(560, 520);
    return page;
}

GALLERY_PAGE("settings-updates-demo", QSize(560, 520), false)
{
    auto* page = new QWidget;
    auto* tab = new UpdateSettings(updaterFor(stage, page, true), page);
    tab->resize(560, 520);
    return page;
}

GALLERY_PAGE("settings-updates-offered", QSize(560, 520), false)
{
    auto* page = new QWidget;
    auto* tab = new UpdateSettings(offering(stage, page), page);
    tab->resize(560, 520);
    return page;
}

GALLERY_PAGE("settings-updates-failed", QSize(560, 520), false)
{
    auto* page = new QWidget;
    Updater* updater = offering(stage, page);
    // The failure comes first, so the tab opens on it.
    failInstall(stage, updater);
    auto* tab = new UpdateSettings(updater, page);
    tab->resize(560, 520);
    return page;
}

GALLERY_PAGE("update-banner", QSize(1240, 800), false)
{
    return mainWindowWithBanner(stage, Install::none);
}

GALLERY_PAGE("update-banner-failed", QSize(1240, 800), false)
{
    return mainWindowWithBanner(stage, Install::failed);
}

GALLERY_PAGE("update-banner-downloading", QSize(1240, 800), false)
{
    return mainWindowWithBanner(stage, Install::downloading);
}

GALLERY_PAGE("settings-updates-downloading", QSize(560, 520), false)
{
    auto* page = new QWidget;
    // The check has finished when this returns, so the installation that follows has a release to
    // fetch. Its download then hangs on the silent connection, which holds the picture in the
    // running state.
    Updater* updater = offering(stage, page);
    (void)updater->install();
    auto* tab = new UpdateSettings(updater, page);
    tab->resize(560, 520);
    return page;
}
