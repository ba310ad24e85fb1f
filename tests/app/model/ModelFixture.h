/*
 * Shared base for tests that drive the application model against a real server process without a
 * person at the screen. The fixture points the data folder at a temporary one, then builds the
 * model's services from a rig, swapping in scripted dialogs and a recorder for revealed paths. A
 * test queues the dialog answers first, starts the model, acts on it and then reads back what was
 * asked. An account has to be created before the model starts if the model is to open it. The data
 * folder is a process-wide environment variable, so it is put back after each test.
 */
#pragma once

#include "ModelTestSupport.h"
#include "support/ServerProcess.h"

#include "app/model/AppModel.h"
#include "app/platform/Dialogs.h"
#include "kit/network/ServerChoice.h"
#include "kit/storage/Accounts.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace kestrovalen::test {

// The drafts' titles, in order.
inline QStringList titles(const QList<ImportDraft>& drafts)
{
    QStringList out;
    for (const ImportDraft& draft : drafts)
        out << draft.document.title;
    return out;
}

// Answers the model's panels and confirmations from queues; an empty queue
// answers "cancelled". Records what was asked.
class ScriptedDialogs final : public Dialogs {
public:
    QStringList openFiles(const QString& title, const QString&, bool) override
    {
        asked << title;
        if (files.empty())
            return {};
        QStringList answer = files.front();
        files.pop_front();
        return answer;
    }
    std::optional<QString> saveFile(const QString& title, const QString& suggestedName, const QString&,
        const QString& message) override
    {
        // The question is recorded before the queue is looked at, so a test can check what was
        // asked even when the answer is a cancel.
        asked << title;
        suggested << suggestedName;
        messages << message;
        if (saves.empty())
            return std::nullopt;
        QString answer = saves.front();
        saves.pop_front();
        return answer;
    }
    std::optional<QString> chooseFolder(const QString& title) override
    {
        asked << title;
        if (folders.empty())
            return std::nullopt;
        QString answer = folders.front();
        folders.pop_front();
        return answer;
    }
    bool confirm(const QString& title, const QString& text, const QString&, bool) override
    {
        asked << title;
        messages << text;
        if (confirms.empty())
            return false;
        const bool answer = confirms.front();
        confirms.pop_front();
        return answer;
    }
    void inform(const QString& title, const QString& text) override
    {
        informed << title + QStringLiteral(": ") + text;
    }

    std::deque<QStringList> files;
    std::deque<QString> saves;
    std::deque<QString> folders;
    std::deque<bool> confirms;
    QStringList asked;
    QStringList suggested;
    QStringList messages;
    QStringList informed;
};

// Each test gets its own application-data folder (the account file is one
// per user) and the real server.
class OperationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Setting the variable here, before the test body runs, means that accounts and models
        // made in the test find the temporary folder.
        m_previous = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path()));
    }
    void TearDown() override { qputenv("XDG_DATA_HOME", m_previous); }

    ServerChoice server() const { return ServerChoice {QUrl(m_server.baseUrl()), false}; }
    Accounts::Created createAccount()
    {
        return Accounts::create(server(), std::nullopt, QStringLiteral("Testrechner"), std::nullopt);
    }
    AppServices services(ModelRig& rig)
    {
        AppServices s = rig.services();
        s.dialogs = &m_dialogs;
        // The callback holds this fixture's address, so a model built from these services must be
        // gone before the fixture is.
        s.revealInFileManager = [this](const QString& path) { m_revealed << path; };
        return s;
    }
    // A model on the account saved in the current data folder, once its
    // first sync ended and both loops wait for their next pass; `adjust`
    // changes its services first.
    std::unique_ptr<AppModel> startedModel(ModelRig& rig, const std::function<void(AppServices&)>& adjust = {})
    {
        AppServices s = services(rig);
        // The adjustment runs after the scripted dialogs are set, so it can replace them too, and
        // before the model is built from the services.
        if (adjust)
            adjust(s);
        auto model = std::make_unique<AppModel>(s);
        model->start();
        waitUntil([&] { return model->phase() != AppModel::Phase::loading; });
        // The count covers the whole rig, so entries queued there by another model would count
        // towards the two as well.
        waitUntil([&] { return rig.scheduler.pending() >= 2; });
        return model;
    }
    std::unique_ptr<AppModel> startedModel() { return startedModel(m_rig); }

    // A file in the test's own folder.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_files.filePath(name);
        QFile file(path);
        // A short write counts as a failure, as does write() returning -1. Throwing ends the test
        // at once, where a half-written file would mislead its later checks.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            throw std::runtime_error("cannot write test file");
        return path;
    }

    QTemporaryDir m_home;
    QTemporaryDir m_files;
    ServerProcess m_server;
    ModelRig m_rig;
    ScriptedDialogs m_dialogs;
    QStringList m_revealed;

private:
    QByteArray m_previous;
};

} // namespace kestrovalen::test
