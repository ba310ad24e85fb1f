#pragma once

#include <QFuture>
#include <QPushButton>

#include <functional>

class QTimer;

namespace kestrovalen {

// The button of every operation that takes time: a press starts the action
// once; until its future finishes the button shows a small spinner before
// its title, further presses do nothing, and it is disabled unless it has
// the focus, which it keeps. The action runs
// to its end even when the button goes away.
class AsyncButton : public QPushButton {
    Q_OBJECT
public:
    using Action = std::function<QFuture<void>()>;

    explicit AsyncButton(const QString& title, Action action = {}, QWidget* parent = nullptr);

    void setAction(Action action);
    [[nodiscard]] bool isRunning() const { return m_running; }

    static constexpr int spinnerSize = 14;

Q_SIGNALS:
    void runningChanged(bool running);

private:
    void run();
    void finish();
    void advanceSpinner();

    Action m_action;
    QTimer* m_spinner;
    int m_frame = 0;
    bool m_running = false;
    bool m_enabledBefore = true;
    // The button's own symbol, back in place of the spinner when done.
    QIcon m_iconBefore;
};

} // namespace kestrovalen
