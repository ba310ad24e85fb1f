#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace kestrovalen::test {

// A small org.freedesktop.Notifications server on its own connection to the
// session bus (the private bus of the test environment): it records what it
// is asked to show and answers with the signals a desktop would send.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        uint id = 0;
        uint replaces = 0;
        QString appName;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };

    explicit NotificationServer(QObject* parent = nullptr);
    ~NotificationServer() override;

    // False when the name could not be taken (another server owns it).
    [[nodiscard]] bool isRegistered() const { return m_registered; }
    [[nodiscard]] const QList<Shown>& shown() const { return m_shown; }
    [[nodiscard]] const QList<uint>& closedByClient() const { return m_closed; }

    // The user chose an action; the signal comes from the server's own name.
    void invoke(uint id, const QString& action);
    // The same signal sent by another program on the bus straight to
    // `destination` (the client's unique name).
    static void invokeAsStranger(const QString& destination, uint id, const QString& action);

public Q_SLOTS:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint id);
    QStringList GetCapabilities();

private:
    QDBusConnection m_connection;
    bool m_registered = false;
    uint m_next = 1;
    QList<Shown> m_shown;
    QList<uint> m_closed;
};

} // namespace kestrovalen::test
