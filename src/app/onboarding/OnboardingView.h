#pragma once

#include "app/onboarding/OnboardingFlow.h"

#include <QWidget>

#include <functional>
#include <memory>

class QKeyEvent;
class QPushButton;
class QStackedWidget;

namespace kestrovalen {

class AppModel;
class Dialogs;
class Scheduler;

// The first run: welcome, the server, a new account or an existing one, the
// new account's recovery key, the sign-in with a key. Ends when the model
// becomes ready.
class OnboardingView : public QWidget {
    Q_OBJECT
public:
    OnboardingView(AppModel* model, QWidget* parent = nullptr);
    ~OnboardingView() override;

    OnboardingFlow* flow() const { return m_flow; }

    // The screen that waits for another device to hand over the key; made
    // when the pair step is entered with a hosted user's server and token.
    // onKey signs in with the key, onCancel goes back to the sign-in step.
    struct PairingHost {
        ServerChoice server;
        QString userToken;
        QString deviceName;
        std::function<void(const RecoveryKey&)> onKey;
        std::function<void()> onCancel;
        Scheduler* scheduler = nullptr;
    };
    using PairingViewFactory = std::function<QWidget*(const PairingHost&, QWidget* parent)>;
    // The default makes a PairingWaitView; an empty factory turns pairing
    // off ("Mit anderem Gerät koppeln" is then not offered).
    static void setPairingViewFactory(PairingViewFactory factory);

    // Off for screenshots: the background stands still, steps switch at once.
    void setAnimated(bool animated);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Ui;
    void refresh();
    void showStep(OnboardingFlow::Step step);
    // The step's button that Return presses, if it has one.
    QPushButton* defaultButton() const;
    void pressDefault();
    static bool isReturn(const QKeyEvent* event);

    AppModel* m_model;
    OnboardingFlow* m_flow;
    std::unique_ptr<Dialogs> m_ownDialogs;
    std::unique_ptr<Ui> m_ui;
    bool m_animated = true;
};

} // namespace kestrovalen
