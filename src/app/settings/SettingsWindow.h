#pragma once

#include <QWidget>

class QTabWidget;

namespace kestrovalen {

class AccountTab;
class AppModel;
class SecurityTab;

// The settings window: four tabs, the first shown whenever it opens; a fixed
// size, as the tabs lay themselves out for it.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    explicit SettingsWindow(AppModel* model, QWidget* parent = nullptr);

    [[nodiscard]] QTabWidget* tabs() const { return m_tabs; }
    // Puts a tab's view in place of its stand-in, keeping label and symbol:
    // the reminder and update tabs work on services the model does not hold.
    void replaceTab(int index, QWidget* view);
    [[nodiscard]] AccountTab* accountTab() const { return m_account; }
    [[nodiscard]] SecurityTab* securityTab() const { return m_security; }

    static constexpr int width = 560;
    static constexpr int height = 520;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QTabWidget* m_tabs;
    AccountTab* m_account;
    SecurityTab* m_security;
};

} // namespace kestrovalen
