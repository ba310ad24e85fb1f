#pragma once

#include "kit/crypto/RecoveryKey.h"

#include <QFuture>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace kestrovalen {

class AppModel;
class AsyncButton;
class FormSection;

// The tab "Sicherheit": the app lock and its delay, written to the settings
// at once; the recovery key, shown only after the owner authenticated and
// kept in memory only while it is shown; how the archive is protected.
class SecuritySettings : public QWidget {
    Q_OBJECT
public:
    explicit SecuritySettings(AppModel* model, QWidget* parent = nullptr);

    [[nodiscard]] bool isKeyShown() const { return m_key.has_value(); }
    // Asks for the owner and shows the key (what "Notfallschlüssel anzeigen …" does).
    QFuture<void> reveal();
    void hideKey();
    // Shows a key without asking (for previews of the revealed state).
    void preview(const RecoveryKey& key);

    // The index of the picker's option for a stored delay; -1 for none.
    [[nodiscard]] static int timeoutIndex(int minutes);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void loadSettings();
    void setBiometryName(const QString& name);
    void showKey();

    AppModel* m_model;
    QCheckBox* m_lockToggle;
    QComboBox* m_timeout;
    FormSection* m_lockSection;
    FormSection* m_keySection;
    AsyncButton* m_reveal = nullptr;
    std::optional<RecoveryKey> m_key;
};

} // namespace kestrovalen
