#pragma once

#include "app/model/AccountOverview.h"
#include "kit/storage/AccountRecord.h"

#include <QDialog>
#include <QFuture>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kestrovalen {

class AppModel;
class AsyncButton;
class BrowserSection;
class FormSection;
class SettingsForm;
class SharedLinksSection;

// The tab "Konto": the account's server and storage, the account-service
// user, the signed-in devices, the sections of a hosted account, archive
// export and import, signing out and deleting the account. What the server
// knows is asked each time the tab is shown; without an open vault the form
// is empty.
class AccountSettings : public QWidget {
    Q_OBJECT
public:
    explicit AccountSettings(AppModel* model, QWidget* parent = nullptr);

    // Asks the server again; the fields change as the answers come.
    QFuture<void> load();
    // Shows the given record and answers as if they had come from the open
    // vault and its server (for previews of the tab).
    void preview(const AccountRecord& record, const AccountOverview& overview);

    [[nodiscard]] SharedLinksSection* linksSection() const { return m_links; }
    [[nodiscard]] BrowserSection* browserSection() const { return m_browsers; }
    [[nodiscard]] const std::optional<KestrovalenUser>& user() const { return m_user; }
    [[nodiscard]] const QList<DeviceSession>& sessions() const { return m_sessions; }
    [[nodiscard]] const std::optional<QString>& loadError() const { return m_loadError; }

    // The display name of a hosted user (the e-mail when the name is empty)
    // and the initial drawn without a picture.
    [[nodiscard]] static QString displayName(const KestrovalenUser& user);
    [[nodiscard]] static QString initial(const KestrovalenUser& user);

    // Opens the sheets of the tab (what their buttons do). With the app lock
    // on, the owner authenticates first, as for an archive export.
    void confirmSignOut();
    void confirmDelete();
    void moveServer();

Q_SIGNALS:
    // A load finished and its answers are shown.
    void loaded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void apply(const AccountOverview& overview);
    void rebuild();
    void buildServer(const AccountRecord& record);
    void buildUser(const AccountRecord& record);
    void buildDevices();
    // The sections of device pairing and employers stand here, before the
    // share links, while a hosted user is known.
    void addPairingAndEmployerSections(QVBoxLayout* hosted);
    // Runs `step` once the owner confirmed (at once without the app lock).
    void afterOwner(const QString& reason, std::function<void()> step);
    void openSignOut();
    void openDelete();
    void openMove();

    AppModel* m_model;
    SettingsForm* m_form;
    std::optional<AccountRecord> m_previewRecord;

    std::optional<ServerInfo> m_serverInfo;
    std::optional<KestrovalenUser> m_user;
    QImage m_avatar;
    std::optional<AccountInfo> m_account;
    QList<DeviceSession> m_sessions;
    std::optional<QString> m_loadError;

    FormSection* m_server;
    QWidget* m_hosted;
    FormSection* m_userSection;
    SharedLinksSection* m_links;
    BrowserSection* m_browsers;
    FormSection* m_devices;
    FormSection* m_archives;
    FormSection* m_exit;
    QPushButton* m_export;
    QPushButton* m_import;
    QPointer<QDialog> m_sheet;
    bool m_asking = false;
};

// The sheet that deletes the account once "LÖSCHEN" is typed exactly. Each
// opening starts with an empty field.
class DeleteAccountSheet : public QDialog {
    Q_OBJECT
public:
    explicit DeleteAccountSheet(AppModel* model, QWidget* parent = nullptr);

    static constexpr const char* confirmation = "LÖSCHEN";

private:
    QLineEdit* m_text;
    AsyncButton* m_delete;
};

} // namespace kestrovalen
