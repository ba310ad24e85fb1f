#pragma once

#include "app/platform/PasswordPrompt.h"

#include <QDialog>

class QEventLoop;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrovalen {

// The window in which the user answers the system's authentication: the
// reason, the stack's own prompt with a field, a line saying that the last
// answer was wrong, and a line for the stack's messages (a fingerprint
// reader's request shows there, with the field hidden). It stays open while
// the stack checks an answer, so a wrong one is said in the same window and
// tried again there. AppLock holds it through a shared_ptr, so it is made
// without a parent.
class PasswordDialog final : public QDialog, public PasswordPrompt {
    Q_OBJECT
public:
    explicit PasswordDialog(QWidget* parent = nullptr);

    std::optional<QString> ask(const QString& reason, const QString& prompt, bool echo) override;
    void inform(const QString& reason, const QString& message, bool isError) override;
    void refused(const QString& reason) override;
    void finish() override;
    void done(int result) override;
    void reject() override;

    // The answering button's text for an authentication with `reason`.
    [[nodiscard]] static QString actionFor(const QString& reason);

private:
    void showReason(const QString& reason);

    QLabel* m_reason;
    QLabel* m_prompt;
    QLineEdit* m_field;
    QLabel* m_error;
    QLabel* m_info;
    QLabel* m_checking;
    QPushButton* m_unlock;
    // Runs while an answer is awaited; unlike exec(), it ends without
    // hiding the window.
    QEventLoop* m_waiting = nullptr;
    int m_answer = QDialog::Rejected;
    // Set when the user cancels while no answer was asked for (a fingerprint
    // message, or an answer being checked), so that what follows in the same
    // authentication is refused at once and shows nothing.
    bool m_cancelled = false;
    bool m_asking = false;
};

} // namespace kestrovalen
