#pragma once

#include "kit/network/PairingRequest.h"

#include <QDialog>
#include <QFuture>

namespace kestrovalen {

class AppModel;
class AsyncButton;
class PairingApprovals;

namespace SheetParts {
class StatusLine;
}

// "„<device>“ möchte gekoppelt werden": one waiting request over the main
// window, with its check code. "Freigeben" (Return) approves through the
// model once the owner authenticated; "Ablehnen" (Escape) deletes the
// request on the server and closes.
class PairingRequestSheet : public QDialog {
    Q_OBJECT
public:
    PairingRequestSheet(AppModel* model, PairingRequest request, QWidget* parent = nullptr);

    const PairingRequest& request() const { return m_request; }
    QString errorText() const;

public Q_SLOTS:
    void reject() override;

private:
    QFuture<void> approve();
    QFuture<void> decline();

    AppModel* m_model;
    PairingRequest m_request;
    PairingApprovals* m_approvals;
    SheetParts::StatusLine* m_error;
    AsyncButton* m_decline;
    AsyncButton* m_approve;
    bool m_declining = false;
};

} // namespace kestrovalen
