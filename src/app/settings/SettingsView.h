#pragma once

#include <QWidget>

class QTabWidget;

namespace kestrovalen {

class AccountSettings;
class AppModel;
class SecuritySettings;

// The settings window: four tabs, the first shown whenever it opens; a fixed
// size, as the tabs lay themselves out for it.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(AppModel* model, QWidget* parent = nullptr);

    [[nodiscard]] QTabWidget* tabs() const { return m_tabs; }
    // Puts a tab's view in place of its stand-in, keeping label and symbol:
    // the reminder and update tabs work on services the model does not hold.
    void replaceTab(int index, QWidget* view);
    [[nodiscard]] AccountSettings* accountSettings() const { return m_account; }
    [[nodiscard]] SecuritySettings* securitySettings() const { return m_security; }

    static constexpr int width = 560;
    static constexpr int height = 520;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QTabWidget* m_tabs;
    AccountSettings* m_account;
    SecuritySettings* m_security;
};

} // namespace kestrovalen
