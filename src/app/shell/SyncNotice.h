#pragma once

#include "app/model/ModelTypes.h"

#include <QWidget>

#include <optional>

class QLabel;

namespace kestrovalen {

class AppModel;
class AsyncButton;

// Below the toolbar, in words for the eye and the screen reader, why the
// sync stopped or failed, with what the user can do about it beside it: the
// account moved ("Auf dem neuen Server anmelden"), was deleted elsewhere or
// is gone from its server ("Als Archiv sichern …"), the server ended this
// computer's session ("Erneut anmelden"), or another failure ("Erneut
// versuchen"). Hidden while the sync goes through or waits for the network;
// a failure stays said while the next attempt runs.
class SyncNotice : public QWidget {
    Q_OBJECT
public:
    explicit SyncNotice(AppModel* model, QWidget* parent = nullptr);

    enum class Action { follow, backup, signIn, retry };
    struct Look {
        QString text;
        Action action = Action::retry;
        friend bool operator==(const Look&, const Look&) = default;
    };
    // What the notice says, for a departure and the sync's state, given what
    // it says now; nothing when it is hidden. Pure, for tests.
    [[nodiscard]] static std::optional<Look> look(const std::optional<model::Departure>& departure,
        const SyncState& state, const std::optional<Look>& shown);
    [[nodiscard]] static QString actionTitle(Action action);

    [[nodiscard]] AsyncButton* action() const { return m_action; }
    // Shows the departure as if a sync had found it (for pictures of the window).
    void preview(const model::Departure& departure);
    // Gives the keyboard to the action (the sync indicator's press while the
    // sync is stopped), and has the notice read again.
    void focusAction();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    QFuture<void> act();
    [[nodiscard]] const std::optional<model::Departure>& departure() const;

    AppModel* m_model;
    std::optional<model::Departure> m_previewDeparture;
    QLabel* m_text;
    AsyncButton* m_action;
    std::optional<Look> m_shown;
};

} // namespace kestrovalen
