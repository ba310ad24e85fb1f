/*
 * Runs the application model against a server process, a scheduler the tests move by hand and an
 * authenticator they answer for. A ModelTest usually creates an account in a temporary data
 * folder, starts a model on it, waits until both background loops are parked in the scheduler,
 * then changes something and waits for the state that follows. The tests outside that fixture use
 * a bare rig without an account. Results arrive through the event loop, hence the many calls to
 * waitUntil and await.
 */
#include "ModelTestSupport.h"
#include "support/ServerProcess.h"
#include "kit/storage/VaultTestSupport.h"
#include "support/RecognitionFixtures.h"

#include "app/model/AppModel.h"
#include "kit/network/ServerChoice.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/Vault.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/Keychain.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kestrovalen;
using namespace kestrovalen::test;
using namespace std::chrono_literals;

namespace {

// Each test gets its own application-data folder: the account file is one
// per user.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previous = qgetenv("XDG_DATA_HOME");
        // From here on the account file is read and written in the temporary folder, so this has
        // to come before an account is created or a model is started.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path()));
    }
    void TearDown() override { qputenv("XDG_DATA_HOME", m_previous); }

    ServerChoice server() const { return ServerChoice {QUrl(m_server.baseUrl()), false}; }
    // Creates an account on the test server and leaves it in the data folder, where a model finds
    // it at its start. The vault returned with it lets a test add documents behind the model's
    // back.
    Accounts::Created createAccount()
    {
        return Accounts::create(server(), std::nullopt, QStringLiteral("Testrechner"), std::nullopt);
    }
    // Starts a model on the saved account and waits until its first sync ended.
    std::unique_ptr<AppModel> startedModel()
    {
        auto model = std::make_unique<AppModel>(m_rig.services());
        model->start();
        // Leaving the loading phase says that the account was read, not that the first sync is
        // over; the next wait covers that. It needs an account, because without one no loop is
        // ever scheduled.
        waitUntil([&] { return model->phase() != AppModel::Phase::loading; });
        waitUntil([&] { return m_rig.scheduler.pending() >= 2; }); // both loops wait for their next pass
        return model;
    }

    // Members are destroyed in reverse order, so the rig goes before the server, and the server
    // before the folder. A model is local to its test and is gone before all three.
    QTemporaryDir m_home;
    ServerProcess m_server;
    ModelRig m_rig;

private:
    QByteArray m_previous;
};

} // namespace

TEST(ModelFields, NotifyOnlyOnChangeExceptTheFieldsWithoutEquality)
{
    ModelRig rig;
    AppModel model(rig.services());
    QSignalSpy selection(&model, &AppModel::selectionChanged);
    QSignalSpy drafts(&model, &AppModel::draftsChanged);
    QSignalSpy search(&model, &AppModel::searchChanged);

    model.setSelection(SidebarItem::overview()); // the initial value
    model.setSelection(SidebarItem::ofKind(DocumentKind::payslip));
    model.setSelection(SidebarItem::ofKind(DocumentKind::payslip));
    model.setSelection(SidebarItem::ofKind(DocumentKind::invoice));
    // Four calls, two changes: the first sets what is already there and the third repeats the
    // second.
    EXPECT_EQ(selection.count(), 2);

    model.setDrafts({});
    model.setDrafts({});
    // Drafts cannot be compared, so setting an empty list over an empty list is still announced.
    EXPECT_EQ(drafts.count(), 2);

    model.setSearch(QStringLiteral("Lohn"));
    model.setSearch(QStringLiteral("Lohn"));
    EXPECT_EQ(search.count(), 1);

    EXPECT_FALSE(model.hasFilter());
    // A tag filter counts as set as soon as it holds a string, even a null one; no filter is the
    // absence of a value.
    model.setFilterTag(QString());
    EXPECT_TRUE(model.hasFilter());
}

TEST(ModelFields, SidebarItemsAndSyncStatesCompareByCaseAndValue)
{
    EXPECT_NE(SidebarItem::ofKind(DocumentKind::payslip), SidebarItem::ofKind(DocumentKind::invoice));
    EXPECT_NE(SidebarItem::overview(), SidebarItem::all());
    // The hash takes in the kind as well as the case. With the case alone, the items of all kinds
    // would collide in a hash table.
    EXPECT_NE(qHash(SidebarItem::ofKind(DocumentKind::payslip)), qHash(SidebarItem::ofKind(DocumentKind::invoice)));
    EXPECT_EQ(SyncState::error(QStringLiteral("a")), SyncState::error(QStringLiteral("a")));
    EXPECT_NE(SyncState::error(QStringLiteral("a")), SyncState::error(QStringLiteral("b")));
}

TEST_F(ModelTest, WithoutAnAccountStartEndsInOnboardingWithoutLoops)
{
    AppModel model(m_rig.services());
    model.start();
    waitUntil([&] { return model.phase() != AppModel::Phase::loading; });
    EXPECT_EQ(model.phase(), AppModel::Phase::onboarding);
    EXPECT_FALSE(model.error());
    // With no account there is nothing to sync, so the start must not leave a pass waiting.
    EXPECT_EQ(m_rig.scheduler.pending(), 0u);
}

TEST_F(ModelTest, AnUnreadableAccountFileEndsInOnboardingWithItsError)
{
    // The account's key cannot be opened: the start says why.
    (void)createAccount();
    QFile file(Accounts::accountFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
    // Closed first, because a QFile that is still open cannot be opened again for writing.
    file.close();
    // If the field had another name, the line below would merely add an unused one and the account
    // would still open.
    ASSERT_TRUE(record.contains(QStringLiteral("wrappedMasterKey")));
    // The other fields stay as they were, so the file still reads as an account and it is the key
    // that fails.
    record[QStringLiteral("wrappedMasterKey")] = QStringLiteral("kein Schlüssel!");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(record).toJson());
    file.close();
    AppModel model(m_rig.services());
    model.start();
    waitUntil([&] { return model.phase() != AppModel::Phase::loading; });
    EXPECT_EQ(model.phase(), AppModel::Phase::onboarding);
    EXPECT_EQ(model.error(), QStringLiteral("Verschlüsselte Daten sind beschädigt."));
    EXPECT_FALSE(model.vault());

    // A file that is no account at all counts as no account: nothing to report.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("{ nicht lesbar");
    file.close();
    // A second model, because the first one already holds the error of the damaged key.
    AppModel fresh(m_rig.services());
    fresh.start();
    waitUntil([&] { return fresh.phase() != AppModel::Phase::loading; });
    EXPECT_EQ(fresh.phase(), AppModel::Phase::onboarding);
    EXPECT_FALSE(fresh.error());
}

TEST_F(ModelTest, RestoredAccountIsReadyOrLockedAndUnlocksOnlyWithTheOwner)
{
    const auto created = createAccount();
    // Added through the vault before a model exists, so its upload is still owed when the first
    // pass runs.
    created.vault->add(makeDocument(QStringLiteral("Lohnabrechnung")), "Datei");

    auto ready = startedModel();
    EXPECT_EQ(ready->phase(), AppModel::Phase::ready);
    EXPECT_EQ(ready->documents().size(), 1);
    EXPECT_EQ(ready->syncState(), SyncState::idle());
    EXPECT_EQ(ready->pendingChanges(), 0); // the first pass uploaded it
    ready.reset();

    // Set between the two models, so it takes effect when the second one starts.
    m_rig.settings.setValue(QStringLiteral("lock.enabled"), true);
    auto locked = startedModel();
    EXPECT_EQ(locked->phase(), AppModel::Phase::locked);

    // A refusal is an ordinary outcome: unlock() finishes without throwing and the phase stays
    // locked.
    m_rig.authenticator.answer = false;
    await(locked->unlock());
    EXPECT_EQ(locked->phase(), AppModel::Phase::locked);

    m_rig.authenticator.answer = true;
    await(locked->unlock());
    EXPECT_EQ(locked->phase(), AppModel::Phase::ready);
    EXPECT_EQ(m_rig.authenticator.reasons.last(), QStringLiteral("Kestrovalen entsperren"));

    locked->lockNow();
    EXPECT_EQ(locked->phase(), AppModel::Phase::locked);
    // With the lock switched off, unlock() leads to ready and the lockNow() after it has no
    // effect.
    m_rig.settings.setValue(QStringLiteral("lock.enabled"), false);
    await(locked->unlock());
    locked->lockNow();
    EXPECT_EQ(locked->phase(), AppModel::Phase::ready);
}

TEST_F(ModelTest, RequestsDuringASyncMakeExactlyOneFollowUp)
{
    const auto created = createAccount();
    auto model = startedModel();
    int runs = 0;
    // Counts the changes to syncing, so a run is counted when it starts and not when it ends.
    QObject::connect(model.get(), &AppModel::syncStateChanged, model.get(), [&] {
        if (model->syncState() == SyncState::syncing())
            ++runs;
    });
    // Four requests in all: the first starts a run, and the three made during it share a single
    // follow-up, which gives two runs.
    const QFuture<void> first = model->sync();
    (void)model->sync();
    (void)model->sync();
    (void)model->sync();
    await(first);
    // Waits for both conditions, since the first future may finish before the follow-up has begun,
    // when one run is all there is to count.
    waitUntil([&] { return runs == 2 && model->syncState() == SyncState::idle(); });
    // One more turn of the event loop gives a third run, if one were queued, the chance to show.
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 2);
}

TEST_F(ModelTest, AnExpiredSessionIsRenewedOnce)
{
    const auto created = createAccount();
    auto model = startedModel();
    // Counted before the token is spoilt, as a baseline for the one session the renewal adds.
    const std::size_t before = model->vault()->client().sessions().size();
    // Changes the token in the client alone. The server still holds the old session but does not
    // know this token, so it refuses the next request.
    model->vault()->client().setToken(QStringLiteral("abgelaufen"));
    syncFully(*model);
    EXPECT_EQ(model->syncState(), SyncState::idle());

    // One new session, signed in under the computer's name and kept for the next start.
    const std::vector<DeviceSession> sessions = model->vault()->client().sessions();
    // The old session is still listed beside the new one, so the count goes up by one. A renewal
    // that ran twice would make it two.
    ASSERT_EQ(sessions.size(), before + 1);
    const auto current = std::find_if(sessions.begin(), sessions.end(), [](const DeviceSession& s) { return s.current; });
    ASSERT_NE(current, sessions.end());
    EXPECT_EQ(current->deviceName, QStringLiteral("Testrechner"));
    // The entry is named after the account's ID in lower case. It must hold the new token, or the
    // next start would use the expired one again.
    const std::optional<QByteArray> kept = Keychain::get(QStringLiteral("session:") + lowerUuid(created.vault->record().accountID));
    ASSERT_TRUE(kept);
    EXPECT_NE(*kept, QByteArray("abgelaufen"));

    // A sync with the renewed session needs no renewal.
    syncFully(*model);
    EXPECT_EQ(model->syncState(), SyncState::idle());
    // The same count as before this sync: signing in again would have added a session.
    EXPECT_EQ(model->vault()->client().sessions().size(), before + 1);
}

TEST_F(ModelTest, ADeadServerGivesOfflineAndTheLoopGoesOn)
{
    const auto created = createAccount();
    auto model = startedModel();
    m_server.kill();
    // Time stands still until a test moves it, so this step is what makes the next pass due.
    m_rig.scheduler.advance(60s);
    waitUntil([&] { return model->syncState() == SyncState::offline(); });
    // The failed pass has to queue its successor before time moves on again; otherwise the second
    // advance would find nothing due.
    waitUntil([&] { return m_rig.scheduler.pending() >= 2; });
    // Being offline is a sync state and not an error to put before the user.
    EXPECT_FALSE(model->error());

    m_server.restart();
    m_rig.scheduler.advance(60s);
    waitUntil([&] { return model->syncState() == SyncState::idle(); });
}

TEST_F(ModelTest, ADocumentAddedOnAnotherDeviceAppearsAfterALoopPass)
{
    const auto created = createAccount();
    auto model = startedModel();
    EXPECT_TRUE(model->documents().isEmpty());

    // The other device keeps its own data folder.
    QTemporaryDir otherHome;
    // The data folder decides which account file is used, so switching it lets one process act as
    // two devices.
    qputenv("XDG_DATA_HOME", QFile::encodeName(otherHome.path()));
    const auto other = Accounts::signIn(server(), created.recoveryKey, QStringLiteral("Zweitgerät"), std::nullopt);
    other->add(makeDocument(QStringLiteral("Mietvertrag")), "Vertrag");
    // Uploads the document at once. The second vault has no model and no loop that would do it
    // later.
    other->sync();
    // Switched back before the next pass, so that the first model goes on working in its own
    // folder.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path()));

    m_rig.scheduler.advance(60s);
    waitUntil([&] { return model->documents().size() == 1; });
    EXPECT_EQ(model->documents().first().title, QStringLiteral("Mietvertrag"));
}

TEST_F(ModelTest, DocumentOperationsStoreRereadAndDelete)
{
    const auto created = createAccount();
    auto model = startedModel();
    Document stored = model->vault()->add(makeDocument(QStringLiteral("Abrechnung")), "kein PDF");
    // The vault was changed past the model, whose list does not show the new document until it is
    // reloaded.
    await(model->reload());
    ASSERT_TRUE(model->document(stored.id));
    EXPECT_FALSE(model->document(QUuid::createUuid()));
    EXPECT_FALSE(model->document(std::nullopt));
    // The search reads what the documents hold now, not what it saw before.
    model->setSearch(QStringLiteral("GEPRUFT"));
    // Nothing matches yet. The search stays set while the document changes below, so a result kept
    // from this call would be noticed.
    EXPECT_TRUE(model->visibleDocuments().isEmpty());

    stored.notes = QStringLiteral("geprüft");
    const QFuture<bool> updated = model->update(stored);
    await(updated);
    EXPECT_TRUE(updated.result());
    // No reload in between: update() itself brings the model's list up to date. The capital
    // "GEPRUFT" then finds "geprüft", since the search ignores case and umlaut dots.
    EXPECT_EQ(model->document(stored.id)->notes, QStringLiteral("geprüft"));
    ASSERT_EQ(model->visiblePositions().size(), 1);
    // Visible positions are indexes into documents(), so they hold for the list as it is now and
    // not after a change to it.
    EXPECT_EQ(model->documents().at(model->visiblePositions().first()).id, stored.id);
    model->setSearch({});

    // The file is no PDF: reading it again fails with the recogniser's text.
    const QFuture<std::optional<Document>> reread = model->reread(stored);
    await(reread);
    // A failed reading gives an empty result and sets error(); it does not throw.
    EXPECT_FALSE(reread.result());
    EXPECT_TRUE(model->error());

    await(model->deleteDocument(stored));
    EXPECT_FALSE(model->document(stored.id));
}

TEST_F(ModelTest, ResetForgetsTheAccountAndKeepsWhatTheUserSetAndWasTold)
{
    const auto created = createAccount();
    created.vault->add(makeDocument(QStringLiteral("Ausweis")), "Datei");
    auto model = startedModel();
    model->setDrafts({ImportDraft {}});
    model->setSelection(SidebarItem::all());
    model->setSearch(QStringLiteral("Lohn"));
    model->setFilterYear(2025);
    model->setFilterIssuer(QStringLiteral("Muster GmbH"));
    model->setFilterTag(QStringLiteral("Steuer"));
    model->setError(QStringLiteral("Ein Fehler"));
    model->setArchiveMessage(QStringLiteral("Archiv fertig"));
    // Kept in a variable, as the random ID could not be written down again for the comparison
    // after the reset.
    const QSet<QUuid> shared {QUuid::createUuid()};
    model->setShareSelection(shared);
    model->open(QStringLiteral("kestrovalen://join?s=https%3A%2F%2Fpost.muster.example&t=inv_abc"));
    // Makes sure that the link was understood; otherwise the check for the waiting invitation at
    // the end would mean nothing.
    ASSERT_TRUE(model->pendingJoin());
    model->setPairingRequest(PairingRequest {QStringLiteral("p1"), QStringLiteral("Neuer Rechner"), QStringLiteral("AAAA"), {}});
    const std::optional<QDateTime> lastSync = model->lastSync();
    // The first sync is over once startedModel() returns, so there is a time to compare with.
    ASSERT_TRUE(lastSync);
    QSignalSpy resetSpy(model.get(), &AppModel::accountReset);

    // Takes effect before it returns, so the checks below follow without waiting.
    model->reset();
    EXPECT_FALSE(model->vault());
    EXPECT_TRUE(model->documents().isEmpty());
    EXPECT_TRUE(model->drafts().isEmpty());
    EXPECT_EQ(model->selection(), SidebarItem::overview());
    EXPECT_EQ(model->phase(), AppModel::Phase::onboarding);
    EXPECT_EQ(resetSpy.count(), 1);
    // A device that asked the old account is never answered with the next one's key.
    EXPECT_FALSE(model->pairingRequest());
    // What the user typed and was told, and a waiting invitation, stay.
    EXPECT_EQ(model->search(), QStringLiteral("Lohn"));
    EXPECT_EQ(model->filterYear(), 2025);
    EXPECT_EQ(model->filterIssuer(), QStringLiteral("Muster GmbH"));
    EXPECT_EQ(model->filterTag(), QStringLiteral("Steuer"));
    EXPECT_EQ(model->error(), QStringLiteral("Ein Fehler"));
    EXPECT_EQ(model->archiveMessage(), QStringLiteral("Archiv fertig"));
    EXPECT_EQ(model->shareSelection(), shared);
    EXPECT_EQ(model->syncState(), SyncState::idle());
    EXPECT_EQ(model->lastSync(), lastSync);
    // The loops are gone: passes still pending do nothing.
    m_rig.scheduler.advance(120s);
    // The advance has run what was still queued, and none of those passes queued another.
    EXPECT_EQ(m_rig.scheduler.pending(), 0u);
    ASSERT_TRUE(model->pendingJoin());
    // The token is the t parameter of the link opened above.
    EXPECT_EQ(model->pendingJoin()->token, QStringLiteral("inv_abc"));
}

TEST(ModelDocuments, ExportNamesAreSafeFileNames)
{
    struct Case {
        QString title;
        QString expected;
    };
    // A slash becomes a hyphen and control characters drop out. A title that is empty or just dots
    // gives way to the title of the document's kind, here "Lohnabrechnung". The dots in
    // "../../etc/passwd" may stay, because without slashes they no longer lead to another folder.
    const QList<Case> cases {
        {QStringLiteral("Lohn 03/2026"), QStringLiteral("Lohn 03-2026.pdf")},
        {QStringLiteral(".."), QStringLiteral("Lohnabrechnung.pdf")},
        {QStringLiteral(""), QStringLiteral("Lohnabrechnung.pdf")},
        {QStringLiteral("a\nb\tc"), QStringLiteral("abc.pdf")},
        {QStringLiteral("../../etc/passwd"), QStringLiteral("..-..-etc-passwd.pdf")},
    };
    for (const Case& c : cases) {
        Document document;
        document.kind = DocumentKind::payslip;
        document.title = c.title;
        EXPECT_EQ(AppModel::exportFileName(document), c.expected) << c.title.toStdString();
    }
    Document longTitle;
    // The letter takes two bytes in UTF-8, so the title is 600 bytes long. With 4 bytes for ".pdf"
    // there is room for 251, which is 125 whole letters; a cut at 255 characters would still be
    // about twice too long.
    longTitle.title = QString(300, QChar(0x00e4));
    EXPECT_LE(AppModel::exportFileName(longTitle).toUtf8().size(), 255);
}

TEST(ModelDocuments, WithoutAVaultFileFailsWithNotFoundAndChangesDoNothing)
{
    ModelRig rig;
    AppModel model(rig.services());
    const QFuture<QByteArray> file = model.file(Document {});
    await(file);
    // The failure travels in the future and is thrown when the result is asked for, not by the
    // call to file().
    EXPECT_THROW((void)file.result(), ServerError);
    await(model.update(Document {}));
    await(model.deleteDocument(Document {}));
    EXPECT_FALSE(model.error());
    await(model.exportDocument(Document {}));
    // The export has no result to carry a failure, so it reports the same case through error().
    EXPECT_EQ(model.error(), std::optional<QString>(QStringLiteral("Nicht gefunden.")));
}

TEST_F(ModelTest, RereadKeepsWhatTheUserTypedAndTheSendersVerdicts)
{
    const auto created = createAccount();
    auto model = startedModel();
    // A page with real text, so the recogniser has amounts to find. It mentions no church tax and
    // no signature, which sets up the two cases below.
    const QByteArray pdf = textPdf({{QStringLiteral("Musterwerk GmbH"), QStringLiteral("Entgeltabrechnung Maerz 2026"),
        QStringLiteral("Gesamtbrutto 4.250,00"), QStringLiteral("Lohnsteuer 629,00"),
        QStringLiteral("Nettoverdienst 2.702,50"), QStringLiteral("Auszahlungsbetrag 2.662,50")}});
    Document document = makeDocument(QStringLiteral("Lohnabrechnung"));
    document.issuer = QStringLiteral("Muster*");
    document.fields.clear();
    // Differs from the page on purpose: the page says 2.702,50, which would be 270250 cents, so
    // the value after reading shows which of the two won.
    document.fields.insert(QStringLiteral("net"), Field {FieldValue::money(100), FieldSource::user, std::nullopt});
    // Marked as extracted like the church tax below, yet it has to survive: the page cannot give
    // this verdict again.
    document.fields.insert(QStringLiteral("signature"), Field {FieldValue::text(QStringLiteral("invalid")), FieldSource::extracted, std::nullopt});
    document.fields.insert(QStringLiteral("signatureSigner"), Field {FieldValue::text(QStringLiteral("Musterwerk GmbH")), FieldSource::extracted, std::nullopt});
    document.fields.insert(QStringLiteral("churchTax"), Field {FieldValue::money(5), FieldSource::extracted, std::nullopt});
    const Document stored = model->vault()->add(document, pdf);

    const QFuture<std::optional<Document>> reread = model->reread(stored);
    await(reread);
    ASSERT_TRUE(reread.result()) << model->error().value_or(QString()).toStdString();
    const Document fresh = *reread.result();
    EXPECT_EQ(fresh.money(QStringLiteral("net")), 100); // the user's value wins
    // Amounts are kept in cents, so 4.250,00 on the page becomes 425000. The stored document had
    // no gross field, which shows that new values are taken over.
    EXPECT_EQ(fresh.money(QStringLiteral("gross")), 425000);
    EXPECT_FALSE(fresh.fields.contains(QStringLiteral("churchTax"))); // not on the page any more
    EXPECT_EQ(fresh.fields.value(QStringLiteral("signature")).value, FieldValue::text(QStringLiteral("invalid")));
    EXPECT_EQ(fresh.fields.value(QStringLiteral("signatureSigner")).value, FieldValue::text(QStringLiteral("Musterwerk GmbH")));
    EXPECT_TRUE(fresh.text.contains(QStringLiteral("Gesamtbrutto")));
    // Nothing is stored by reading again.
    await(model->reload());
    EXPECT_EQ(model->document(stored.id)->money(QStringLiteral("net")), 100);
}
