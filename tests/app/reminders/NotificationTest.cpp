#include "app/platform/DBusNotifier.h"
#include "app/model/ReminderScheduler.h"

#include "NotificationServer.h"
#include "VirtualTime.h"

#include <QDBusConnection>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// Generous: only a broken bus makes a wait run out.
constexpr int busWait = 60'000;

} // namespace

// One test for the whole exchange: the server's name is one per bus.
TEST(Notifications, TravelOverTheBusAndOnlyTheServersAnswersCount)
{
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs the test environment's session bus";
    test::NotificationServer server;
    ASSERT_TRUE(server.isRegistered());

    QTemporaryDir folder;
    QSettings settings(folder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    test::ManualClock clock(QDateTime(QDate(2025, 3, 28), QTime(17, 0), QTimeZone("Europe/Berlin")));
    test::VirtualScheduler scheduler(&clock);
    DBusNotifier notifier;
    ReminderScheduler reminders(settings, clock, scheduler, &notifier);
    int scans = 0;
    reminders.onScan = [&] { ++scans; };
    QSignalSpy actions(&notifier, &Notifier::actionInvoked);

    reminders.reschedule({});
    scheduler.advance(std::chrono::hours(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.shown().size() == 1; }, busWait));
    const auto shown = server.shown().first();
    EXPECT_EQ(shown.appName, QStringLiteral("Kestrovalen"));
    EXPECT_EQ(shown.summary, QStringLiteral("Lohnabrechnung März 2025"));
    EXPECT_EQ(shown.body, QStringLiteral("Zeit, die Abrechnung einzuscannen. Dauert zehn Sekunden."));
    EXPECT_EQ(shown.actions,
              (QStringList {QStringLiteral("default"), QStringLiteral("Öffnen"), QStringLiteral("scan"),
                            QStringLiteral("Jetzt scannen"), QStringLiteral("later"), QStringLiteral("Morgen erinnern"),
                            QStringLiteral("week"), QStringLiteral("In einer Woche erinnern")}));
    EXPECT_EQ(shown.hints.value(QStringLiteral("sound-name")).toString(), QStringLiteral("message-new-instant"));
    EXPECT_EQ(shown.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("kestrovalen"));

    // Another program on the bus answers "scan", straight to us and to all;
    // then the server answers "later" for an id we never sent, then for ours.
    // The bus keeps that order, so once ours has arrived the others would have.
    test::NotificationServer::invokeAsStranger(QDBusConnection::sessionBus().baseService(), shown.id,
                                               QStringLiteral("scan"));
    server.invoke(shown.id + 100, QStringLiteral("scan"));
    server.invoke(shown.id, QStringLiteral("later"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return actions.size() >= 1; }, busWait));
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions[0][0].toString(), QStringLiteral("payslip.0"));
    EXPECT_EQ(actions[0][1].toString(), QStringLiteral("later"));
    EXPECT_EQ(scans, 0);
    bool snoozed = false;
    for (const auto& pending : reminders.pending())
        snoozed = snoozed || pending.id == QLatin1String("payslip.snooze");
    EXPECT_TRUE(snoozed);
    // The answered notification is taken away.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.closedByClient().contains(shown.id); }, busWait));

    // The snooze shows anew a day later, and its "scan" opens the scanner.
    scheduler.advance(std::chrono::hours(24));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.shown().size() == 2; }, busWait));
    const auto again = server.shown().last();
    EXPECT_EQ(again.summary, shown.summary);
    server.invoke(again.id, QStringLiteral("scan"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return scans == 1; }, busWait));
}
