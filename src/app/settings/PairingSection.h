#pragma once

#include "kit/network/PairingRequest.h"

#include <QFuture>
#include <QWidget>

#include <optional>
#include <vector>

namespace kestrovalen {

class AppModel;
class FormSection;
class PairingApprovals;

namespace SheetParts {
class StatusLine;
}

// "Geräte koppeln": every device waiting for this account's key, asked for
// every 4 s while the section is shown, each with its check code and
// "Ablehnen"/"Freigeben"; approving asks for the owner first.
class PairingSection : public QWidget {
    Q_OBJECT
public:
    explicit PairingSection(AppModel* model, QWidget* parent = nullptr);
    ~PairingSection() override;

    const std::vector<PairingRequest>& waiting() const { return m_waiting; }
    const std::optional<QString>& busy() const { return m_busy; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QString>& paired() const { return m_paired; }

    QFuture<void> approve(const PairingRequest& request);
    QFuture<void> decline(const QString& id);
    QFuture<void> refresh();
    // Shows a state without asking the server (screenshots).
    void preview(std::vector<PairingRequest> waiting, std::optional<QString> paired, std::optional<QString> error);

    static constexpr std::chrono::milliseconds pollInterval {4000};

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void poll(quint64 generation);
    void rebuild();

    AppModel* m_model;
    PairingApprovals* m_approvals;
    FormSection* m_section;
    SheetParts::StatusLine* m_pairedLine;
    SheetParts::StatusLine* m_errorLine;
    std::vector<PairingRequest> m_waiting;
    std::optional<QString> m_busy;
    std::optional<QString> m_error;
    std::optional<QString> m_paired;
    quint64 m_generation = 0;
    quint64 m_timer = 0;
    bool m_previewed = false;
};

} // namespace kestrovalen
