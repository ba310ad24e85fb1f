#pragma once

// An account on the real server for view tests: its own application-data
// folder (the account file is one per user), the server over loopback, a
// model with virtual time that has opened the account.
#include "ModelTestSupport.h"
#include "ServiceUser.h"
#include "support/ServerProcess.h"

#include "app/model/AppModel.h"
#include "app/platform/Dialogs.h"
#include "kit/network/ConnectRequest.h"
#include "kit/network/ServerChoice.h"
#include "kit/network/ServerClient.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/Vault.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <functional>
#include <memory>

namespace kestrovalen::test {

// Answers save panels from a queue (empty: cancelled); nothing else is asked.
class QueuedDialogs final : public Dialogs {
public:
    QStringList openFiles(const QString&, const QString&, bool) override
    {
        if (files.empty())
            return {};
        QStringList answer = files.front();
        files.pop_front();
        return answer;
    }
    std::optional<QString> saveFile(const QString&, const QString& suggestedName, const QString&, const QString&) override
    {
        suggested << suggestedName;
        if (saves.empty())
            return std::nullopt;
        QString answer = saves.front();
        saves.pop_front();
        return answer;
    }
    std::optional<QString> chooseFolder(const QString&) override { return std::nullopt; }
    bool confirm(const QString&, const QString&, const QString&, bool) override { return false; }
    void inform(const QString&, const QString&) override { }

    std::deque<QStringList> files;
    std::deque<QString> saves;
    QStringList suggested;
};

class AccountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previous = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path()));
    }
    void TearDown() override { qputenv("XDG_DATA_HOME", m_previous); }

    ServerChoice server(const ServerProcess& process) const { return ServerChoice {QUrl(process.baseUrl()), false}; }
    ServerChoice server() const { return server(m_server); }

    // A new account on the server, stored in the current data folder, with a
    // user token of the account service when given.
    Accounts::Created createAccount(const std::optional<QString>& userToken = std::nullopt)
    {
        return Accounts::create(server(), std::nullopt, QStringLiteral("Testrechner"), userToken);
    }

    // A model on the stored account, once its first sync ended and its loops wait.
    std::unique_ptr<AppModel> startedModel()
    {
        AppServices services = m_rig.services();
        services.dialogs = &m_dialogs;
        auto model = std::make_unique<AppModel>(services);
        model->start();
        waitUntil([&] { return model->phase() != AppModel::Phase::loading; });
        waitUntil([&] { return m_rig.scheduler.pending() >= 2; });
        return model;
    }

    // Does `work` on another computer of the account: signed in with its
    // recovery key, with application data of its own.
    void onAnotherComputer(const Accounts::Created& created, const std::function<void(Vault&)>& work)
    {
        QTemporaryDir elsewhere;
        qputenv("XDG_DATA_HOME", QFile::encodeName(elsewhere.path()));
        const auto back = qScopeGuard([&] { qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path())); });
        const auto other = Accounts::signIn(server(), created.recoveryKey, QStringLiteral("Zweitrechner"), std::nullopt);
        work(*other);
    }

    // A one-page letter made now, as a stored document's description.
    Document letter(const QString& title) const
    {
        Document document;
        document.id = QUuid::createUuid();
        document.kind = DocumentKind::other;
        document.title = title;
        document.fileType = QStringLiteral("application/pdf");
        document.pageCount = 1;
        document.createdAt = m_rig.clock.now();
        document.modifiedAt = document.createdAt;
        return document;
    }

    static QString userToken(const ServerProcess& process, const QString& email = QStringLiteral("erika@example.org"),
        const QString& name = QStringLiteral("Erika"))
    {
        return serviceUserToken(process, email, name);
    }

    QTemporaryDir m_home;
    ServerProcess m_server;
    ModelRig m_rig;
    QueuedDialogs m_dialogs;

private:
    QByteArray m_previous;
};

} // namespace kestrovalen::test
