#pragma once

#include "app/model/Updater.h"

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace kestrovalen {

class AsyncButton;
class FormSection;

// The tab "Updates": the installed and the offered version, a check or an
// installation on demand, a failed installation's message and the switch
// for automatic checks. It follows the updater and keeps no state.
class UpdateSettings : public QWidget {
    Q_OBJECT
public:
    explicit UpdateSettings(Updater* updater, QWidget* parent = nullptr);

    // "Stand": the check running, never checked, or the time of the last
    // check, "14:05".
    [[nodiscard]] static QString status(Updater::State state, const QDateTime& lastCheck);
    [[nodiscard]] static QString footer(const QString& host);

private:
    void refresh();

    Updater* m_updater;
    QLabel* m_installed;
    QWidget* m_highestRow;
    QLabel* m_highest;
    // "Stand" with the check's result, or "Neu" with the offered version.
    QLabel* m_stateTitle;
    QLabel* m_state;
    AsyncButton* m_check;
    AsyncButton* m_install;
    QPushButton* m_stop;
    QLabel* m_noUpdates;
    QLabel* m_failure;
    QCheckBox* m_automatic;
};

} // namespace kestrovalen
