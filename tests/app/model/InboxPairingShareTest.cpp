// Employer inbox filing, join links, pairing approval and share links through
// the model, against the real server; the employer, the new device and the
// browser are played from the formats and the server's admin commands.
#include "app/employer/EmployerTestSupport.h"
#include "ModelFixture.h"
#include "ServiceUser.h"
#include "support/FormatPeers.h"
#include "support/RecognitionFixtures.h"

#include "app/detail/Badges.h"
#include "kit/crypto/Pairing.h"
#include "kit/crypto/PayslipSignature.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/network/ConnectRequest.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"
#include "kit/core/Url.h"
#include "kit/storage/Employers.h"
#include "kit/storage/Vault.h"

#include <QBuffer>
#include <QTemporaryFile>


using namespace kestrovalen;
using namespace kestrovalen::test;
using namespace std::chrono_literals;

namespace {

// The employer's side of one server, with its links' waiting items.
struct Employer : EmployerPeer {
    // id → (inbox key, waiting items) of every joined link.
    std::map<QString, std::pair<QByteArray, int>> links() const
    {
        // The admin command prints one link per line with tab-separated columns: the id in column
        // 0, the inbox key as Base64URL in column 3 and the number of waiting items in column 4. A
        // line therefore needs at least five columns. A key that does not decode becomes an empty
        // array and a count that is no number becomes 0, so neither stops the parsing.
        std::map<QString, std::pair<QByteArray, int>> out;
        for (const QString& line : server.admin({QStringLiteral("links")}).split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList columns = line.split(u'\t');
            out[columns.at(0)] = {Base64URL::decode(columns.at(3)).value_or(QByteArray()), columns.at(4).toInt()};
        }
        return out;
    }

    // Plays the employer's upload: builds the JSON header, has inboxMessage combine it with the
    // file and the link's inbox key, and hands the result to the server through a temporary file.
    // Without a signature the header has no such member at all. The company is only what the
    // header claims; it need not be the name the link was joined under.
    void send(const QString& linkID, const QString& name, const QString& type, const QByteArray& file,
        const std::optional<std::pair<QString, QString>>& signature,
        const QString& company = QStringLiteral("Muster GmbH")) const
    {
        // The texts go into the JSON unescaped, so they must hold no quotes or backslashes. The
        // object is left open here so that the signature can still be appended; the brace follows
        // after it.
        QString header = QStringLiteral(R"({"name":"%1","type":"%2","company":"%3")").arg(name, type, company);
        if (signature)
            header += QStringLiteral(R"(,"signature":{"key":"%1","sig":"%2"})").arg(signature->first, signature->second);
        header += u'}';
        // The file is removed when this object is destroyed, so it has to live until the admin
        // command has returned.
        QTemporaryFile message;
        if (!message.open())
            throw std::runtime_error("no temporary file");
        // The key is asked from the server on every send. An unknown link id makes at() throw
        // std::out_of_range.
        message.write(inboxMessage(header.toUtf8(), file, links().at(linkID).first));
        // The admin command gets only the file name, so buffered bytes must be written out before
        // it runs.
        message.flush();
        (void)server.admin({QStringLiteral("deliver"), QStringLiteral("--link"), linkID, message.fileName()});
    }

    // Bytes that are no sealed message at all.
    void sendGarbage(const QString& linkID) const
    {
        QTemporaryFile message;
        if (!message.open())
            throw std::runtime_error("no temporary file");
        // No inbox key is involved: these 80 bytes are delivered as they are, which gives the
        // model an item it cannot open.
        message.write(QByteArray(80, 'x'));
        message.flush();
        (void)server.admin({QStringLiteral("deliver"), QStringLiteral("--link"), linkID, message.fileName()});
    }
};

QByteArray png(const QImage& image) { return encoded(image, "PNG"); }

// Returns a copy of the first document whose title matches exactly, or nullopt, so callers check
// the result or first wait until the document is there.
std::optional<Document> titled(const AppModel& model, const QString& title)
{
    for (const Document& document : model.documents()) {
        if (document.title == title)
            return document;
    }
    return std::nullopt;
}

// Tells two kinds of absence apart: "-" means the document has no such field, "?" that the field
// is there but its value has no text. Comparing with "-" thus checks that a field was never set.
QString textOf(const Document& document, const QString& key)
{
    if (!document.fields.contains(key))
        return QStringLiteral("-");
    const FieldValue value = document.fields.value(key).value;
    return value.text().value_or(QStringLiteral("?"));
}

QString userToken(const ServerProcess& server)
{
    return serviceUserToken(server);
}

} // namespace

TEST_F(OperationsTest, InboxPayslipsAreFiledWithTheirVerdictsAndABadItemStaysAndIsToldOnce)
{
    const auto created = createAccount();
    auto model = startedModel();
    const Employer employer {m_server};
    const CompanyLink link = Employers::join(*model->vault(), *Url::parse(m_server.baseUrl()),
        employer.invite(QStringLiteral("Muster GmbH")), created.recoveryKey);

    const auto signer = Ed25519PrivateKey::generate();
    // The bytes are kept because January is needed three times: for its own delivery, as the wrong
    // content under March's signature, and for the repeated delivery later on.
    const QByteArray january = payslip(QStringLiteral("Januar"));
    const QByteArray february = payslip(QStringLiteral("Februar"));
    // The payslip is built with "Maerz", while the file name and the expected title say "März".
    const QByteArray march = payslip(QStringLiteral("Maerz"));
    employer.send(link.id, QStringLiteral("Januar.pdf"), QStringLiteral("application/pdf"), january,
        signPayslip(signer, QStringLiteral("Muster GmbH"), QStringLiteral("Januar.pdf"), january));
    // Delivered between two payslips, so that February and March also show that a refused item
    // does not end the run.
    employer.send(link.id, QStringLiteral("Notiz.txt"), QStringLiteral("text/plain"), "keine Abrechnung", std::nullopt);
    employer.send(link.id, QStringLiteral("Februar.pdf"), QStringLiteral("application/pdf"), february, std::nullopt);
    // Signed over other bytes than those sent: changed on the way.
    employer.send(link.id, QStringLiteral("März.pdf"), QStringLiteral("application/pdf"), march,
        signPayslip(signer, QStringLiteral("Muster GmbH"), QStringLiteral("März.pdf"), january));

    syncFully(*model);
    // Four items were delivered and three documents are expected: the note is the one left out.
    waitUntil([&] { return model->documents().size() == 3; });
    const std::optional<Document> valid = titled(*model, QStringLiteral("Lohnabrechnung Januar 2026"));
    const std::optional<Document> missing = titled(*model, QStringLiteral("Lohnabrechnung Februar 2026"));
    const std::optional<Document> invalid = titled(*model, QStringLiteral("Lohnabrechnung März 2026"));
    // The optionals are dereferenced below, so a missing document has to end the test here.
    ASSERT_TRUE(valid && missing && invalid);
    // The fingerprint is taken from the Base64URL text of the public key, the same form the link
    // stores.
    const QString code = PayslipSignature::fingerprint(Base64URL::encode(signer.publicKey()));
    EXPECT_EQ(textOf(*valid, QStringLiteral("signature")), QStringLiteral("valid"));
    EXPECT_EQ(textOf(*valid, QStringLiteral("signatureKey")), code);
    EXPECT_EQ(textOf(*missing, QStringLiteral("signature")), QStringLiteral("missing"));
    EXPECT_EQ(textOf(*missing, QStringLiteral("signatureKey")), QStringLiteral("-"));
    // A payslip with a failing signature is filed all the same; only its verdict differs.
    EXPECT_EQ(textOf(*invalid, QStringLiteral("signature")), QStringLiteral("invalid"));
    EXPECT_EQ(valid->issuer, QStringLiteral("Muster GmbH"));
    EXPECT_EQ(Employers::links(*model->vault()).at(0).signingKey, Base64URL::encode(signer.publicKey()));

    // The note stays on the server and is told once, not on every sync.
    EXPECT_EQ(model->error(), QStringLiteral("Abrechnung vom Arbeitgeber: Die Datei ist kein lesbares PDF."));
    // Of the four delivered items the three filed ones are gone from the server, which leaves the
    // note.
    EXPECT_EQ(employer.links().at(link.id).second, 1);
    model->dismissError(*model->error());
    syncFully(*model);
    EXPECT_FALSE(model->error());
    EXPECT_EQ(employer.links().at(link.id).second, 1);

    // A payslip already filed (its delete failed last time) is not filed twice.
    employer.send(link.id, QStringLiteral("Januar.pdf"), QStringLiteral("application/pdf"), january,
        signPayslip(signer, QStringLiteral("Muster GmbH"), QStringLiteral("Januar.pdf"), january));
    syncFully(*model);
    // Waiting for a count of three would succeed at once, since three documents are already there.
    // The explicit reload makes sure that a wrongly filed fourth would be seen.
    await(model->reload());
    EXPECT_EQ(model->documents().size(), 3);
    // The note and the copy made two waiting items; one is left, so the copy was removed from the
    // server although it was not filed.
    EXPECT_EQ(employer.links().at(link.id).second, 1);

    // A new signing key is marked and pinned anew.
    const auto other = Ed25519PrivateKey::generate();
    const QByteArray april = payslip(QStringLiteral("April"));
    employer.send(link.id, QStringLiteral("April.pdf"), QStringLiteral("application/pdf"), april,
        signPayslip(other, QStringLiteral("Muster GmbH"), QStringLiteral("April.pdf"), april));
    syncFully(*model);
    waitUntil([&] { return model->documents().size() == 4; });
    // April's signature is correct in itself. The verdict is "changed" and not "valid" because the
    // link held the first signer's key until now.
    EXPECT_EQ(textOf(*titled(*model, QStringLiteral("Lohnabrechnung April 2026")), QStringLiteral("signature")),
        QStringLiteral("changed"));
    EXPECT_EQ(Employers::links(*model->vault()).at(0).signingKey, Base64URL::encode(other.publicKey()));
}

TEST_F(OperationsTest, AValidSignatureNamesTheJoinedEmployerNotTheCompanyThePayslipPrints)
{
    const auto created = createAccount();
    auto model = startedModel();
    const Employer employer {m_server};
    const CompanyLink link = Employers::join(*model->vault(), *Url::parse(m_server.baseUrl()),
        employer.invite(QStringLiteral("Muster GmbH")), created.recoveryKey);

    // The sender signs, correctly, a payslip of another company, naming it in
    // the header as well.
    const QString other = QStringLiteral("Bankhaus Beispiel AG");
    const auto signer = Ed25519PrivateKey::generate();
    const QByteArray may = payslip(QStringLiteral("Mai"), other);
    // The company is passed to both signPayslip and send. With send's default the header would
    // name Muster GmbH while the signature was made for the other company.
    employer.send(link.id, QStringLiteral("Mai.pdf"), QStringLiteral("application/pdf"), may,
        signPayslip(signer, other, QStringLiteral("Mai.pdf"), may), other);

    syncFully(*model);
    waitUntil([&] { return model->documents().size() == 1; });
    const Document filed = model->documents().first();
    EXPECT_EQ(textOf(filed, QStringLiteral("signature")), QStringLiteral("valid"));
    // The issuer follows the payslip, while the banner below takes its name from the joined link;
    // the test needs the two to differ.
    EXPECT_EQ(filed.issuer, other);
    const std::optional<SignatureBadge::Banner> banner = SignatureBadge::banner(filed);
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->title, QStringLiteral("Signiert von Muster GmbH"));
    EXPECT_EQ(banner->explanation,
        QStringLiteral("Die Abrechnung kommt unverändert von Muster GmbH. Als Arbeitgeber steht darauf Bankhaus "
                       "Beispiel AG; das bestätigt die Signatur nicht. Schlüssel ")
            + PayslipSignature::fingerprint(Base64URL::encode(signer.publicKey())) + QStringLiteral("."));
}

TEST_F(OperationsTest, AnImageIsFiledOnceAndItemsThatFailAreSkippedAndToldOnceSeen)
{
    const auto created = createAccount();
    auto model = startedModel();
    const Employer employer {m_server};
    const CompanyLink link = Employers::join(*model->vault(), *Url::parse(m_server.baseUrl()),
        employer.invite(QStringLiteral("Muster GmbH")), created.recoveryKey);

    // An image payslip, and the same again as after a delete that failed: filed once.
    const QByteArray scan = png(textImage({QStringLiteral("Muster GmbH"), QStringLiteral("Entgeltabrechnung Mai 2026"),
        QStringLiteral("Auszahlungsbetrag 2.100,00")}, 150));
    employer.send(link.id, QStringLiteral("Mai.png"), QStringLiteral("image/png"), scan, std::nullopt);
    syncFully(*model);
    await(model->reload());
    ASSERT_EQ(model->documents().size(), 1);
    // Sent as image/png, stored as a PDF.
    EXPECT_EQ(model->documents().first().fileType, QStringLiteral("application/pdf"));
    employer.send(link.id, QStringLiteral("Mai.png"), QStringLiteral("image/png"), scan, std::nullopt);
    syncFully(*model);
    await(model->reload());
    EXPECT_EQ(model->documents().size(), 1);
    // Both deliveries are gone from the server, the filed one and the repeated one, and the
    // repetition raised no error.
    EXPECT_EQ(employer.links().at(link.id).second, 0);
    EXPECT_FALSE(model->error());

    // One item cannot be opened, one is no document: neither holds back the payslip behind them.
    const QString unreadable = QStringLiteral("Abrechnung vom Arbeitgeber: Die Datei ist kein lesbares PDF.");
    // The order matters for the message checked below: the garbage is refused first and the note
    // second, so the note's refusal is the one left standing.
    employer.sendGarbage(link.id);
    employer.send(link.id, QStringLiteral("Notiz.txt"), QStringLiteral("text/plain"), "keine Abrechnung", std::nullopt);
    employer.send(link.id, QStringLiteral("Juni.pdf"), QStringLiteral("application/pdf"), payslip(QStringLiteral("Juni")),
        std::nullopt);
    syncFully(*model);
    await(model->reload());
    EXPECT_EQ(model->documents().size(), 2);
    EXPECT_EQ(employer.links().at(link.id).second, 2);
    // Each refusal overwrote the last; the alert shows the note's.
    EXPECT_EQ(model->error(), unreadable);

    // Not seen yet: the next run says it again, and nothing more.
    syncFully(*model);
    EXPECT_EQ(model->error(), unreadable);
    // Dismissal goes by the text, so only the note's refusal counts as seen. The garbage item's
    // message was overwritten in both runs.
    model->dismissError(unreadable);
    EXPECT_FALSE(model->error());
    // The unopened item was never seen: its message comes now, once.
    syncFully(*model);
    ASSERT_TRUE(model->error());
    const QString unopened = *model->error();
    EXPECT_TRUE(unopened.startsWith(QStringLiteral("Abrechnung vom Arbeitgeber: "))) << unopened.toStdString();
    // The exact wording for the unopened item is left open: it must carry the common prefix and
    // differ from the note's message.
    EXPECT_NE(unopened, unreadable);
    model->dismissError(unopened);
    syncFully(*model);
    EXPECT_FALSE(model->error());
    // Dismissing silences the messages only; both items still wait on the server.
    EXPECT_EQ(employer.links().at(link.id).second, 2);
}

TEST(ModelJoinLinks, OnlySafeJoinLinksBecomeAPendingJoin)
{
    // Declared before the model, so it is destroyed after it.
    ModelRig rig;
    AppModel model(rig.services());
    struct Case {
        const char* link;
        bool taken;
    };
    const Case cases[] {
        {"kestrovalen://join?s=https%3A%2F%2Fpost.muster.example&t=inv_abc", true},
        {"kestrovalen://join?s=http%3A%2F%2F127.0.0.1%3A8080&t=inv_abc", true},
        {"kestrovalen://join?s=http%3A%2F%2Fpost.muster.example&t=inv_abc", false}, // plain http away from loopback
        {"kestrovalen://join?s=https%3A%2F%2Fich%3Ageheim%40post.muster.example&t=inv_abc", false},
        {"kestrovalen://join?s=ftp%3A%2F%2Fpost.muster.example&t=inv_abc", false},
        {"kestrovalen://join?s=kein%20server&t=inv_abc", false},
        {"kestrovalen://join?t=inv_abc", false},
        {"kestrovalen://join?s=https%3A%2F%2Fpost.muster.example", false},
        {"kestrovalen://join?s=https%3A%2F%2Fpost.muster.example&t=INV_abc", false},
        {"kestrovalen://join?s=https%3A%2F%2Fpost.muster.example&t=inv-abc", false},
        {"kestrovalen://pair?s=https%3A%2F%2Fpost.muster.example&t=inv_abc", false},
        {"https://join?s=https%3A%2F%2Fpost.muster.example&t=inv_abc", false},
    };
    for (const Case& c : cases) {
        // Cleared before each case, or a join accepted earlier could still be pending and make a
        // refused link look taken.
        model.setPendingJoin(std::nullopt);
        model.open(QString::fromLatin1(c.link));
        EXPECT_EQ(model.pendingJoin().has_value(), c.taken) << c.link;
    }
    model.open(QStringLiteral("kestrovalen://join?s=https%3A%2F%2Fpost.muster.example&t=inv_abc"));
    // The last case in the table is refused, so a good link was opened again to check what is
    // kept: the token as written and the server decoded.
    EXPECT_EQ(model.pendingJoin()->token, QStringLiteral("inv_abc"));
    EXPECT_EQ(model.pendingJoin()->server, QUrl(QStringLiteral("https://post.muster.example")));
}

TEST_F(OperationsTest, APairingIsApprovedOnlyAfterTheOwnerAuthenticated)
{
    const QString token = userToken(m_server);
    const auto created = Accounts::create(server(), std::nullopt, QStringLiteral("Testrechner"), token);
    bool inUse = false;
    AppServices services = OperationsTest::services(m_rig);
    // The callback refers to the local flag, so flipping that flag later changes what the running
    // model sees. The model is built by hand here because the callback must be replaced before
    // construction.
    services.inUse = [&] { return inUse; };
    auto model = std::make_unique<AppModel>(services);
    model->start();
    waitUntil([&] { return m_rig.scheduler.pending() >= 2; });
    ASSERT_EQ(model->phase(), AppModel::Phase::ready);
    waitUntil([&] { return model->vault()->client().userToken().has_value(); });

    // A second client with the same user token plays the new device and shows what the server
    // really holds.
    ServerClient newDevice {QUrl(m_server.baseUrl())};
    newDevice.setUserToken(token);
    // These keys stay with the new device. Only the public one is sent, and the sealed answer is
    // opened with them at the end.
    const Pairing::Keys waiting;
    const PairingRequest started = newDevice.startPairing(waiting.publicKey(), QStringLiteral("Neuer Rechner"));

    // Hidden away, the model does not look.
    m_rig.scheduler.advance(8s);
    // That nothing appears cannot be waited for. The test waits until at least two entries are
    // pending again and only then looks.
    waitUntil([&] { return m_rig.scheduler.pending() >= 2; });
    EXPECT_FALSE(model->pairingRequest());

    inUse = true;
    m_rig.scheduler.advance(8s);
    waitUntil([&] { return model->pairingRequest().has_value(); });
    // A copy, because the model drops its own request once it is approved, and the broken request
    // below is made from this one.
    const PairingRequest shown = *model->pairingRequest();
    EXPECT_EQ(shown.id, started.id);

    m_rig.authenticator.answer = false;
    await(model->approvePairing(shown));
    EXPECT_EQ(m_rig.authenticator.reasons.last(), QStringLiteral("Neuer Rechner mit deinem Notfallschlüssel koppeln"));
    EXPECT_TRUE(model->pairingRequest());
    // Asked from the server's side: after the refused authentication no sealed key was left there,
    // and the request stays open for another try.
    EXPECT_FALSE(newDevice.pairing(started.id).sealed);

    m_rig.authenticator.answer = true;
    await(model->approvePairing(shown));
    EXPECT_FALSE(model->pairingRequest());
    const PairingRequest answered = newDevice.pairing(started.id);
    ASSERT_TRUE(answered.sealed);
    // Opening takes the pairing's id as well as the keys, and must yield exactly the account's
    // recovery key.
    EXPECT_EQ(waiting.open(*answered.sealed, started.id), created.recoveryKey);

    // Seen once, never shown again in this run.
    m_rig.scheduler.advance(8s);
    waitUntil([&] { return m_rig.scheduler.pending() >= 2; });
    EXPECT_FALSE(model->pairingRequest());

    PairingRequest broken = shown;
    // Neither "*" nor "ü" belongs to the Base64URL alphabet. The authenticator still answers yes,
    // so the failure comes from the key and not from a refused prompt.
    broken.publicKey = QStringLiteral("kein*schlüssel");
    QFuture<void> refused = model->approvePairing(broken);
    await(refused);
    try {
        // waitForFinished rethrows the exception stored in the future, so it stands inside the
        // try, after await has let the future finish.
        refused.waitForFinished();
        ADD_FAILURE() << "a broken key must fail";
    } catch (const Pairing::Failure& failure) {
        EXPECT_EQ(failure.errorCase(), Pairing::Failure::Case::invalidKey);
    }
}

TEST_F(OperationsTest, ShareLinksNeedTheAccountServiceAndKeepTheKeyInTheFragment)
{
    {
        // This account is made without a user token: creating a share fails with ShareFailure,
        // while listing gives an empty list instead of an error.
        const auto plain = createAccount();
        auto model = startedModel();
        QFuture<QString> refused = model->createShare(Share::Sealed {"geheim", QStringLiteral("k")}, 7, 0);
        await(refused);
        EXPECT_THROW(refused.waitForFinished(), ShareFailure);
        const QFuture<QList<SharedLink>> none = model->sharedLinks();
        await(none);
        EXPECT_TRUE(none.result().isEmpty());
        await(model->signOut());
    }

    const QString token = userToken(m_server);
    const auto created = Accounts::create(server(), std::nullopt, QStringLiteral("Testrechner"), token);
    ModelRig rig;
    auto model = startedModel(rig);
    waitUntil([&] { return model->vault()->client().userToken().has_value(); });
    // The same text is looked for twice below: it must end the link and must not occur in the
    // stored address.
    const QString key = QStringLiteral("c2NobMO8c3NlbC1rZXk");
    const QFuture<QString> shared = model->createShare(Share::Sealed {QByteArray(2048, 'x'), key}, 7, 0);
    await(shared);
    const QString link = shared.result();
    EXPECT_TRUE(link.startsWith(m_server.baseUrl())) << link.toStdString();
    // Browsers do not send the part after "#" to the server, so the key stays with whoever holds
    // the link.
    EXPECT_TRUE(link.endsWith(QLatin1Char('#') + key));

    const QFuture<QList<SharedLink>> listed = model->sharedLinks();
    await(listed);
    ASSERT_EQ(listed.result().size(), 1);
    const SharedLink stored = listed.result().first();
    // The 7 passed to createShare are days: 7 × 24 = 168 hours, or 604800 seconds, matched to the
    // second.
    EXPECT_EQ(stored.createdAt.secsTo(stored.expiresAt), 168 * 3600);
    // The view limit of 0 may come back as no value or as zero; both pass.
    EXPECT_FALSE(stored.maxViews.value_or(0));
    EXPECT_FALSE(stored.url->contains(key));

    await(model->revokeShare(stored.id));
    EXPECT_FALSE(model->error());
    const QFuture<QList<SharedLink>> after = model->sharedLinks();
    await(after);
    // A revoked link stays in the list and is marked with the time of its revocation.
    EXPECT_TRUE(after.result().first().revokedAt);
    // An id that belongs to no share: the failure is told through the model's error, with the
    // server's not-found message.
    await(model->revokeShare(QStringLiteral("00000000-0000-0000-0000-000000000000")));
    EXPECT_EQ(model->error(), ServerError(ServerError::Case::notFound).message());
}
