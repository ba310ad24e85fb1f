#pragma once

#include "app/model/ModelTypes.h"
#include "kit/network/CompanyInvitation.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <optional>

namespace kestrovalen {

class AppModel;

// An employer's invitation from a join link: loads who invites whom, and
// joins the employer's payslip inbox with the account's inbox key. The
// state of the invitation sheet, without widgets.
class EmployerJoin : public QObject {
    Q_OBJECT
public:
    EmployerJoin(AppModel* model, model::JoinCode code, QObject* parent = nullptr);

    const model::JoinCode& code() const { return m_code; }
    const std::optional<CompanyInvitation>& invitation() const { return m_invitation; }
    const std::optional<QString>& error() const { return m_error; }
    bool working() const { return m_working; }
    bool joined() const { return m_joined; }

    // True unless the link's server is exactly the account's (up to "/" at
    // either end); also without an open account.
    bool otherServer() const;
    // The host of the link's server as written in it; empty without one.
    QString host() const;

    // Shows a state without any server call (screenshots); load() then does
    // nothing.
    void present(std::optional<CompanyInvitation> invitation, std::optional<QString> error, bool joined);

    // Loads the invitation; without an open account nothing happens.
    void load();
    // Joins; a sync follows a success so waiting payslips are filed at once.
    QFuture<void> accept();

Q_SIGNALS:
    void changed();

private:
    AppModel* m_model;
    model::JoinCode m_code;
    std::optional<CompanyInvitation> m_invitation;
    std::optional<QString> m_error;
    bool m_working = false;
    bool m_joined = false;
    bool m_presented = false;
};

} // namespace kestrovalen
