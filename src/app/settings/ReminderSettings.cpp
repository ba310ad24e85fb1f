/*
 * Shows the form for the monthly payslip reminder and keeps it in step with the stored settings
 * and the scheduled reminders. A click or pick copies m_state, alters one field and hands the copy
 * to change(), which redraws the form, stores the fields that differ and has the scheduler
 * rebuild. Showing the tab takes the same route with the values the scheduler reports.
 */
#include "app/settings/ReminderSettings.h"

#include "app/look/Accessibility.h"
#include "app/look/FormSection.h"
#include "app/model/AppModel.h"
#include "app/model/Formatters.h"
#include "app/model/ReminderScheduler.h"

#include "kit/core/Calendar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSettings>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrovalen {

namespace {

// Each option's number is kept as item data, which select() looks up and the activated handler
// reads back, so a label can change without touching what is stored.
QComboBox* picker(const QList<std::pair<QString, int>>& options, QWidget* parent)
{
    auto* box = new QComboBox(parent);
    Accessibility::adopt(box);
    for (const auto& [label, value] : options)
        box->addItem(label, value);
    box->setMinimumWidth(190);
    return box;
}

// A stored value outside the options shows no selection.
void select(QComboBox* box, int value)
{
    const QSignalBlocker quiet(box);
    box->setCurrentIndex(box->findData(value));
}

} // namespace

ReminderSettings::ReminderSettings(AppModel* model, ReminderScheduler* reminders, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_reminders(reminders)
    , m_section(new FormSection)
{
    setObjectName(QStringLiteral("remindersTab"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* form = new SettingsForm(this);
    form->add(m_section);
    column->addWidget(form);

    m_enabled = new QCheckBox(QStringLiteral("Monatlich an die Lohnabrechnung erinnern"), this);
    m_enabled->setObjectName(QStringLiteral("reminderEnabled"));
    m_section->addRow(m_enabled);

    m_lag = picker({{QStringLiteral("im selben Monat"), 0}, {QStringLiteral("im Folgemonat"), 1},
                    {QStringLiteral("zwei Monate später"), 2}},
                   this);
    m_lag->setObjectName(QStringLiteral("reminderLag"));
    m_section->addLabelledRow(QStringLiteral("Die Abrechnung kommt"), m_lag);

    // Stops at 28, the last day that every month has, February included; change() clamps to the
    // same range.
    QList<std::pair<QString, int>> days;
    for (int day = 1; day <= 28; ++day)
        days.append({QStringLiteral("%1.").arg(day), day});
    m_day = picker(days, this);
    m_day->setObjectName(QStringLiteral("reminderDay"));
    m_section->addLabelledRow(QStringLiteral("Erinnern am"), m_day);

    QList<std::pair<QString, int>> hours;
    for (int hour = 6; hour <= 22; ++hour)
        hours.append({QStringLiteral("%1:00 Uhr").arg(hour), hour});
    m_hour = picker(hours, this);
    m_hour->setObjectName(QStringLiteral("reminderHour"));
    m_section->addLabelledRow(QStringLiteral("Um"), m_hour);

    // Drawn before the signals are connected, with the defaults of State; the stored values first
    // arrive in showEvent().
    display(m_state);

    connect(m_enabled, &QCheckBox::toggled, this, [this](bool on) {
        State next = m_state;
        next.enabled = on;
        change(next);
    });
    // Wires one picker to one field of State through a member pointer. The handler copies box and
    // field, because these parameters are gone once the call returns.
    auto picked = [this](QComboBox* box, int State::*field) {
        connect(box, &QComboBox::activated, this, [this, box, field](int index) {
            State next = m_state;
            next.*field = box->itemData(index).toInt();
            change(next);
        });
    };
    picked(m_lag, &State::lag);
    picked(m_day, &State::day);
    picked(m_hour, &State::hour);
}

QString ReminderSettings::example(int day, int lag)
{
    const QDateTime date = Calendar::date(2026, 7, day).value_or(*Calendar::date(2026, 7, 1));
    const QDateTime target = ReminderScheduler::targetMonth(date, lag);
    // Both dates are read in the calendar's own time zone: elsewhere the same instant can fall on
    // a neighbouring day, and at a month's edge that would name the wrong month.
    const QDate shown = date.toTimeZone(Calendar::timeZone()).date();
    const QDate asked = target.toTimeZone(Calendar::timeZone()).date();
    return QStringLiteral("Am %1. %2 erinnert Kestrovalen an die Abrechnung für %3.")
        .arg(day)
        .arg(Formatters::monthName(shown.month()), Formatters::monthName(asked.month()));
}

QString ReminderSettings::footer(bool enabled, int day, int lag)
{
    if (!enabled)
        return QStringLiteral("Die Erinnerung ist aus: Kestrovalen erinnert nicht an die Abrechnung.");
    return QStringLiteral("Kestrovalen erinnert nur, wenn die Abrechnung noch fehlt. ") + example(day, lag);
}

void ReminderSettings::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Loaded at every appearance; values that differ from what the tab shows
    // are written back, so the stored lag no longer follows the day.
    change({m_reminders->isEnabled(), m_reminders->day(), m_reminders->hour(), m_reminders->lag()});
}

// If the tab shows day 28 and lag 0 and then day 5 and lag 1 come in, lag 1 is stored and the
// reminders rebuilt, then day 5 and lag 1 are stored and they are rebuilt again, with one
// notification at the end. An equal state writes nothing.
void ReminderSettings::change(State next)
{
    const State before = m_state;
    m_state = next;
    display(m_state);
    QSettings& settings = m_reminders->settings();
    bool wrote = false;
    if (next.lag != before.lag) {
        settings.setValue(QStringLiteral("reminder.lag"), std::clamp(next.lag, 0, 2));
        wrote = true;
        apply();
    }
    if (next.enabled != before.enabled) {
        settings.setValue(QStringLiteral("reminder.enabled"), next.enabled);
        wrote = true;
        apply();
    }
    if (next.day != before.day) {
        settings.setValue(QStringLiteral("reminder.day"), std::clamp(next.day, 1, 28));
        // The lag goes along even when it did not change, so storing a day never leaves the lag
        // unset.
        settings.setValue(QStringLiteral("reminder.lag"), std::clamp(next.lag, 0, 2));
        wrote = true;
        apply();
    }
    if (next.hour != before.hour) {
        // Wider than the picker's 6 to 22: an hour of 3 is stored as 3, and the picker shows no
        // selection.
        settings.setValue(QStringLiteral("reminder.hour"), std::clamp(next.hour, 0, 23));
        wrote = true;
        apply();
    }
    if (wrote)
        m_reminders->notifySettingsChanged();
}

void ReminderSettings::display(const State& state)
{
    {
        // Without the blocker setChecked() would emit toggled and start change() anew while one is
        // still running.
        const QSignalBlocker quiet(m_enabled);
        m_enabled->setChecked(state.enabled);
    }
    select(m_lag, state.lag);
    select(m_day, state.day);
    select(m_hour, state.hour);
    for (QComboBox* box : {m_lag, m_day, m_hour})
        box->setEnabled(state.enabled);
    m_section->setFooter(footer(state.enabled, state.day, state.lag));
}

void ReminderSettings::apply()
{
    // Desktop notifications need no permission here; the reminders are
    // simply rebuilt from the archive.
    m_reminders->reschedule(m_model->documents());
}

} // namespace kestrovalen
