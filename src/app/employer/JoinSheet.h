#pragma once

#include "app/model/ModelTypes.h"

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kestrovalen {

class AppModel;
class AsyncButton;
class EmployerJoin;

namespace SheetParts {
class StatusLine;
}

// The sheet for an employer's join link: who invites whom and where the
// payslips will come from; "Annehmen" joins, "Nicht jetzt" closes without
// asking any server.
class JoinSheet : public QDialog {
    Q_OBJECT
public:
    JoinSheet(AppModel* model, model::JoinCode code, QWidget* parent = nullptr);

    EmployerJoin* join() const { return m_join; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void fitHeight();

    EmployerJoin* m_join;
    bool m_loaded = false;
    QWidget* m_invitationBlock;
    QLabel* m_headline;
    QLabel* m_explanation;
    QLabel* m_employee;
    QLabel* m_otherServer;
    SheetParts::StatusLine* m_joinedLine;
    QProgressBar* m_loading;
    SheetParts::StatusLine* m_error;
    QPushButton* m_later;
    AsyncButton* m_accept;
    QPushButton* m_done;
};

} // namespace kestrovalen
