/*
 * Sends notifications to the desktop's server over D-Bus and turns the server's signals back into
 * the caller's keys. Two hashes tie keys to server ids in both directions and must change
 * together. Because the id arrives only with the asynchronous reply, each show or withdrawal also
 * takes a new number from a shared counter, and a reply is recorded only while its number is still
 * the newest for its key.
 */
#include "app/platform/DBusNotifier.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace kestrovalen {

namespace {

constexpr const char* interfaceName = "org.freedesktop.Notifications";

} // namespace

DBusNotifier::DBusNotifier(QDBusConnection connection, QObject* parent)
    : Notifier(parent)
    , m_connection(std::move(connection))
{
    const QString name = QString::fromLatin1(service);
    // The trailing QDBusMessage parameter makes Qt pass the raw signal to the slot, which needs it
    // to check the sender.
    m_connection.connect(name, QString::fromLatin1(path), QString::fromLatin1(interfaceName),
                         QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString, QDBusMessage)));
    m_connection.connect(name, QString::fromLatin1(path), QString::fromLatin1(interfaceName),
                         QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint, QDBusMessage)));
}

DBusNotifier::~DBusNotifier() = default;

void DBusNotifier::show(const QString& key, const Notification& notification)
{
    const quint64 generation = ++m_counter;
    m_generation.insert(key, generation);
    QStringList actions;
    // The protocol wants one flat list of alternating ids and titles, so two actions become four
    // strings.
    for (const Action& action : notification.actions)
        actions << action.id << action.title;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                       QString::fromLatin1(interfaceName), QStringLiteral("Notify"));
    QVariantMap hints {{QStringLiteral("desktop-entry"), QStringLiteral("kestrovalen")}};
    if (!notification.sound.isEmpty())
        hints.insert(QStringLiteral("sound-name"), notification.sound);
    // The order and exact integer types form the call's D-Bus signature. An id of 0 asks for a new
    // notification, a known one for replacement; -1 leaves the expiry to the server.
    call << QStringLiteral("Kestrovalen") << m_ids.value(key, 0u) << QString() << notification.title
         << notification.body << actions << hints << qint32(-1);
    auto* watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, key, generation] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError() || reply.value() == 0)
            return;
        const uint id = reply.value();
        if (m_generation.value(key) != generation) {
            // Withdrawn or shown anew while this call was on its way.
            if (m_ids.value(key) != id) {
                m_keys.remove(id);
                QDBusMessage close = QDBusMessage::createMethodCall(
                    QString::fromLatin1(service), QString::fromLatin1(path), QString::fromLatin1(interfaceName),
                    QStringLiteral("CloseNotification"));
                close << id;
                m_connection.asyncCall(close);
            }
            return;
        }
        const uint previous = m_ids.value(key, 0u);
        // The server may answer with a different id than the one to be replaced; the old id must
        // then stop leading to this key.
        if (previous != 0 && previous != id)
            m_keys.remove(previous);
        m_ids.insert(key, id);
        m_keys.insert(id, key);
    });
}

void DBusNotifier::withdraw(const QString& key)
{
    // Counts even when no id is known yet, so that a Notify still under way closes its own
    // notification once the reply arrives.
    m_generation.insert(key, ++m_counter);
    const uint id = m_ids.take(key);
    if (id == 0)
        return;
    m_keys.remove(id);
    QDBusMessage close = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                        QString::fromLatin1(interfaceName),
                                                        QStringLiteral("CloseNotification"));
    close << id;
    m_connection.asyncCall(close);
}

bool DBusNotifier::fromServer(const QDBusMessage& message) const
{
    const QDBusConnectionInterface* bus = m_connection.interface();
    if (!bus || message.service().isEmpty())
        return false;
    // A signal carries its sender's unique bus name, such as ":1.42", so the well-known name is
    // resolved to its owner before comparing.
    const QDBusReply<QString> owner = bus->serviceOwner(QString::fromLatin1(service));
    return owner.isValid() && owner.value() == message.service();
}

void DBusNotifier::onActionInvoked(uint id, const QString& action, const QDBusMessage& message)
{
    if (!fromServer(message))
        return;
    const QString key = m_keys.value(id);
    if (key.isEmpty())
        return;
    Q_EMIT actionInvoked(key, action);
}

void DBusNotifier::onClosed(uint id, uint, const QDBusMessage& message)
{
    if (fromServer(message))
        forget(id);
}

void DBusNotifier::forget(uint id)
{
    const QString key = m_keys.take(id);
    // The key may already belong to a newer id, which the closing of an older one must not erase.
    if (!key.isEmpty() && m_ids.value(key) == id)
        m_ids.remove(key);
}

} // namespace kestrovalen
