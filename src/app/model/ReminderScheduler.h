#pragma once

#include "app/platform/Notifier.h"
#include "app/platform/Scheduler.h"

#include "kit/model/Deadlines.h"
#include "kit/model/Document.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

class QSettings;

namespace kestrovalen {

class Clock;

// The monthly payslip reminder (up to 13 months ahead) and one reminder ahead
// of each deadline of the archive. The schedule is fired by timers while the
// application runs and kept in the settings ("reminder.schedule": times,
// months and document ids, never a title): a reminder that came due while
// the application was closed is delivered once at the first rescheduling of
// the next start, when the documents are known, and a snooze lives on. The
// settings are read at every use, never cached.
class ReminderScheduler : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY settingsChanged)
    Q_PROPERTY(int day READ day NOTIFY settingsChanged)
    Q_PROPERTY(int hour READ hour NOTIFY settingsChanged)
    Q_PROPERTY(int lag READ lag NOTIFY settingsChanged)
    Q_PROPERTY(int pendingCount READ pendingCount NOTIFY scheduleChanged)
public:
    // One reminder waiting for its time.
    struct Pending {
        QString id; // "payslip.0" … "payslip.12", "payslip.snooze", "deadline.<id>"
        QDateTime fire;
        Notifier::Notification content;
        // The month a payslip reminder asks for; none for a deadline.
        std::optional<QDateTime> month;
        friend bool operator==(const Pending&, const Pending&) = default;
    };

    ReminderScheduler(QSettings& settings, Clock& clock, Scheduler& scheduler, Notifier* notifier,
                      QObject* parent = nullptr);
    ~ReminderScheduler() override;

    [[nodiscard]] bool isEnabled() const;
    [[nodiscard]] int day() const;
    [[nodiscard]] int hour() const;
    [[nodiscard]] int lag() const;

    // Rebuilds the monthly and the deadline reminders from the full document
    // list; a pending snooze stays. The first call after the start first
    // delivers what came due while the application was closed, unless the
    // payslip has come meanwhile or the deadline is gone.
    void reschedule(const QList<Document>& documents);

    // Drops every pending reminder, the snooze too (the account is gone).
    void cancelAll();

    // The first day of the month whose payslip is due at `now`.
    [[nodiscard]] QDateTime expectedMonth(const QDateTime& now) const;
    // The first day (00:00 in Berlin) of `date`'s month minus `lag` months.
    [[nodiscard]] static QDateTime targetMonth(const QDateTime& date, int lag);

    // Run when the user wants to scan from a notification.
    std::function<void()> onScan;

    // The schedule, by time.
    [[nodiscard]] QList<Pending> pending() const;
    [[nodiscard]] int pendingCount() const { return int(m_pending.size()); }

    // The content of the reminders, for the tests and the views.
    [[nodiscard]] static Notifier::Notification payslipContent(const QDateTime& target);
    [[nodiscard]] static Notifier::Notification deadlineContent(const Deadline& deadline);

    // The settings the reminders are read from; the reminder tab writes them
    // here and then announces the change.
    [[nodiscard]] QSettings& settings() const { return m_settings; }
    void notifySettingsChanged() { Q_EMIT settingsChanged(); }

Q_SIGNALS:
    void settingsChanged();
    void scheduleChanged();

private:
    void add(Pending pending);
    void removeIf(const std::function<bool(const Pending&)>& predicate);
    void arm();
    void fireDue();
    void answer(const QString& key, const QString& action);
    void scheduleDeadlines(const QList<Document>& documents);
    void deliverMissed(const QList<Document>& documents);
    void restore();
    void persist();
    [[nodiscard]] std::optional<int> intSetting(const char* key) const;

    QSettings& m_settings;
    Clock& m_clock;
    Scheduler& m_scheduler;
    QPointer<Notifier> m_notifier;
    QList<Pending> m_pending;
    // The schedule of the last run, until the first rescheduling has
    // delivered what of it came due.
    QList<Pending> m_restored;
    // What was shown, so a snooze can show the same again.
    QHash<QString, Pending> m_shown;
    Scheduler::Handle m_timer = 0;
};

} // namespace kestrovalen
