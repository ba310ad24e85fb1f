// Employer links against the real server: the employer's side (invitations,
// sealed and signed deliveries) is played through the server's administrator
// commands and the message format alone.
#include "FailingDisk.h"
#include "SignedInVault.h"

#include "kit/core/UuidText.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Keychain.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"
#include "kit/storage/Employers.h"
#include "kit/storage/Employers_p.h"
#include "kit/storage/PrivateFile.h"
#include "support/FormatPeers.h"
#include "support/ScriptedServer.h"
#include "support/ServerProcess.h"
#include "support/TestUtil.h"
#include "support/VaultRecords.h"

#include <QTemporaryDir>
#include <QCoreApplication>
#include <QLockFile>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <latch>
#include <thread>

using namespace kestrovalen;

namespace kestrovalen {
inline void PrintTo(const CompanyLink& link, std::ostream* os)
{
    *os << link.id.toStdString() << " " << link.company.toStdString() << " " << link.server.toString().toStdString() << " "
        << link.signingKey.value_or(QStringLiteral("-")).toStdString();
}
} // namespace kestrovalen

namespace {

Url url(const QString& text)
{
    return *Url::parse(text);
}

// The employer's side of one server.
struct Employer {
    const test::ServerProcess& server;

    // The invitation token of a new join link.
    QString invite(const QString& company) const
    {
        const QString out = server.admin({ QStringLiteral("invite"), QStringLiteral("--company"), company,
                                           QStringLiteral("--employee"), QStringLiteral("Erika Muster") });
        for (const QString& line : out.split(u'\n')) {
            if (line.startsWith(QLatin1String("token ")))
                return line.mid(6).trimmed();
        }
        throw std::runtime_error("no invitation token");
    }

    // id → (inbox key, waiting items) of every joined link.
    std::map<QString, std::pair<QByteArray, int>> links() const
    {
        std::map<QString, std::pair<QByteArray, int>> out;
        for (const QString& line : server.admin({ QStringLiteral("links") }).split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList columns = line.split(u'\t');
            out[columns.at(0)] = { Base64URL::decode(columns.at(3)).value_or(QByteArray()), columns.at(4).toInt() };
        }
        return out;
    }

    void deliver(const QString& linkID, const QByteArray& message) const
    {
        QTemporaryFile file;
        if (!file.open())
            throw std::runtime_error("no temporary file");
        file.write(message);
        file.flush();
        (void)server.admin({ QStringLiteral("deliver"), QStringLiteral("--link"), linkID, file.fileName() });
    }

    // A payslip sealed to the inbox key and signed with the given key.
    void sendPayslip(const QString& linkID, const QString& company, const QString& name, const QByteArray& file,
                     const Ed25519PrivateKey& signer) const
    {
        const auto [key, sig] = test::signPayslip(signer, company, name, file);
        const QByteArray header = QStringLiteral(R"({"name":"%1","type":"application/pdf","company":"%2","signature":{"key":"%3","sig":"%4"}})")
                                      .arg(name, company, key, sig)
                                      .toUtf8();
        deliver(linkID, test::inboxMessage(header, file, links().at(linkID).first));
    }
};

struct Filed {
    InboxKeys::Header header;
    QByteArray file;
    QString linkID;
};

// The application's part of filing: judge the signature, pin its key.
// Items that could not be fetched or opened are counted in `failed`.
qint64 fileAll(Vault& vault, const RecoveryKey& recoveryKey, std::vector<Filed>* filed, QStringList* failed = nullptr)
{
    return Employers::fileInbox(vault, recoveryKey, [&](const InboxKeys::Header& header, const QByteArray& file, const CompanyLink& link, const QUuid&) {
        const auto judged = PayslipSignature::check(header.signature, header.company, header.name, file, link.signingKey);
        if (judged.status != PayslipSignature::Status::invalid)
            Employers::pin(judged.pin, link, vault);
        filed->push_back({ header, file, link.id });
    }, [&](const CompanyLink& link, const QString& item, std::exception_ptr error) {
        QString kind = QStringLiteral("other");
        try {
            std::rethrow_exception(error);
        } catch (const CryptoError&) {
            kind = QStringLiteral("crypto");
        } catch (...) {
        }
        if (failed)
            *failed << link.id + u'/' + item + u' ' + kind;
    });
}

// Files the vault's inbox as the application does, each item as a document
// of its own under the id it is given; adding runs just before it is added,
// afterwards once it is.
qint64 fileInto(Vault& into, const RecoveryKey& recoveryKey, const std::function<void(const QUuid&)>& afterwards = {},
    const std::function<void(const QUuid&)>& adding = {})
{
    return Employers::fileInbox(into, recoveryKey,
        [&](const InboxKeys::Header& header, const QByteArray& file, const CompanyLink&, const QUuid& documentID) {
            Document document = test::makeDocument(header.name);
            document.id = documentID;
            if (adding)
                adding(documentID);
            (void)into.addFiled(document, file);
            if (afterwards)
                afterwards(documentID);
        });
}

// The documents of the computer whose file is payslip.
int copiesOf(Vault& computer, const QByteArray& payslip)
{
    int copies = 0;
    for (const auto& [id, held] : test::expectRecordsDescribeFiles(computer))
        copies += held.second == payslip ? 1 : 0;
    return copies;
}

class EmployersTest : public ::testing::Test, protected test::SignedInVault {
};

// A second computer of the account, and an employer who signs what it sends.
class EmployersOnTwoComputers : public EmployersTest {
protected:
    const Employer employer { server };
    const Ed25519PrivateKey signer = Ed25519PrivateKey::generate();
    QTemporaryDir otherRoot;
    const std::unique_ptr<Vault> other = account.open(otherRoot.path(), base, ServerClient(base).signIn(account.keys, QStringLiteral("Zweiter")));
};

} // namespace

TEST_F(EmployersTest, JoinFileAndLeave)
{
    const Employer employer { server };
    const QString token = employer.invite(QStringLiteral("Muster GmbH"));
    EXPECT_EQ(Employers::invitation(*vault, url(server.baseUrl()), token).company, QStringLiteral("Muster GmbH"));

    // Joined through the account's own server, written with a trailing "/".
    const CompanyLink link = Employers::join(*vault, url(server.baseUrl() + u'/'), token, account.recoveryKey);
    EXPECT_EQ(link.company, QStringLiteral("Muster GmbH"));
    EXPECT_EQ(link.server.toString(), server.baseUrl() + u'/');
    EXPECT_EQ(Employers::links(*vault), std::vector<CompanyLink> { link });
    EXPECT_TRUE(Employers::token(link));
    EXPECT_EQ(employer.links().at(link.id).first, InboxKeys(account.recoveryKey).publicKey());

    const auto signer = Ed25519PrivateKey::generate();
    employer.sendPayslip(link.id, QStringLiteral("Muster GmbH"), QStringLiteral("Januar.pdf"), "%PDF jan", signer);
    employer.sendPayslip(link.id, QStringLiteral("Muster GmbH"), QStringLiteral("Februar.pdf"), "%PDF feb", signer);
    std::vector<Filed> filed;
    EXPECT_EQ(fileAll(*vault, account.recoveryKey, &filed), 2);
    ASSERT_EQ(filed.size(), 2u);
    EXPECT_EQ(filed[0].header.name, QStringLiteral("Januar.pdf"));
    EXPECT_EQ(filed[1].file, "%PDF feb");
    EXPECT_EQ(Employers::links(*vault).at(0).signingKey, Base64URL::encode(signer.publicKey()));
    EXPECT_EQ(employer.links().at(link.id).second, 0);
    EXPECT_EQ(fileAll(*vault, account.recoveryKey, &filed), 0);

    // An item that cannot be opened is told and skipped: the ones around it
    // are filed and done, it stays on the server and is told again next time.
    employer.sendPayslip(link.id, QStringLiteral("Muster GmbH"), QStringLiteral("März.pdf"), "%PDF mar", signer);
    employer.deliver(link.id, secureRandomBytes(61));
    employer.sendPayslip(link.id, QStringLiteral("Muster GmbH"), QStringLiteral("April.pdf"), "%PDF apr", signer);
    filed.clear();
    QStringList failed;
    EXPECT_EQ(fileAll(*vault, account.recoveryKey, &filed, &failed), 2);
    ASSERT_EQ(filed.size(), 2u);
    EXPECT_EQ(filed[0].header.name, QStringLiteral("März.pdf"));
    EXPECT_EQ(filed[1].header.name, QStringLiteral("April.pdf"));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed[0].startsWith(link.id + u'/')) << failed[0].toStdString();
    EXPECT_TRUE(failed[0].endsWith(QLatin1String(" crypto"))) << failed[0].toStdString();
    EXPECT_EQ(employer.links().at(link.id).second, 1);
    QStringList again;
    EXPECT_EQ(fileAll(*vault, account.recoveryKey, &filed, &again), 0);
    EXPECT_EQ(again, failed);

    Employers::leave(*vault, link);
    EXPECT_TRUE(Employers::links(*vault).empty());
    EXPECT_FALSE(Employers::token(link));
    EXPECT_TRUE(employer.links().empty());
}

// Two computers of the account file the same inbox item: one while the other
// does, before or after it pulled what the other filed. Either way the item
// is one document on both, with a record that describes its file.
TEST_F(EmployersOnTwoComputers, AnItemFiledOnTwoComputersIsOneDocument)
{
    const auto fileInto = [&](Vault& into, const std::function<void()>& meanwhile) {
        return Employers::fileInbox(into, account.recoveryKey,
            [&](const InboxKeys::Header& header, const QByteArray& file, const CompanyLink&, const QUuid& documentID) {
                if (meanwhile)
                    meanwhile();
                Document document = test::makeDocument(header.name);
                document.id = documentID;
                (void)into.add(document, file);
            });
    };
    for (const bool pulledFirst : { false, true }) {
        SCOPED_TRACE(pulledFirst ? "pulled before filing" : "filed before pulling");
        const CompanyLink link = Employers::join(*vault, url(server.baseUrl()), employer.invite(QStringLiteral("Muster GmbH")), account.recoveryKey);
        const QByteArray payslip = pulledFirst ? "%PDF februar" : "%PDF januar";
        employer.sendPayslip(link.id, QStringLiteral("Muster GmbH"), QStringLiteral("Lohn.pdf"), payslip, signer);
        const auto before = vault->documents().size();

        // The other computer has fetched the item when this one files it.
        std::map<QUuid, Vault::Entry> filedHere;
        EXPECT_EQ(fileInto(*other, [&] {
            EXPECT_EQ(fileInto(*vault, {}), 1);
            (void)vault->sync();
            filedHere = vault->snapshot().entries;
            if (pulledFirst)
                (void)other->sync();
        }), 1);
        (void)other->sync();
        (void)vault->sync();
        (void)other->sync();

        EXPECT_EQ(employer.links().at(link.id).second, 0);
        for (Vault* computer : { vault.get(), other.get() }) {
            EXPECT_EQ(computer->documents().size(), before + 1);
            EXPECT_EQ(computer->pendingChanges(), 0);
            int copies = 0;
            for (const auto& [id, held] : test::expectRecordsDescribeFiles(*computer))
                copies += held.second == payslip ? 1 : 0;
            EXPECT_EQ(copies, 1);
        }
        EXPECT_EQ(vault->snapshot().entries, other->snapshot().entries);
        // The file that reached the server first stays; the other is not sent.
        for (const auto& [id, entry] : vault->snapshot().entries)
            EXPECT_EQ(entry.blobHash, filedHere.at(id).blobHash);
        Employers::leave(*vault, link);
    }
}

// The user deleted a filed payslip whose item stayed in the inbox (the run
// ended before its removal). The next run, here or on a computer that never
// saw the payslip, only removes the item, however far the deletion has got,
// also when the payslip was deleted before it was ever sent; a computer that
// files it before that deletion reaches the server loses its copy to it.
TEST_F(EmployersOnTwoComputers, ADeletedPayslipIsNotFiledAgain)
{
    const CompanyLink link = Employers::join(*vault, url(server.baseUrl()), employer.invite(QStringLiteral("Muster GmbH")), account.recoveryKey);
    struct Case {
        const char* name;
        bool sent; // the deletion reached the server
        bool otherRuns; // the next run is on the other computer
        bool uploaded = true; // the payslip reached the server before it was deleted
    };
    for (const Case& row : { Case { "deletion sent, run here", true, false },
             Case { "deletion sent, run on the other computer", true, true },
             Case { "deletion waiting here, run here", false, false },
             Case { "deleted before it was sent, run here", false, false, false },
             Case { "deleted before it was sent, deletion sent, run on the other computer", true, true, false },
             Case { "deleted before it was sent, run on the other computer first", false, true, false } }) {
        SCOPED_TRACE(row.name);
        const QByteArray payslip = QByteArray("%PDF ") + row.name;
        employer.sendPayslip(link.id, QStringLiteral("Muster GmbH"), QStringLiteral("Lohn.pdf"), payslip, signer);
        QUuid filedAs;
        EXPECT_THROW(fileInto(*vault, account.recoveryKey, [&](const QUuid& id) {
            filedAs = id;
            throw std::runtime_error("Lauf abgebrochen");
        }), std::runtime_error);
        ASSERT_EQ(employer.links().at(link.id).second, 1);
        if (row.uploaded)
            (void)vault->sync();
        vault->remove(filedAs);
        if (row.sent)
            (void)vault->sync();

        const bool filedThere = row.otherRuns && !row.sent;
        EXPECT_EQ(fileInto(row.otherRuns ? *other : *vault, account.recoveryKey), filedThere ? 1 : 0);
        EXPECT_EQ(employer.links().at(link.id).second, 0);
        if (filedThere)
            (void)other->sync();
        for (int round = 0; round < 2; ++round) {
            (void)vault->sync();
            (void)other->sync();
        }
        for (Vault* computer : { vault.get(), other.get() }) {
            EXPECT_EQ(copiesOf(*computer, payslip), 0);
            EXPECT_EQ(computer->pendingChanges(), 0);
        }
    }
}

// Between the run's start and the filing of an item, the other computer files
// the same item, the user deletes the document there or here, or this vault
// pulls it: the item ends up as one document or, deleted, as none, and never
// under a second id. So also when the deletion comes after the run here
// checked the server, or the instant before the copy here is added.
TEST_F(EmployersOnTwoComputers, WhatHappensToAnItemWhileItIsFiledIsHeeded)
{
    const CompanyLink link = Employers::join(*vault, url(server.baseUrl()), employer.invite(QStringLiteral("Muster GmbH")), account.recoveryKey);
    const auto noHook = qScopeGuard([] { Employers::detail::beforeFiling = {}; });

    struct Case {
        const char* name;
        std::function<void(const QUuid& id)> meanwhile; // after the other computer filed and sent the item
        qint64 filedHere;
        int copies; // on each computer at the end
        std::function<void(const QUuid& id)> adding = {}; // just before the copy here is added
        std::function<void(const QUuid& id)> after = {}; // once the run here has ended
    };
    const std::vector<Case> cases {
        { "filed there", [](const QUuid&) {}, 1, 1 },
        { "filed and deleted there", [&](const QUuid& id) {
              other->remove(id);
              (void)other->sync();
          }, 0, 0 },
        { "pulled here", [&](const QUuid&) { (void)vault->sync(); }, 0, 1 },
        { "pulled and deleted here, not yet sent", [&](const QUuid& id) {
              (void)vault->sync();
              vault->remove(id);
          }, 0, 0 },
        { "pulled and deleted here, sent", [&](const QUuid& id) {
              (void)vault->sync();
              vault->remove(id);
              (void)vault->sync();
          }, 0, 0 },
        { "deleted there once the run here checked, the copy here not yet sent", [](const QUuid&) {}, 1, 0, {},
            [&](const QUuid& id) {
                other->remove(id);
                (void)other->sync();
            } },
        { "pulled and deleted here the instant before it is added", [](const QUuid&) {}, 0, 0,
            [&](const QUuid& id) {
                (void)vault->sync();
                vault->remove(id);
            } },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const QByteArray payslip = QByteArray("%PDF ") + row.name;
        employer.sendPayslip(link.id, QStringLiteral("Muster GmbH"), QStringLiteral("Lohn.pdf"), payslip, signer);
        int calls = 0;
        QUuid filedAs;
        Employers::detail::beforeFiling = [&](const QString& itemID) {
            if (++calls > 1)
                return; // the other computer's own run
            EXPECT_EQ(fileInto(*other, account.recoveryKey), 1);
            (void)other->sync();
            filedAs = Employers::documentID(*vault, link, itemID);
            row.meanwhile(filedAs);
        };
        EXPECT_EQ(fileInto(*vault, account.recoveryKey, {}, row.adding), row.filedHere);
        Employers::detail::beforeFiling = {};
        EXPECT_EQ(calls, 2);
        if (row.after)
            row.after(filedAs);
        EXPECT_EQ(employer.links().at(link.id).second, 0);
        for (int round = 0; round < 2; ++round) {
            (void)vault->sync();
            (void)other->sync();
        }
        for (Vault* computer : { vault.get(), other.get() }) {
            EXPECT_EQ(copiesOf(*computer, payslip), row.copies);
            EXPECT_EQ(computer->pendingChanges(), 0);
        }
        EXPECT_EQ(vault->snapshot().entries, other->snapshot().entries);
    }
}

TEST_F(EmployersTest, OtherServersGetTheirOwnClientAndMustBeSafe)
{
    // The employer's inbox on a server of its own: joined without the session.
    test::ServerProcess employerServer;
    const Employer employer { employerServer };
    const Employer own { server };
    const CompanyLink again = Employers::join(*vault, url(server.baseUrl()), own.invite(QStringLiteral("Eigene AG")), account.recoveryKey);
    const CompanyLink away = Employers::join(*vault, url(employerServer.baseUrl()), employer.invite(QStringLiteral("Fremde KG")), account.recoveryKey);
    EXPECT_EQ(Employers::links(*vault), (std::vector<CompanyLink> { away, again }));

    // The first listed link cannot be listed (its server is gone): skipped.
    const auto signer = Ed25519PrivateKey::generate();
    employer.sendPayslip(away.id, QStringLiteral("Fremde KG"), QStringLiteral("a.pdf"), "a", signer);
    own.sendPayslip(again.id, QStringLiteral("Eigene AG"), QStringLiteral("b.pdf"), "b", signer);
    own.sendPayslip(again.id, QStringLiteral("Eigene AG"), QStringLiteral("c.pdf"), "c", signer);
    employerServer.stop();
    std::vector<Filed> filed;
    EXPECT_EQ(fileAll(*vault, account.recoveryKey, &filed), 2);
    employerServer.restart();
    EXPECT_EQ(fileAll(*vault, account.recoveryKey, &filed), 1);
    EXPECT_EQ(filed.back().linkID, away.id);

    // Join links must name a safe address before anything is sent. (The
    // lambda captures `address` by name: clang 14 cannot capture a binding.)
    const std::vector<CompanyLink> before = Employers::links(*vault);
    for (const auto& [address, expected] : std::vector<std::pair<QString, ServerError::Case>> {
             { QStringLiteral("http://employer.example"), ServerError::Case::insecure },
             { QStringLiteral("https://user:pw@127.0.0.1:%1").arg(employerServer.port()), ServerError::Case::invalidURL },
             { QStringLiteral("ftp://127.0.0.1:%1").arg(employerServer.port()), ServerError::Case::invalidURL } }) {
        EXPECT_EQ(test::expectThrow<ServerError>([&, &address = address] { (void)Employers::join(*vault, url(address), QStringLiteral("t"), account.recoveryKey); }).errorCase(), expected)
            << address.toStdString();
    }
    EXPECT_EQ(Employers::links(*vault), before);

    // Leaving while the server is unreachable still forgets on this device.
    employerServer.stop();
    Employers::leave(*vault, away);
    EXPECT_EQ(Employers::links(*vault), std::vector<CompanyLink> { before.at(1) });
    EXPECT_FALSE(Employers::token(away));
}

TEST_F(EmployersTest, RejoiningReplacesTheLinkAndAnswersWithoutTokenStoreNothing)
{
    test::ScriptedServer scripted;
    const Url address = url(scripted.url().toString());
    scripted.respond(200, R"({"id":"L1","company":"Alt GmbH","inboxToken":"token-1"})");
    scripted.respond(200, R"({"id":"L2","company":"Zweite GmbH","inboxToken":"token-2"})");
    scripted.respond(200, R"({"id":"L1","company":"Neu GmbH","inboxToken":"token-3"})");
    const CompanyLink first = Employers::join(*vault, address, QStringLiteral("t"), account.recoveryKey);
    const CompanyLink second = Employers::join(*vault, address, QStringLiteral("t"), account.recoveryKey);
    Employers::pin(QStringLiteral("a2V5"), first, *vault);
    const CompanyLink again = Employers::join(*vault, address, QStringLiteral("t"), account.recoveryKey);
    EXPECT_EQ(Employers::links(*vault), (std::vector<CompanyLink> { { QStringLiteral("L1"), QStringLiteral("Neu GmbH"), address, std::nullopt }, second }));
    EXPECT_EQ(Employers::token(again), QStringLiteral("token-3"));
    Employers::forget(*vault);

    scripted.respond(200, R"({"id":"link-without-token","company":"Leer GmbH"})");
    const auto error = test::expectThrow<ServerError>([&] {
        (void)Employers::join(*vault, url(scripted.url().toString()), QStringLiteral("t"), account.recoveryKey);
    });
    EXPECT_EQ(error.errorCase(), ServerError::Case::http);
    EXPECT_TRUE(error.message().contains(QStringLiteral("Der Server hat kein Postfach-Token geschickt."))) << error.what();
    EXPECT_TRUE(Employers::links(*vault).empty());
    EXPECT_FALSE(Keychain::get(QStringLiteral("kestrovalen-inbox:link-without-token")));
    // The fresh client carried no session.
    EXPECT_FALSE(scripted.lastRequest().hasHeader("authorization"));
}

TEST_F(EmployersTest, StoredListPinningAndForgetting)
{
    const test::TestAccount other;
    QTemporaryDir otherRoot;
    const auto otherVault = other.open(otherRoot.path());

    // Nothing stored, or something unreadable, is no links.
    EXPECT_TRUE(Employers::links(*vault).empty());
    Employers::settings()->setValue(QStringLiteral("kestrovalen.companies.") + lowerUuid(account.keys.accountID()), QByteArray("{broken"));
    EXPECT_TRUE(Employers::links(*vault).empty());

    const CompanyLink a { QStringLiteral("A"), QStringLiteral("A GmbH"), url(QStringLiteral("https://a.example")), QStringLiteral("k1") };
    const CompanyLink b { QStringLiteral("B"), QStringLiteral("B AG"), url(QStringLiteral("https://b.example")), std::nullopt };
    Employers::save({ a, b }, *vault);
    Employers::save({ b }, *otherVault);
    // The links stay where they are whatever name the running program gives itself.
    const QString programName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("ein-anderes-programm"));
    EXPECT_EQ(Employers::links(*vault).size(), 2u);
    QCoreApplication::setApplicationName(programName);
    Keychain::set("token-a", QStringLiteral("kestrovalen-inbox:A"));
    EXPECT_EQ(Employers::token(a), QStringLiteral("token-a"));

    Employers::pin(std::nullopt, a, *vault);
    Employers::pin(QStringLiteral("k2"), b, *vault);
    Employers::pin(QStringLiteral("k3"), CompanyLink { QStringLiteral("gone"), {}, {}, {} }, *vault);
    EXPECT_EQ(Employers::links(*vault), (std::vector<CompanyLink> { { a.id, a.company, a.server, std::nullopt }, { b.id, b.company, b.server, QStringLiteral("k2") } }));

    Employers::forget(*vault);
    EXPECT_TRUE(Employers::links(*vault).empty());
    EXPECT_FALSE(Employers::token(a));
    EXPECT_EQ(Employers::links(*otherVault), std::vector<CompanyLink> { b });
}

// Another program changes a setting of its own while a write of the links
// holds what it read of the settings file. Its change survives that write,
// whether the write succeeds or fails at any call of the disk after reading.
TEST_F(EmployersTest, AnotherProgramsChangeSurvivesAWriteOfTheLinks)
{
    using test::FailingDisk;
    const QString path = Employers::settings()->fileName();
    const QString folder = QFileInfo(path).path();
    const QString key = QStringLiteral("kestrovalen.companies.") + lowerUuid(account.keys.accountID());
    const CompanyLink a { QStringLiteral("A"), QStringLiteral("A GmbH"), url(QStringLiteral("https://a.example")), std::nullopt };
    const CompanyLink b { QStringLiteral("B"), QStringLiteral("B AG"), url(QStringLiteral("https://b.example")), std::nullopt };
    const std::vector<CompanyLink> before { a };
    const std::vector<CompanyLink> after { b, a };

    // What the file on disk holds, past any cache.
    const auto held = [&](const QString& name) {
        const auto bytes = PrivateFile::read(path);
        QTemporaryFile copy;
        EXPECT_TRUE(copy.open());
        copy.write(bytes.value_or(QByteArray()));
        copy.flush();
        return QSettings(copy.fileName(), QSettings::IniFormat).value(name);
    };
    // The other program writes as QSettings does: under the settings' lock,
    // the file as it is then, changed and put in place whole.
    const auto otherWrites = [&](const QString& value) {
        QTemporaryFile copy;
        ASSERT_TRUE(copy.open());
        copy.write(PrivateFile::read(path).value_or(QByteArray()));
        copy.flush();
        {
            QSettings changed(copy.fileName(), QSettings::IniFormat);
            changed.setValue(QStringLiteral("andere/einstellung"), value);
        }
        QFile in(copy.fileName());
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        PrivateFile::write(path, in.readAll());
    };

    struct Case {
        std::optional<FailingDisk::Fault> fault;
        std::string name;
    };
    // The calls that the write makes after it read, counted once.
    std::vector<Case> cases { { std::nullopt, "none" } };
    {
        Employers::save(before, *vault);
        std::optional<FailingDisk> counter;
        Employers::detail::afterReading = [&] { counter.emplace(QStringList { folder }); };
        Employers::save(after, *vault);
        Employers::detail::afterReading = {};
        for (const FailingDisk::Call call : FailingDisk::calls) {
            for (qint64 nth = 1; nth <= counter->count(call); ++nth)
                cases.push_back({ FailingDisk::Fault { call, nth, EIO, false, {} },
                    std::string(FailingDisk::name(call)) + " " + std::to_string(nth) });
        }
        counter.reset();
    }
    ASSERT_GT(cases.size(), 3u);

    int round = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Employers::save(before, *vault);
        const QString value = QStringLiteral("Wert %1").arg(++round);
        bool waited = false;
        std::optional<FailingDisk> disk;
        Employers::detail::afterReading = [&] {
            QLockFile lock(path + QStringLiteral(".lock"));
            if (lock.tryLock(0))
                otherWrites(value);
            else
                waited = true;
            if (row.fault)
                disk.emplace(QStringList { folder }, *row.fault);
        };
        bool failed = false;
        try {
            Employers::save(after, *vault);
        } catch (const std::exception&) {
            failed = true;
        }
        Employers::detail::afterReading = {};
        disk.reset();
        // A lock that a failed removal left belongs to this process.
        QFile::remove(path + QStringLiteral(".lock"));
        if (waited) {
            QLockFile lock(path + QStringLiteral(".lock"));
            ASSERT_TRUE(lock.lock());
            otherWrites(value);
        }
        EXPECT_EQ(held(QStringLiteral("andere/einstellung")).toString(), value);
        const auto links = CompanyLink::decode(held(key).toByteArray()).value_or(std::vector<CompanyLink> {});
        EXPECT_TRUE(links == after || (failed && links == before)) << "failed " << failed;
    }
}

// Another start of the program changes the list itself just before a change
// here takes the settings' lock: the change here is made to that list, not
// to the one read before, whether it pins a key, leaves or forgets.
TEST_F(EmployersTest, AChangeOfTheListByAnotherProgramIsNotWrittenOver)
{
    const QString path = Employers::settings()->fileName();
    const QString key = QStringLiteral("kestrovalen.companies.") + lowerUuid(account.keys.accountID());
    const CompanyLink a { QStringLiteral("A"), QStringLiteral("A GmbH"), url(QStringLiteral("https://a.example")), std::nullopt };
    const CompanyLink b { QStringLiteral("B"), QStringLiteral("B AG"), url(QStringLiteral("https://b.example")), std::nullopt };
    const CompanyLink c { QStringLiteral("C"), QStringLiteral("C KG"), url(QStringLiteral("https://c.example")), std::nullopt };
    // As QSettings in the other program writes: under the lock, the file as
    // it is then, changed and put in place whole.
    const auto otherAdds = [&](const CompanyLink& link) {
        QLockFile lock(path + QStringLiteral(".lock"));
        ASSERT_TRUE(lock.lock());
        QTemporaryFile copy;
        ASSERT_TRUE(copy.open());
        copy.write(PrivateFile::read(path).value_or(QByteArray()));
        copy.flush();
        {
            QSettings changed(copy.fileName(), QSettings::IniFormat);
            auto list = CompanyLink::decode(changed.value(key).toByteArray()).value_or(std::vector<CompanyLink> {});
            list.push_back(link);
            changed.setValue(key, CompanyLink::encode(list));
        }
        QFile in(copy.fileName());
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        PrivateFile::write(path, in.readAll());
    };
    const auto once = [&](const CompanyLink& link) {
        Employers::detail::beforeLocking = [&otherAdds, link, fired = false]() mutable {
            if (!std::exchange(fired, true))
                otherAdds(link);
        };
    };

    Employers::save({ a, b }, *vault);
    once(c);
    Employers::pin(QStringLiteral("k"), b, *vault);
    CompanyLink pinned = b;
    pinned.signingKey = QStringLiteral("k");
    EXPECT_EQ(Employers::links(*vault), (std::vector<CompanyLink> { a, pinned, c }));

    const CompanyLink d { QStringLiteral("D"), QStringLiteral("D eG"), url(QStringLiteral("https://d.example")), std::nullopt };
    once(d);
    Employers::leave(*vault, a);
    EXPECT_EQ(Employers::links(*vault), (std::vector<CompanyLink> { pinned, c, d }));
    Employers::detail::beforeLocking = {};
}

// Inbox filing pins keys on its own thread while the settings join and
// leave on others: no change may write back a list read before another's.
TEST_F(EmployersTest, ChangesFromManyThreadsAreAllKept)
{
    constexpr int count = 8;
    std::vector<CompanyLink> stored;
    for (int i = 0; i < count; ++i)
        stored.push_back({ QString::number(i), QStringLiteral("Firma %1").arg(i), url(QStringLiteral("https://e.example")), std::nullopt });
    Employers::save(stored, *vault);
    for (int round = 0; round < 5; ++round) {
        std::latch start(count);
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                Employers::pin(QStringLiteral("k%1-%2").arg(i).arg(round), stored[std::size_t(i)], *vault);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        for (int i = 0; i < count; ++i)
            stored[std::size_t(i)].signingKey = QStringLiteral("k%1-%2").arg(i).arg(round);
        ASSERT_EQ(Employers::links(*vault), stored) << "round " << round;
    }
}

TEST(Employers, SameServerComparesTheTextAsWritten)
{
    struct Row {
        const char* a;
        const char* b;
        bool same;
    } rows[] = {
        { "https://a.example/", "https://a.example", true },
        { "https://a.example//", "https://a.example", true },
        { "https://A.example", "https://a.example", false },
        { "https://a.example:443", "https://a.example", false },
        { "http://a.example", "https://a.example", false },
        { "https://a.example/x", "https://a.example", false },
    };
    for (const Row& row : rows)
        EXPECT_EQ(Employers::same(url(QString::fromLatin1(row.a)), url(QString::fromLatin1(row.b))), row.same) << row.a << " " << row.b;
}
