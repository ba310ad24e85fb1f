#pragma once

#include "app/platform/PasswordPrompt.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrovalen {

// The window in which the user answers the system's authentication: the
// reason, the stack's own prompt with a field, and a line for its messages
// (a fingerprint reader's request shows there, with the field hidden).
// AppLock holds it through a shared_ptr, so it is made without a parent.
class PasswordDialog final : public QDialog, public PasswordPrompt {
    Q_OBJECT
public:
    explicit PasswordDialog(QWidget* parent = nullptr);

    std::optional<QString> ask(const QString& reason, const QString& prompt, bool echo) override;
    void inform(const QString& reason, const QString& message, bool isError) override;
    void finish() override;
    void reject() override;

private:
    void showReason(const QString& reason);

    QLabel* m_reason;
    QLabel* m_prompt;
    QLineEdit* m_field;
    QLabel* m_info;
    QPushButton* m_unlock;
    // Set when the user cancels while only a message was shown, so that a
    // password prompt following in the same authentication is refused at once.
    bool m_cancelled = false;
    bool m_asking = false;
};

} // namespace kestrovalen
