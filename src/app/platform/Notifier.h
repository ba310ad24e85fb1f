#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

namespace kestrovalen {

// Desktop notifications. A notification is named by a key of the caller's
// choosing ("payslip.3", "deadline.…"); showing a key again replaces what that
// key showed. Answers come back with the key.
class Notifier : public QObject {
    Q_OBJECT
public:
    struct Action {
        QString id;    // "scan", "later", "week"; "default" is a click on the notification
        QString title; // the button's text
        friend bool operator==(const Action&, const Action&) = default;
    };

    struct Notification {
        QString title;
        QString body;
        QList<Action> actions;
        // A sound-theme name the desktop plays with it; empty for none.
        QString sound;
        friend bool operator==(const Notification&, const Notification&) = default;
    };

    using QObject::QObject;
    ~Notifier() override = default;

    virtual void show(const QString& key, const Notification& notification) = 0;
    // Takes a shown notification away; an unknown key does nothing.
    virtual void withdraw(const QString& key) = 0;

Q_SIGNALS:
    // The user chose an action of a notification that this notifier showed.
    void actionInvoked(const QString& key, const QString& action);
};

} // namespace kestrovalen
