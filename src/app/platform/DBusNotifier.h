#pragma once

#include "app/platform/Notifier.h"

#include <QDBusConnection>
#include <QHash>

class QDBusMessage;

namespace kestrovalen {

// Notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus). Calls are asynchronous:
// a missing server never stalls the GUI thread, it just shows nothing.
//
// An answer counts only when it comes from the current owner of the server's
// name and names a notification that we sent: any other program on the bus
// could emit the same signal.
class DBusNotifier final : public Notifier {
    Q_OBJECT
public:
    explicit DBusNotifier(QDBusConnection connection = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~DBusNotifier() override;

    void show(const QString& key, const Notification& notification) override;
    void withdraw(const QString& key) override;

    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";

private Q_SLOTS:
    void onActionInvoked(uint id, const QString& action, const QDBusMessage& message);
    void onClosed(uint id, uint reason, const QDBusMessage& message);

private:
    [[nodiscard]] bool fromServer(const QDBusMessage& message) const;
    void forget(uint id);

    QDBusConnection m_connection;
    QHash<QString, uint> m_ids;  // key -> the server's id
    QHash<uint, QString> m_keys; // the server's id -> key
    QHash<QString, quint64> m_generation; // newest show() or withdraw() per key
    quint64 m_counter = 0;
};

} // namespace kestrovalen
