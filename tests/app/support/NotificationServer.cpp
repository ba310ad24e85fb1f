/*
 * Plays the desktop's notification service over D-Bus. The constructor exports the slots and
 * claims the service name; client calls then land in those slots, which append to lists the test
 * reads back, while signals leave on the same connection. Calls to the service name arrive here
 * only if every setup step succeeded, so isRegistered() comes first in a test.
 */
#include "NotificationServer.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace kestrovalen::test {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

QDBusMessage actionSignal(uint id, const QString& action)
{
    QDBusMessage signal = QDBusMessage::createSignal(path, service, QStringLiteral("ActionInvoked"));
    signal << id << action;
    return signal;
}

} // namespace

NotificationServer::NotificationServer(QObject* parent)
    : QObject(parent)
    , m_connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notification-server")))
{
    // The object is exported before the name is claimed, so a client that sees the name appear can
    // call at once.
    m_registered = m_connection.isConnected()
        && m_connection.registerObject(path, this, QDBusConnection::ExportAllSlots)
        && m_connection.registerService(service);
}

NotificationServer::~NotificationServer()
{
    if (m_registered) {
        m_connection.unregisterService(service);
        m_connection.unregisterObject(path);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("notification-server"));
}

uint NotificationServer::Notify(const QString& appName, uint replacesId, const QString&, const QString& summary,
                                const QString& body, const QStringList& actions, const QVariantMap& hints, int)
{
    // A replacement keeps its id and uses up no number: replacesId 0, 0, 1 gives 1, 2, 1, with
    // three entries in m_shown.
    const uint id = replacesId != 0 ? replacesId : m_next++;
    m_shown.append({id, replacesId, appName, summary, body, actions, hints});
    return id;
}

void NotificationServer::CloseNotification(uint id)
{
    m_closed.append(id);
    QDBusMessage signal = QDBusMessage::createSignal(path, service, QStringLiteral("NotificationClosed"));
    // The reason must be unsigned, as the signal carries two UINT32 values; 3 stands for a close
    // requested by CloseNotification.
    signal << id << 3u;
    m_connection.send(signal);
}

QStringList NotificationServer::GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

void NotificationServer::invoke(uint id, const QString& action) { m_connection.send(actionSignal(id, action)); }

void NotificationServer::invokeAsStranger(const QString& destination, uint id, const QString& action)
{
    const QString name = QStringLiteral("stranger");
    {
        // The block drops this handle before disconnectFromBus, since the connection stays open
        // while a QDBusConnection still refers to it.
        QDBusConnection stranger = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        QDBusMessage signal = QDBusMessage::createTargetedSignal(destination, path, service,
                                                                 QStringLiteral("ActionInvoked"));
        signal << id << action;
        stranger.send(signal);
        // Sent again as a broadcast, which reaches clients through their match rules; the sender
        // is still the stranger's unique name.
        stranger.send(actionSignal(id, action));
        // Waits until the bus has taken both: a call after them returns later.
        stranger.interface()->serviceOwner(service);
    }
    QDBusConnection::disconnectFromBus(name);
}

} // namespace kestrovalen::test
