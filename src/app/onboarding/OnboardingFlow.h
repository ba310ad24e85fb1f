#pragma once

#include "kit/crypto/RecoveryKey.h"
#include "kit/network/KestrovalenUser.h"
#include "kit/network/ServerChoice.h"
#include "kit/network/ServerInfo.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kestrovalen {

class AppModel;
class KestrovalenAccountSignIn;
class Vault;

// The state and the operations of the first run, apart from its widgets:
// which step is shown, the checked server, the account being made or opened.
// Every operation ends its failure in the model's error (or the server
// step's own message) and never throws. Lives on the GUI thread; the
// account service and the server are asked off it.
class OnboardingFlow : public QObject {
    Q_OBJECT
public:
    enum class Step { welcome, server, account, recoveryKey, signIn, pair };
    Q_ENUM(Step)

    struct Created {
        RecoveryKey key;
        std::shared_ptr<Vault> vault;
    };

    // The typed key judged: absent while too short to judge.
    struct ParsedKey {
        std::optional<RecoveryKey> key;
        QString error; // the parse failure's message when key is absent
    };

    explicit OnboardingFlow(AppModel* model, QObject* parent = nullptr);
    ~OnboardingFlow() override;

    AppModel* model() const { return m_model; }
    KestrovalenAccountSignIn* accountSignIn() const { return m_accountSignIn; }

    Step step() const { return m_step; }
    void setStep(Step step);
    bool useOfficial() const { return m_useOfficial; }
    // Either server choice: clears the card and the message.
    void chooseServer(bool official);
    const QString& customURL() const { return m_customURL; }
    void setCustomURL(const QString& text);
    const std::optional<ServerChoice>& server() const { return m_server; }
    const std::optional<ServerInfo>& info() const { return m_info; }
    bool checking() const { return m_checking; }
    const std::optional<QString>& serverError() const { return m_serverError; }
    const QString& invite() const { return m_invite; }
    void setInvite(const QString& code);
    bool working() const { return m_working; }
    const QString& keyInput() const { return m_keyInput; }
    void setKeyInput(const QString& text);
    const std::optional<Created>& created() const { return m_created; }
    bool confirmedSaved() const { return m_confirmedSaved; }
    void setConfirmedSaved(bool confirmed);
    const std::optional<KestrovalenUser>& kestrovalenUser() const { return m_user; }
    const std::optional<QString>& userToken() const { return m_userToken; }
    // The last account creation failed: the step offers it again.
    bool creationFailed() const { return m_creationFailed; }

    [[nodiscard]] std::optional<ParsedKey> parsedKey() const { return parse(m_keyInput); }
    [[nodiscard]] static std::optional<ParsedKey> parse(const QString& input);

    QFuture<void> check();
    QFuture<void> continueFromServer();
    QFuture<void> create();
    QFuture<void> signInWithKestrovalenAccount();
    QFuture<void> signIn(const RecoveryKey& key);
    // "Kestrovalen öffnen": hands the new account to the model.
    QFuture<void> finish();

    [[nodiscard]] QString deviceName() const;

    // Shows a state without running the steps that lead there (screenshots).
    void preview(Step step, std::optional<ServerChoice> server, std::optional<ServerInfo> info,
        std::optional<Created> created = std::nullopt, std::optional<QString> serverError = std::nullopt,
        std::optional<KestrovalenUser> user = std::nullopt, std::optional<QString> userToken = std::nullopt);

Q_SIGNALS:
    // Any field changed.
    void changed();

private:
    void setWorking(bool working);
    void createFor(const std::optional<QString>& userToken, const std::function<void()>& done);

    AppModel* m_model;
    KestrovalenAccountSignIn* m_accountSignIn;
    Step m_step = Step::welcome;
    bool m_useOfficial = true;
    QString m_customURL;
    std::optional<ServerChoice> m_server;
    std::optional<ServerInfo> m_info;
    bool m_checking = false;
    std::optional<QString> m_serverError;
    QString m_invite;
    bool m_working = false;
    QString m_keyInput;
    std::optional<Created> m_created;
    bool m_confirmedSaved = false;
    std::optional<KestrovalenUser> m_user;
    std::optional<QString> m_userToken;
    bool m_creationFailed = false;
    quint64 m_checkGeneration = 0;
};

} // namespace kestrovalen
