/*
 * Runs the reminder schedule through months of virtual time and checks what is pending, what is
 * shown and what an answer does. A test writes reminder settings, hands the known documents to
 * reschedule, then moves the clock and scheduler forward together with advanceTo. Timers that come
 * due end up in the recording notifier, and answers played there travel back as a signal that sets
 * a snooze or calls onScan. Changed settings and documents count from the next reschedule, so the
 * order of these calls matters. Times are in Berlin, where the change to summer time on 30 March
 * 2025 falls inside several tests.
 */
#include "app/model/ReminderScheduler.h"

#include "VirtualTime.h"

#include "kit/core/Calendar.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kestrovalen;
using namespace std::chrono_literals;

namespace {

// With the default hour and minute, berlin(2025, 2, 1) is the start of February, the form in which
// the scheduler names a month.
QDateTime berlin(int year, int month, int day, int hour = 0, int minute = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone("Europe/Berlin"));
}

// Records what the scheduler shows; answers are played by the test.
class RecordingNotifier final : public Notifier {
public:
    // The key is the pending reminder's id, and an answer has to quote it.
    struct Shown {
        QString key;
        Notification notification;
    };
    // Appends even when the key was shown before, so a reminder that comes twice shows up in the
    // size.
    void show(const QString& key, const Notification& notification) override { shown.append({key, notification}); }
    void withdraw(const QString& key) override { withdrawn.append(key); }
    // The tests look at the result right after this call without running an event loop, so the
    // scheduler has to handle the signal directly, not queued.
    void answer(const QString& key, const QString& action) { Q_EMIT actionInvoked(key, action); }

    QList<Shown> shown;
    QStringList withdrawn;
};

// Without a month the payslip is undated and must not count for any month. Each call makes a new
// id, so two calls are two documents.
Document payslip(std::optional<QDateTime> month)
{
    Document document;
    document.id = QUuid::createUuid();
    document.kind = DocumentKind::payslip;
    document.title = QStringLiteral("Lohnabrechnung");
    document.date = month;
    return document;
}

// The deadline is read from the "expires" field; the document's own date stays unset.
Document identityCard(const QDateTime& expires)
{
    Document document;
    document.id = QUuid::createUuid();
    document.kind = DocumentKind::identity;
    document.title = QStringLiteral("Personalausweis");
    document.fields.insert(Document::formKey, Field {FieldValue::text(QStringLiteral("ausweis"))});
    document.fields.insert(QStringLiteral("expires"), Field {FieldValue::date(expires)});
    return document;
}

// A fresh settings file per test, so nothing stored by one test reaches the next.
class Reminders : public ::testing::Test {
protected:
    // The clock starts on 10 March 2025 at 10:00, ahead of the default reminder on the 28th, so
    // the March reminder is still to come.
    Reminders()
        : settings(folder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat)
        , clock(berlin(2025, 3, 10, 10))
        , scheduler(&clock)
        , reminders(settings, clock, scheduler, &notifier)
    {
    }

    // Comparing the whole list with a single id also proves that nothing else is pending.
    QStringList pendingIds() const
    {
        QStringList ids;
        for (const auto& pending : reminders.pending())
            ids.append(pending.id);
        return ids;
    }
    // Returns a copy, which stays valid when a later reschedule rebuilds the list.
    std::optional<ReminderScheduler::Pending> pending(const QString& id) const
    {
        for (const auto& pending : reminders.pending()) {
            if (pending.id == id)
                return pending;
        }
        return std::nullopt;
    }
    // Moves virtual time to `to`, running every timer due on the way.
    void advanceTo(const QDateTime& to) { scheduler.advance(std::chrono::milliseconds(clock.now().msecsTo(to))); }

    // The order of these members matters: the settings file lies in the folder, the scheduler
    // points to the clock, and the reminders use everything above them. Destruction runs
    // backwards, so the reminders go before the notifier they point to.
    QTemporaryDir folder;
    QSettings settings;
    test::ManualClock clock;
    test::VirtualScheduler scheduler;
    RecordingNotifier notifier;
    ReminderScheduler reminders;
};

} // namespace

// The expected month is that of the latest reminder day reached, less the lag.
TEST_F(Reminders, DueMonthFollowsDayAndLag)
{
    struct Row {
        std::optional<int> day;
        std::optional<int> lag;
        QDateTime now;
        QDateTime expected;
    };
    // Without settings the day is the 28th and the lag 0. On 10 March the last reminder day was 28
    // February, hence February; on 28 March the day counts from midnight, not from the reminder
    // hour. Day 10 brings a default lag of 1: 12 March gives March less one, and 9 March still
    // belongs to 10 February, so January. Day 14 with lag 2 goes from January back over the year's
    // end to November.
    const Row rows[] = {
        {std::nullopt, std::nullopt, berlin(2025, 3, 10, 12), berlin(2025, 2, 1)},
        {std::nullopt, std::nullopt, berlin(2025, 3, 28, 0, 1), berlin(2025, 3, 1)},
        {10, std::nullopt, berlin(2025, 3, 12, 9), berlin(2025, 2, 1)},
        {10, std::nullopt, berlin(2025, 3, 9, 9), berlin(2025, 1, 1)},
        {14, 2, berlin(2025, 1, 20, 9), berlin(2024, 11, 1)},
    };
    for (const Row& row : rows) {
        // Otherwise a row without a day or lag would inherit those of the row before.
        settings.clear();
        if (row.day)
            settings.setValue(QStringLiteral("reminder.day"), *row.day);
        if (row.lag)
            settings.setValue(QStringLiteral("reminder.lag"), *row.lag);
        EXPECT_EQ(reminders.expectedMonth(row.now), row.expected) << row.now.toString().toStdString();
    }
    // The stored lag only when there is one; else it follows the day.
    settings.clear();
    EXPECT_EQ(reminders.lag(), 0);
    settings.setValue(QStringLiteral("reminder.day"), 14);
    EXPECT_EQ(reminders.lag(), 1);
    // Text that is no number counts as no stored lag, so the default for day 14 applies again.
    settings.setValue(QStringLiteral("reminder.lag"), QStringLiteral("zwei"));
    EXPECT_EQ(reminders.lag(), 1);
    // Only the month counts: 31 March less one month is February, though February has no 31st, and
    // the result is the first at midnight.
    EXPECT_EQ(ReminderScheduler::targetMonth(berlin(2025, 3, 31, 23, 30), 1), berlin(2025, 2, 1));
    EXPECT_EQ(ReminderScheduler::targetMonth(berlin(2025, 1, 5), 2), berlin(2024, 11, 1));
}

TEST_F(Reminders, FiresOnTheConfiguredDayAndHourForTheDueMonth)
{
    reminders.reschedule({});
    // From 10 March 2025 on, the 28th of March 2025 up to the 28th of March 2026 lie ahead: 13
    // reminders, payslip.0 to payslip.12.
    EXPECT_EQ(reminders.pendingCount(), 13);
    ASSERT_TRUE(pending(QStringLiteral("payslip.0")));
    EXPECT_EQ(pending(QStringLiteral("payslip.0"))->fire, berlin(2025, 3, 28, 18));

    advanceTo(berlin(2025, 3, 28, 17, 59));
    EXPECT_TRUE(notifier.shown.isEmpty());
    advanceTo(berlin(2025, 3, 28, 18, 1));
    ASSERT_EQ(notifier.shown.size(), 1);
    EXPECT_EQ(notifier.shown[0].key, QStringLiteral("payslip.0"));
    EXPECT_EQ(notifier.shown[0].notification.title, QStringLiteral("Lohnabrechnung März 2025"));
    EXPECT_EQ(notifier.shown[0].notification.body,
              QStringLiteral("Zeit, die Abrechnung einzuscannen. Dauert zehn Sekunden."));
    QStringList actions;
    // Joined as id=title, so one comparison covers order, ids and labels.
    for (const auto& action : notifier.shown[0].notification.actions)
        actions << action.id + QLatin1Char('=') + action.title;
    EXPECT_EQ(actions, (QStringList {QStringLiteral("default=Öffnen"), QStringLiteral("scan=Jetzt scannen"),
                                     QStringLiteral("later=Morgen erinnern"),
                                     QStringLiteral("week=In einer Woche erinnern")}));
    // A reminder that has fired leaves the list, and no later month is added until the next
    // reschedule.
    EXPECT_EQ(reminders.pendingCount(), 12);

    // Day 5 without a stored lag asks on 5 April at 18:00 for March.
    settings.setValue(QStringLiteral("reminder.day"), 5);
    reminders.reschedule({});
    // Cleared after the reschedule, so that only what the coming timers show is counted.
    notifier.shown.clear();
    advanceTo(berlin(2025, 4, 5, 18));
    ASSERT_EQ(notifier.shown.size(), 1);
    EXPECT_EQ(notifier.shown[0].notification.title, QStringLiteral("Lohnabrechnung März 2025"));
}

TEST_F(Reminders, TheReminderTimeOfTodayCountsOnlyBeforeItHasPassed)
{
    // Half an hour after the reminder time. The clock is set directly, as if the program had been
    // started at that moment.
    clock.set(berlin(2025, 3, 28, 18, 30));
    reminders.reschedule({});
    EXPECT_FALSE(pending(QStringLiteral("payslip.0")));
    // The number in the id is the distance from the present month, not the place in the list, so
    // April stays payslip.1 although payslip.0 is missing.
    EXPECT_EQ(pending(QStringLiteral("payslip.1"))->fire, berlin(2025, 4, 28, 18));
    EXPECT_EQ(pending(QStringLiteral("payslip.12"))->fire, berlin(2026, 3, 28, 18));

    clock.set(berlin(2025, 3, 28, 17, 59));
    // The same hour that applies without the setting; here it is stored explicitly.
    settings.setValue(QStringLiteral("reminder.hour"), 18);
    reminders.reschedule({});
    EXPECT_EQ(pending(QStringLiteral("payslip.0"))->fire, berlin(2025, 3, 28, 18));
}

TEST_F(Reminders, APayslipInTheArchiveSuppressesItsMonthOnly)
{
    const Document march = payslip(berlin(2025, 3, 1, 12));
    Document invoice = payslip(berlin(2025, 4, 3, 12));
    invoice.kind = DocumentKind::invoice;
    // Of these three only the March payslip counts. The April document is an invoice and the last
    // one has no date, so April stays pending and 13 reminders become 12.
    reminders.reschedule({march, invoice, payslip(std::nullopt)});
    EXPECT_FALSE(pending(QStringLiteral("payslip.0")));
    ASSERT_TRUE(pending(QStringLiteral("payslip.1")));
    EXPECT_EQ(pending(QStringLiteral("payslip.1"))->content.title, QStringLiteral("Lohnabrechnung April 2025"));
    EXPECT_EQ(reminders.pendingCount(), 12);

    // Saved later: the next reschedule drops that month's reminder.
    reminders.reschedule({march, payslip(berlin(2025, 4, 1, 12))});
    EXPECT_FALSE(pending(QStringLiteral("payslip.1")));
    EXPECT_EQ(reminders.pendingCount(), 11);
}

TEST_F(Reminders, SnoozesByADayOrAWeekWithTheSameContent)
{
    int scans = 0;
    reminders.onScan = [&] { ++scans; };
    reminders.reschedule({});
    advanceTo(berlin(2025, 3, 28, 18));
    ASSERT_EQ(notifier.shown.size(), 1);
    const auto content = notifier.shown[0].notification;

    notifier.answer(QStringLiteral("payslip.0"), QStringLiteral("later"));
    // Moves only the clock to 20:00, so that the second answer has a different starting time from
    // the first.
    clock.advance(2h);
    notifier.answer(QStringLiteral("payslip.0"), QStringLiteral("later"));
    ASSERT_TRUE(pending(QStringLiteral("payslip.snooze")));
    // The second "later" replaces the first snooze: 24 hours from 20:00 on 28 March, not from
    // 18:00.
    EXPECT_EQ(pendingIds().count(QStringLiteral("payslip.snooze")), 1);
    EXPECT_EQ(pending(QStringLiteral("payslip.snooze"))->fire, berlin(2025, 3, 29, 20));
    EXPECT_EQ(pending(QStringLiteral("payslip.snooze"))->content, content);
    EXPECT_EQ(scans, 0);

    // A reschedule keeps the snooze, also with the monthly reminder off.
    settings.setValue(QStringLiteral("reminder.enabled"), false);
    reminders.reschedule({});
    // Turning the setting off removes the monthly reminders, while a snooze the user asked for
    // stays.
    EXPECT_EQ(pendingIds(), QStringList {QStringLiteral("payslip.snooze")});

    notifier.shown.clear();
    advanceTo(berlin(2025, 3, 29, 20));
    ASSERT_EQ(notifier.shown.size(), 1);
    EXPECT_EQ(notifier.shown[0].key, QStringLiteral("payslip.snooze"));
    EXPECT_EQ(notifier.shown[0].notification, content);

    // Answered on 29 March at 20:00. Clocks go forward on 30 March, so 168 hours later it is 21:00
    // on 5 April, not 20:00.
    notifier.answer(QStringLiteral("payslip.snooze"), QStringLiteral("week"));
    // Seven times 24 hours, across the change to summer time.
    EXPECT_EQ(pending(QStringLiteral("payslip.snooze"))->fire, berlin(2025, 4, 5, 21));
    // The key was shown before, so it can be answered again, even after "week" has set a new
    // snooze.
    notifier.answer(QStringLiteral("payslip.snooze"), QStringLiteral("scan"));
    EXPECT_EQ(scans, 1);
    // An answer for something never shown is no answer.
    notifier.answer(QStringLiteral("payslip.7"), QStringLiteral("scan"));
    EXPECT_EQ(scans, 1);
}

TEST_F(Reminders, DeadlinesRemindAtTheirLeadDaysWhateverTheMonthlySetting)
{
    int scans = 0;
    reminders.onScan = [&] { ++scans; };
    settings.setValue(QStringLiteral("reminder.enabled"), false);
    // The configured hour applies to deadlines as well, even with the monthly reminder off.
    settings.setValue(QStringLiteral("reminder.hour"), 9);
    // Expires 20 August: the reminder is 90 days earlier, on 22 May at 9:00.
    const Document card = identityCard(berlin(2025, 8, 20, 12));
    // Expires in 60 days: its reminder time has passed already.
    const Document soon = identityCard(berlin(2025, 5, 9, 12));
    // For the second card, 90 days before 9 May is 8 February, which lies before the clock's 10
    // March, so it gets no reminder.
    reminders.reschedule({card, soon});
    // The id joins the document's id, upper case and without braces, with the name of the field
    // that holds the deadline.
    const QString id = QStringLiteral("deadline.") + card.id.toString(QUuid::WithoutBraces).toUpper()
        + QStringLiteral("-expires");
    EXPECT_EQ(pendingIds(), QStringList {id});
    EXPECT_EQ(pending(id)->fire, berlin(2025, 5, 22, 9));
    // The title is not the document's own, which is "Personalausweis".
    EXPECT_EQ(pending(id)->content.title, QStringLiteral("Ausweis läuft ab"));
    EXPECT_EQ(pending(id)->content.body, QStringLiteral("Am 20. August 2025."));

    advanceTo(berlin(2025, 5, 22, 9));
    ASSERT_EQ(notifier.shown.size(), 1);
    EXPECT_EQ(notifier.shown[0].key, id);
    // A click on a deadline reminder opens the scanner too.
    notifier.answer(id, QStringLiteral("default"));
    EXPECT_EQ(scans, 1);

    // A deadline that is gone loses its reminder.
    clock.set(berlin(2025, 3, 10, 10));
    // With the clock back before 22 May the reminder is due again, although it was shown once
    // already.
    reminders.reschedule({card});
    EXPECT_EQ(pendingIds(), QStringList {id});
    reminders.reschedule({});
    EXPECT_TRUE(pendingIds().isEmpty());
}

TEST_F(Reminders, TheScheduleOutlivesTheProgramAndWhatCameDueMeanwhileComesOnce)
{
    const Document card = identityCard(berlin(2025, 8, 20, 12));
    reminders.reschedule({card});
    advanceTo(berlin(2025, 3, 28, 18));
    ASSERT_EQ(notifier.shown.size(), 1);
    // Answered at 18:00 on 28 March, so the snooze is due at 18:00 on the 29th.
    notifier.answer(QStringLiteral("payslip.0"), QStringLiteral("later"));
    // Times, months and document ids; no title in the clear.
    const QString stored = settings.value(QStringLiteral("reminder.schedule")).toStringList().join(u'\n');
    EXPECT_TRUE(stored.contains(card.id.toString(QUuid::WithoutBraces).toUpper())) << stored.toStdString();
    EXPECT_TRUE(stored.contains(QStringLiteral("payslip.snooze"))) << stored.toStdString();
    EXPECT_FALSE(stored.contains(QStringLiteral("Lohnabrechnung")));
    EXPECT_FALSE(stored.contains(QStringLiteral("Ausweis")));

    // Started again that evening: the snooze comes at its time without anything else.
    clock.set(berlin(2025, 3, 28, 20));
    // A second scheduler on the same clock: the fixture's own timers stay still, and what appears
    // comes from the restarted reminders alone.
    test::VirtualScheduler evening(&clock);
    RecordingNotifier eveningNotifier;
    {
        // No reschedule follows, so the snooze has to come from the stored schedule. The block
        // ends this run before the next one starts.
        ReminderScheduler restarted(settings, clock, evening, &eveningNotifier);
        evening.advance(std::chrono::milliseconds(clock.now().msecsTo(berlin(2025, 3, 29, 18))));
        ASSERT_EQ(eveningNotifier.shown.size(), 1);
        EXPECT_EQ(eveningNotifier.shown[0].key, QStringLiteral("payslip.snooze"));
        // The stored text holds no title, as checked above, so this one is put together anew.
        EXPECT_EQ(eveningNotifier.shown[0].notification.title, QStringLiteral("Lohnabrechnung März 2025"));
    }

    // Closed until June: April's payslip came meanwhile, May's did not, the
    // card's reminder (22 May) passed. Each missed one comes once, with the
    // documents known.
    clock.set(berlin(2025, 6, 2, 10));
    test::VirtualScheduler june(&clock);
    RecordingNotifier juneNotifier;
    ReminderScheduler restarted(settings, clock, june, &juneNotifier);
    // Missed reminders wait for the first reschedule, because only the documents tell which
    // payslips are still missing.
    EXPECT_TRUE(juneNotifier.shown.isEmpty());
    restarted.reschedule({card, payslip(berlin(2025, 4, 1, 12))});
    QStringList titles;
    for (const auto& shown : juneNotifier.shown)
        titles << shown.key + QLatin1Char('=') + shown.notification.title;
    // The order in which missed reminders come is left open.
    titles.sort();
    // The number dates from the schedule made in March: March is 0, April 1, May 2. April is left
    // out because its payslip is now in the archive.
    EXPECT_EQ(titles, (QStringList {QStringLiteral("deadline.") + card.id.toString(QUuid::WithoutBraces).toUpper()
                                        + QStringLiteral("-expires=Ausweis läuft ab"),
                                    QStringLiteral("payslip.2=Lohnabrechnung Mai 2025")}));
    for (const auto& shown : juneNotifier.shown)
        EXPECT_EQ(shown.notification.sound, QStringLiteral("message-new-instant"));
    // The same documents again must not bring the missed reminders a second time.
    restarted.reschedule({card, payslip(berlin(2025, 4, 1, 12))});
    EXPECT_EQ(juneNotifier.shown.size(), 2);
    // Its snooze is answered like one shown while running.
    juneNotifier.answer(QStringLiteral("payslip.2"), QStringLiteral("week"));
    // The snooze falls on 9 June, ahead of the next monthly reminder on 28 June, so it is expected
    // first.
    EXPECT_EQ(restarted.pending().constFirst().id, QStringLiteral("payslip.snooze"));
    EXPECT_EQ(restarted.pending().constFirst().content.title, QStringLiteral("Lohnabrechnung Mai 2025"));

    // Signed out: nothing is kept.
    restarted.cancelAll();
    // The key itself is gone, so a later start finds neither the months nor the snooze set just
    // before.
    EXPECT_FALSE(settings.contains(QStringLiteral("reminder.schedule")));
}
