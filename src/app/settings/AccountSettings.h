#pragma once

#include "app/model/AccountOverview.h"
#include "app/model/ModelTypes.h"
#include "kit/storage/AccountRecord.h"

#include <QDialog>
#include <QFuture>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QMessageBox;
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
    // vault and its server (for previews of the tab), and the departure as
    // if a sync had found it.
    void preview(const AccountRecord& record, const AccountOverview& overview,
        const std::optional<model::Departure>& departure = std::nullopt);
    // The sign-out's question for what was found only on this computer,
    // without actions of its own.
    [[nodiscard]] static QMessageBox* signOutBox(const model::LocalOnly& found, QWidget* parent);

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
    // The sign-out's question, naming what stays only on this computer.
    void showSignOut(const model::LocalOnly& found);
    void openDelete();
    void openMove();
    // Where the account went, when its server no longer keeps it, and what
    // to do: follow it, or save what is here.
    void buildDeparture(const model::Departure& departure);
    // The model's departure, or the preview's.
    [[nodiscard]] const std::optional<model::Departure>& departure() const;

    AppModel* m_model;
    SettingsForm* m_form;
    std::optional<AccountRecord> m_previewRecord;
    std::optional<model::Departure> m_previewDeparture;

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
    QWidget* m_deleteRow;
    QPushButton* m_export;
    QPushButton* m_import;
    QPointer<QDialog> m_sheet;
    bool m_asking = false;
    // Sending what is pending before the sign-out's question.
    bool m_preparing = false;
};

// The sheet that deletes the account once "LÖSCHEN" is typed exactly, and
// what exists only on this computer is named, with the offer to save it
// first. Each opening starts with an empty field.
class DeleteAccountSheet : public QDialog {
    Q_OBJECT
public:
    explicit DeleteAccountSheet(AppModel* model, QWidget* parent = nullptr);

    static constexpr const char* confirmation = "LÖSCHEN";

    // Whether what exists only on this computer is known (and named); until
    // then nothing can be deleted.
    [[nodiscard]] bool knowsLocalOnly() const { return m_agreed.has_value(); }
    // Names what was found only here (what the open vault tells, at first).
    void showLocalOnly(const model::LocalOnly& found);

private:
    void updateDelete();

    QLineEdit* m_text = nullptr;
    AsyncButton* m_delete = nullptr;
    QLabel* m_localOnly = nullptr;
    QPushButton* m_backup = nullptr;
    QWidget* m_backupRow = nullptr;
    // What the user is told goes along; nothing is deleted before it is known.
    std::optional<Vault::Unsent> m_agreed;
};

} // namespace kestrovalen
