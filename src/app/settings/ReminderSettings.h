#pragma once

#include <QLocale>
#include <QWidget>

class QCheckBox;
class QComboBox;

namespace kestrovalen {

class AppModel;
class ReminderScheduler;
class FormSection;

// The tab "Erinnerung": the four settings of the monthly payslip reminder.
// Each change is written at once and the reminders are rebuilt; every time
// the tab appears it loads the settings again.
class ReminderSettings : public QWidget {
    Q_OBJECT
public:
    ReminderSettings(AppModel* model, ReminderScheduler* reminders, QWidget* parent = nullptr);

    // The footer's example: day `day` of July 2026 and the month whose payslip
    // is then asked for.
    [[nodiscard]] static QString example(int day, int lag);
    // The section's footer: when and for which month the reminder comes, or,
    // switched off, that none comes (which is also why the pickers are dim).
    [[nodiscard]] static QString footer(bool enabled, int day, int lag);

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct State {
        bool enabled = true;
        int day = 28;
        int hour = 18;
        int lag = 0;
    };
    // Takes a new state; each field that changed writes its setting, in the
    // order lag, enabled, day, hour, and reschedules.
    void change(State next);
    void display(const State& state);
    void apply();

    AppModel* m_model;
    ReminderScheduler* m_reminders;
    State m_state;
    FormSection* m_section;
    QCheckBox* m_enabled;
    QComboBox* m_lag;
    QComboBox* m_day;
    QComboBox* m_hour;
};

} // namespace kestrovalen
