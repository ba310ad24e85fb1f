/*
 * Sets up a test computer with an account on a locally started server, and plays the employer who
 * uses that server. An invitation's token leads to a join, the join to a link id, and send()
 * delivers to that link, so an employer can only send after the join. The model gets the delivery
 * with its next sync. Questions the app asks meanwhile are answered and recorded by
 * ConfirmDialogs.
 */
#pragma once

#include "ModelTestSupport.h"
#include "support/FormatPeers.h"
#include "support/RecognitionFixtures.h"
#include "support/ServerProcess.h"

#include "app/model/AppModel.h"
#include "app/platform/Dialogs.h"
#include "kit/core/Base64.h"
#include "kit/network/ServerChoice.h"
#include "kit/storage/Accounts.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace kestrovalen::test {

// The employer's side of one server, through its admin commands.
struct EmployerPeer {
    // Only a reference: the server has to outlive the peer.
    const ServerProcess& server;

    QString invite(const QString& company) const
    {
        const QString out = server.admin({QStringLiteral("invite"), QStringLiteral("--company"), company,
            QStringLiteral("--employee"), QStringLiteral("Erika Muster")});
        for (const QString& line : out.split(u'\n')) {
            // The prefix with its space is six characters long, which is what mid(6) cuts off.
            if (line.startsWith(QLatin1String("token ")))
                return line.mid(6).trimmed();
        }
        throw std::runtime_error("no invitation token");
    }

    // The inbox key of a joined link.
    QByteArray inboxKey(const QString& linkID) const
    {
        for (const QString& line : server.admin({QStringLiteral("links")}).split(u'\n', Qt::SkipEmptyParts)) {
            // Tab-separated: column 0 is the link's id, column 3 its key in Base64URL. A key that
            // can't be decoded comes back empty, while an unknown link throws.
            const QStringList columns = line.split(u'\t');
            if (columns.at(0) == linkID)
                return Base64URL::decode(columns.at(3)).value_or(QByteArray());
        }
        throw std::runtime_error("no such link");
    }

    // Delivers a PDF; false when the server refuses it (no such link).
    bool send(const QString& linkID, const QString& name, const QByteArray& file) const
    {
        // The name goes into the JSON as it is, so it must not contain quotes or backslashes.
        const QString header
            = QStringLiteral(R"({"name":"%1","type":"application/pdf","company":"Muster GmbH"})").arg(name);
        QTemporaryFile message;
        if (!message.open())
            throw std::runtime_error("no temporary file");
        QByteArray key;
        try {
            // A link that was ended already fails here, before anything is delivered.
            key = inboxKey(linkID);
        } catch (const std::runtime_error&) {
            return false;
        }
        message.write(inboxMessage(header.toUtf8(), file, key));
        // The admin command opens the file by its name, so the buffered bytes must be on disk
        // first.
        message.flush();
        try {
            (void)server.admin({QStringLiteral("deliver"), QStringLiteral("--link"), linkID, message.fileName()});
        } catch (const std::runtime_error&) {
            return false;
        }
        return true;
    }
};

inline QByteArray payslip(const QString& month, const QString& company = QStringLiteral("Muster GmbH"))
{
    return textPdf({{company, QStringLiteral("Entgeltabrechnung %1 2026").arg(month),
        QStringLiteral("Gesamtbrutto 3.100,00"), QStringLiteral("Lohnsteuer 310,00"),
        QStringLiteral("Nettoverdienst 2.100,00"), QStringLiteral("Auszahlungsbetrag 2.100,00")}});
}

inline QString joinLink(const QString& server, const QString& token)
{
    // Both values are encoded, so that characters such as ":", "/" or "&" in them can't be read as
    // part of the link: ":" becomes %3A.
    return QStringLiteral("kestrovalen://join?s=") + QString::fromLatin1(QUrl::toPercentEncoding(server))
        + QStringLiteral("&t=") + QString::fromLatin1(QUrl::toPercentEncoding(token));
}

// Confirmations answered from a queue (empty: cancelled); the titles asked.
class ConfirmDialogs final : public Dialogs {
public:
    QStringList openFiles(const QString&, const QString&, bool) override { return {}; }
    std::optional<QString> saveFile(const QString&, const QString&, const QString&, const QString&) override
    {
        return std::nullopt;
    }
    std::optional<QString> chooseFolder(const QString&) override { return std::nullopt; }
    bool confirm(const QString& title, const QString& text, const QString& label, bool destructive) override
    {
        // Recorded before the answer is chosen, so cancelled questions are listed too.
        asked << title;
        texts << text;
        labels << label + (destructive ? QStringLiteral(" (destructive)") : QString());
        if (answers.empty())
            return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void inform(const QString&, const QString&) override {}

    std::deque<bool> answers;
    QStringList asked;
    QStringList texts;
    QStringList labels;
};

// A computer with an account on the real server and a ready model.
class EmployerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previous = qgetenv("XDG_DATA_HOME");
        // Set before the account is created, so that its data lands in the temporary home and not
        // in the user's own.
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
        key = Accounts::create(ServerChoice::custom(QUrl(server.baseUrl())), std::nullopt, QStringLiteral("Testrechner"),
            std::nullopt)
                  .recoveryKey;
        AppServices services = rig.services();
        services.dialogs = &dialogs;
        model = std::make_unique<AppModel>(services);
        model->start();
        // start() returns before the model is ready, and the tests use its vault right away.
        waitUntil([&] { return model->phase() == AppModel::Phase::ready; });
    }
    void TearDown() override
    {
        // The model goes while the data path still points to the temporary home.
        model.reset();
        qputenv("XDG_DATA_HOME", m_previous);
    }

    // Declared before the employer, which is initialized with a reference to it.
    ServerProcess server;
    EmployerPeer employer {server};
    QTemporaryDir home;
    ModelRig rig;
    ConfirmDialogs dialogs;
    RecoveryKey key;
    std::unique_ptr<AppModel> model;

private:
    QByteArray m_previous;
};

} // namespace kestrovalen::test
