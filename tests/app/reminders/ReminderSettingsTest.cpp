/*
 * Operates the reminder tab through its widgets and checks what reaches the settings, the
 * scheduler and the footer text. A choice in a picker or the checkbox is stored under a reminder
 * key and followed by a reschedule, which reads the same settings object. In the other direction,
 * showing the tab loads the stored values into the widgets, so a test that prepares settings has
 * to do so before opening or showing it.
 */
#include "app/settings/ReminderSettings.h"

#include "app/model/AppModel.h"
#include "app/model/ReminderScheduler.h"

#include "ModelTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QScopeGuard>
#include <QTest>

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// The rig comes first because the model and the scheduler are built from it. The tab comes last,
// so it is destroyed before the two objects it points to.
class ReminderTab : public ::testing::Test {
protected:
    ReminderTab()
    {
        // Early on 2 March 2026, so that both the 10th and the 28th of that month are still ahead.
        rig.clock.set(QDateTime(QDate(2026, 3, 2), QTime(9, 0), QTimeZone("Europe/Berlin")));
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    // The default locale belongs to the whole process, so it must not leak into later tests.
    ~ReminderTab() override { QLocale::setDefault(QLocale::c()); }

    // Opens the tab the way the settings window shows it.
    ReminderSettings& open()
    {
        // A second call replaces the tab, and pointers to the old one's widgets become invalid.
        tab = std::make_unique<ReminderSettings>(&model, &reminders);
        tab->show();
        return *tab;
    }
    // Null when no widget of this type has the name, and callers use the result unchecked.
    template<typename T> T* child(const char* name) { return tab->findChild<T*>(QLatin1String(name)); }
    // Qt emits activated only for a user's choice, not for setCurrentIndex, so it is sent by hand.
    // A failed assertion leaves just this helper; the calling test goes on.
    void pick(const char* name, const QString& option)
    {
        auto* box = child<QComboBox>(name);
        const int index = box->findText(option);
        ASSERT_GE(index, 0) << option.toStdString();
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
    }
    QString footer() { return child<QLabel>("sectionFooter")->text(); }
    // A missing key gives an invalid value, which reads as 0 or false.
    QVariant stored(const char* key) { return rig.settings.value(QLatin1String(key)); }
    // The snooze shares the prefix of the monthly ids and has to be left out.
    int monthly() const
    {
        int count = 0;
        for (const ReminderScheduler::Pending& pending : reminders.pending())
            count += pending.id.startsWith(QLatin1String("payslip.")) && pending.id != QLatin1String("payslip.snooze");
        return count;
    }

    test::ModelRig rig;
    AppModel model {rig.services()};
    // Without a notifier nothing is shown, but the pending list is still kept.
    ReminderScheduler reminders {rig.settings, rig.clock, rig.scheduler, nullptr};
    std::unique_ptr<ReminderSettings> tab;
};

} // namespace

TEST(ReminderTabExample, NamesTheSampleMonthAndTheMonthAskedForInGerman)
{
    // German month names in the German sentence, whatever the process locale.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Restores the locale at the end of the scope, however the test leaves it.
    const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    // The sample is always in July, and the lag counts back from there: 0 is July, 1 June, 2 May.
    EXPECT_EQ(ReminderSettings::example(28, 0), u"Am 28. Juli erinnert Kestrovalen an die Abrechnung für Juli.");
    EXPECT_EQ(ReminderSettings::example(28, 1), u"Am 28. Juli erinnert Kestrovalen an die Abrechnung für Juni.");
    EXPECT_EQ(ReminderSettings::example(3, 2), u"Am 3. Juli erinnert Kestrovalen an die Abrechnung für Mai.");
}

TEST_F(ReminderTab, FirstOpeningShowsTheDefaultsAndWritesNothing)
{
    open();
    EXPECT_TRUE(child<QCheckBox>("reminderEnabled")->isChecked());
    EXPECT_EQ(child<QComboBox>("reminderLag")->currentText(), u"im selben Monat");
    EXPECT_EQ(child<QComboBox>("reminderDay")->currentText(), u"28.");
    EXPECT_EQ(child<QComboBox>("reminderHour")->currentText(), u"18:00 Uhr");
    EXPECT_EQ(footer(), u"Kestrovalen erinnert nur, wenn die Abrechnung noch fehlt. Am 28. Juli "
                                               u"erinnert Kestrovalen an die Abrechnung für Juli.");
    // Opening with nothing stored must leave the settings empty, so the defaults stay defaults.
    EXPECT_TRUE(rig.settings.allKeys().isEmpty());
    // The days stop at 28, the last one that every month has.
    EXPECT_EQ(child<QComboBox>("reminderDay")->count(), 28);
    EXPECT_EQ(child<QComboBox>("reminderHour")->itemText(0), u"6:00 Uhr");
    // Hours run from 6 to 22, so the index is the hour less 6.
    EXPECT_EQ(child<QComboBox>("reminderHour")->itemText(16), u"22:00 Uhr");
}

TEST_F(ReminderTab, EveryChangeIsStoredAndReschedulesAtOnce)
{
    open();
    // Opening the tab does not schedule anything; the first change does.
    ASSERT_EQ(monthly(), 0);

    // A new day pins the shown lag, so the day-dependent default no longer applies.
    pick("reminderDay", QStringLiteral("10."));
    EXPECT_EQ(stored("reminder.day").toInt(), 10);
    EXPECT_EQ(stored("reminder.lag").toInt(), 0);
    // Without a stored lag day 10 would give 1, so a 0 here shows that the lag was really stored.
    EXPECT_EQ(reminders.lag(), 0);
    ASSERT_GT(monthly(), 0);
    const QDateTime first = reminders.pending().first().fire;
    EXPECT_EQ(first, QDateTime(QDate(2026, 3, 10), QTime(18, 0), QTimeZone("Europe/Berlin")));

    pick("reminderHour", QStringLiteral("7:00 Uhr"));
    EXPECT_EQ(stored("reminder.hour").toInt(), 7);
    EXPECT_EQ(reminders.pending().first().fire, QDateTime(QDate(2026, 3, 10), QTime(7, 0), QTimeZone("Europe/Berlin")));

    pick("reminderLag", QStringLiteral("zwei Monate später"));
    EXPECT_EQ(stored("reminder.lag").toInt(), 2);
    // July less two months is May, and the sample day follows the chosen day 10.
    EXPECT_TRUE(footer().endsWith(u"Am 10. Juli erinnert Kestrovalen an die Abrechnung für Mai."));

    // Off: stored, the monthly reminders are gone, the pickers keep their values.
    QTest::mouseClick(child<QCheckBox>("reminderEnabled"), Qt::LeftButton);
    EXPECT_EQ(stored("reminder.enabled").toBool(), false);
    EXPECT_EQ(monthly(), 0);
    for (const char* name : {"reminderLag", "reminderDay", "reminderHour"})
        EXPECT_FALSE(child<QComboBox>(name)->isEnabled()) << name;
    EXPECT_EQ(child<QComboBox>("reminderDay")->currentText(), u"10.");
    // Nor does the footer promise a reminder any more.
    EXPECT_EQ(footer(), u"Die Erinnerung ist aus: Kestrovalen erinnert nicht an die Abrechnung.");

    // On again: the months come back.
    QTest::mouseClick(child<QCheckBox>("reminderEnabled"), Qt::LeftButton);
    // Switching back on needs no new choice: day, hour and lag are still stored.
    EXPECT_EQ(stored("reminder.enabled").toBool(), true);
    EXPECT_GT(monthly(), 0);
    EXPECT_TRUE(child<QComboBox>("reminderDay")->isEnabled());
    EXPECT_TRUE(footer().endsWith(u"Am 10. Juli erinnert Kestrovalen an die Abrechnung für Mai."));
}

TEST_F(ReminderTab, EachAppearanceLoadsTheStoredSettings)
{
    rig.settings.setValue(QStringLiteral("reminder.enabled"), false);
    rig.settings.setValue(QStringLiteral("reminder.day"), 10);
    // One hour below the picker's first option, 6:00.
    rig.settings.setValue(QStringLiteral("reminder.hour"), 5);
    open();
    EXPECT_FALSE(child<QCheckBox>("reminderEnabled")->isChecked());
    EXPECT_EQ(child<QComboBox>("reminderDay")->currentText(), u"10.");
    // An hour outside the picker shows no option and keeps its value.
    EXPECT_EQ(child<QComboBox>("reminderHour")->currentIndex(), -1);
    EXPECT_EQ(stored("reminder.hour").toInt(), 5);
    // The lag loaded from the scheduler's default for day 10 is written back.
    EXPECT_EQ(child<QComboBox>("reminderLag")->currentText(), u"im Folgemonat");
    // So the mere opening stores a value here, unlike with empty settings.
    EXPECT_EQ(stored("reminder.lag").toInt(), 1);

    // Changed behind the tab's back: the next appearance shows it.
    tab->hide();
    rig.settings.setValue(QStringLiteral("reminder.day"), 20);
    // The same tab object is shown again, so the loading has to happen on showing, not in the
    // constructor.
    tab->show();
    EXPECT_EQ(child<QComboBox>("reminderDay")->currentText(), u"20.");
}
