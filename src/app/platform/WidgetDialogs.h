#pragma once

#include "app/platform/Dialogs.h"

class QDialog;
class QWidget;

namespace kestrovalen {

// The file panels and confirmations as Qt dialogs over the active window,
// with German texts on every button.
class WidgetDialogs final : public Dialogs {
public:
    // The dialogs open over `parent`, or over the active window when null.
    explicit WidgetDialogs(QWidget* parent = nullptr);

    // Shows `dialog` application-modal and waits for its answer, which it
    // returns. Unlike exec(), hiding the dialog is no answer: one the lock
    // screen hides goes on waiting, unchanged, until it shows again.
    static int run(QDialog& dialog);

    QStringList openFiles(const QString& title, const QString& filters, bool multiple) override;
    std::optional<QString> saveFile(const QString& title, const QString& suggestedName, const QString& filters,
                                    const QString& message) override;
    std::optional<QString> chooseFolder(const QString& title) override;
    bool confirm(const QString& title, const QString& text, const QString& confirmLabel, bool destructive) override;
    void inform(const QString& title, const QString& text) override;

private:
    QWidget* parentWidget() const;

    QWidget* m_parent;
};

} // namespace kestrovalen
