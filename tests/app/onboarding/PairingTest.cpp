// A new computer gets the recovery key from one that holds it, both on one
// real server; the approving side is the model, as its sheet uses it.
#include "ModelTestSupport.h"
#include "ServiceUser.h"
#include "support/ServerProcess.h"

#include "app/model/AppModel.h"
#include "app/look/AsyncButton.h"
#include "app/onboarding/KestrovalenAccountSignIn.h"
#include "app/onboarding/OnboardingFlow.h"
#include "app/onboarding/OnboardingView.h"
#include "app/onboarding/PairingRequestSheet.h"
#include "app/onboarding/PairingWait.h"
#include "app/onboarding/PairingWaitView.h"
#include "app/settings/PairingSection.h"
#include "app/shell/RootView.h"
#include "kit/core/Url.h"
#include "kit/crypto/Pairing.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/network/ConnectRequest.h"
#include "kit/network/ServerChoice.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/Vault.h"

#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <httplib.h>
#include <zbar.h>

#include <gtest/gtest.h>

using namespace kestrovalen;
using namespace kestrovalen::test;
using namespace std::chrono_literals;

namespace {

constexpr char password[] = "ein-gutes-passwort";

QString hostedUserToken(const ServerProcess& server)
{
    return serviceUserToken(server);
}

// Every QR code zbar finds in the picture.
QStringList decodeQr(const QImage& picture)
{
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    QByteArray pixels;
    // Rows are copied one by one because QImage pads each to a multiple of four bytes, while zbar
    // expects them without gaps. A picture 101 pixels wide has rows of 104 bytes, and copying it
    // as one block would shift each row by three more.
    for (int y = 0; y < grey.height(); ++y)
        pixels.append(reinterpret_cast<const char*>(grey.constScanLine(y)), grey.width());
    zbar::ImageScanner scanner;
    // All kinds of code are switched off first and QR switched on alone, so a pattern that
    // resembles a bar code cannot add a second result.
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    // "Y800" means one byte of brightness per pixel, which is what the grey picture holds. The
    // image refers to the buffer without copying it, so the buffer must stay unchanged until the
    // reference is dropped below.
    zbar::Image image(grey.width(), grey.height(), "Y800", pixels.constData(), pixels.size());
    scanner.scan(image);
    QStringList found;
    for (auto symbol = image.symbol_begin(); symbol != image.symbol_end(); ++symbol)
        found << QString::fromStdString(symbol->get_data());
    image.set_data(nullptr, 0);
    return found;
}

// One computer: its own data folder and a started model.
struct Computer {
    explicit Computer()
    {
        // The folder has to be current before the model starts and looks for an account there.
        // Each new computer therefore takes over as the current one, and a test that returns to an
        // earlier one must activate it again.
        activate();
        model = std::make_unique<AppModel>(rig.services());
        model->start();
        waitUntil([&] { return model->phase() != AppModel::Phase::loading; });
    }
    void activate() { qputenv("XDG_DATA_HOME", QFile::encodeName(home.path())); }

    QTemporaryDir home;
    ModelRig rig;
    std::unique_ptr<AppModel> model;
};

class PairingTest : public ::testing::Test {
protected:
    void SetUp() override { m_previous = qgetenv("XDG_DATA_HOME"); }
    void TearDown() override { qputenv("XDG_DATA_HOME", m_previous); }

    // The account's first computer, ready, with the hosted user signed in.
    std::unique_ptr<Computer> holder(const QString& token, RecoveryKey& key)
    {
        auto first = std::make_unique<Computer>();
        // The first model has found an empty folder and is let go. The account is then created in
        // that same folder, and a second model on the same rig finds it when it starts. The key
        // goes to the caller through the reference, as the tests compare against it.
        first->model.reset();
        key = Accounts::create(ServerChoice::custom(QUrl(server.baseUrl())), std::nullopt, QStringLiteral("Testrechner"),
            token)
                  .recoveryKey;
        first->model = std::make_unique<AppModel>(first->rig.services());
        first->model->start();
        waitUntil([&] { return first->model->phase() == AppModel::Phase::ready; });
        // Being ready does not yet mean that the client has its user token. The pairing calls made
        // through this client act for that user, so the holder is handed out once the token is
        // there.
        waitUntil([&] { return first->model->vault()->client().userToken().has_value(); });
        return first;
    }

    // The one request the holder's server lists.
    PairingRequest waitingRequest(const Computer& holder) const
    {
        const std::vector<PairingRequest> listed = holder.model->vault()->client().pairings();
        // An exception is used because ASSERT macros cannot stand in a function that returns a
        // value. More than one request is an error too, as the test could not tell which is its
        // own.
        if (listed.size() != 1)
            throw std::runtime_error("expected one waiting request");
        return listed.front();
    }

    // GoogleTest builds a new fixture for each test, so each has a server of its own. Computers
    // and views are locals of the test body and are gone before the server is.
    ServerProcess server;

private:
    QByteArray m_previous;
};

} // namespace

namespace {

// Every text the page shows.
QString shownText(QWidget& page)
{
    QStringList shown;
    for (const QLabel* label : page.findChildren<QLabel*>())
        if (label->isVisible())
            shown << label->text();
    return shown.join(u'|');
}

} // namespace

TEST_F(PairingTest, TheNewComputerShowsItsCodeAndOpensTheAccountOnceTheOwnerApproves)
{
    const QString token = hostedUserToken(server);
    RecoveryKey key;
    auto first = holder(token, key);

    // The new computer signs in with the same hosted user and, having no
    // key, chooses to pair.
    Computer second;
    OnboardingView view(second.model.get());
    view.resize(1240, 800);
    view.show();
    OnboardingFlow& flow = *view.flow();
    // Gives a plain widget, or null if the name is unknown. The static casts at the calls rely on
    // each name belonging to a widget of the class given there.
    auto find = [&](const char* name) { return view.findChild<QWidget*>(QString::fromUtf8(name)); };
    QTest::mouseClick(static_cast<QAbstractButton*>(find("startButton")), Qt::LeftButton);
    QTest::mouseClick(static_cast<QAbstractButton*>(find("customChoice")), Qt::LeftButton);
    QTest::keyClicks(static_cast<QLineEdit*>(find("serverAddress")), server.baseUrl());
    QTest::mouseClick(static_cast<QAbstractButton*>(find("continueButton")), Qt::LeftButton);
    waitUntil([&] { return flow.step() == OnboardingFlow::Step::account || flow.serverError(); });
    ASSERT_EQ(flow.step(), OnboardingFlow::Step::account);
    QList<QUrl> opened;
    flow.accountSignIn()->setOpener([&](const QUrl& url) {
        opened << url;
        return true;
    });
    QTest::mouseClick(static_cast<QAbstractButton*>(find("hostedChoice")), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1);
    {
        // This request blocks the test's thread, which does no harm as the server is a separate
        // process. The client does not follow redirects by default, so the 303 and its Location
        // header stay readable.
        httplib::Client browser("127.0.0.1", server.port());
        const QUrlQuery asked(opened.at(0));
        QUrlQuery form;
        for (const char* name : {"challenge", "state", "device"})
            form.addQueryItem(QString::fromUtf8(name), asked.queryItemValue(QString::fromUtf8(name), QUrl::FullyDecoded));
        form.addQueryItem(QStringLiteral("email"), QStringLiteral("erika@example.org"));
        form.addQueryItem(QStringLiteral("password"), QString::fromLatin1(password));
        const auto answer = browser.Post("/connect", form.toString(QUrl::FullyEncoded).toStdString(),
            "application/x-www-form-urlencoded");
        // The result is tested first because it holds no response when the connection itself
        // failed.
        ASSERT_TRUE(answer && answer->status == 303);
        second.model->open(QString::fromStdString(answer->get_header_value("Location")));
    }
    waitUntil([&] { return !flow.working(); });
    // The hosted user already has an account, made by the first computer, so the flow asks for its
    // key instead of creating another.
    ASSERT_EQ(flow.step(), OnboardingFlow::Step::signIn) << second.model->error().value_or(QString()).toStdString();
    ASSERT_TRUE(find("pairButton")->isVisible());
    QTest::mouseClick(static_cast<QAbstractButton*>(find("pairButton")), Qt::LeftButton);
    auto* pairing = view.findChild<PairingWaitView*>();
    ASSERT_TRUE(pairing);
    waitUntil([&] { return pairing->wait()->request().has_value(); });
    // A copy, so that the comparisons below keep using this request even if a later poll changes
    // what the view holds.
    const PairingRequest registered = *pairing->wait()->request();

    // The drawn QR code reads back as the link to this server, this request
    // and this computer's key; both sides show the same check code.
    const QStringList decoded = decodeQr(pairing->findChild<QWidget*>(QStringLiteral("pairingQr"))->grab().toImage());
    ASSERT_EQ(decoded.size(), 1);
    const std::optional<Pairing::Code> code = Pairing::parse(decoded.at(0));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->id, registered.id);
    EXPECT_EQ(code->publicKey, pairing->wait()->publicKey());
    EXPECT_EQ(code->server.toString(), server.baseUrl());
    const PairingRequest listed = waitingRequest(*first);
    EXPECT_EQ(listed.device, QStringLiteral("Testrechner"));
    ASSERT_TRUE(listed.checkCode());
    EXPECT_EQ(pairing->findChild<QLabel*>(QStringLiteral("pairingCheckCode"))->text(), *listed.checkCode());

    // The owner refuses the prompt: nothing is sent, the new one waits on.
    first->rig.authenticator.answer = false;
    await(first->model->approvePairing(listed));
    for (int poll = 0; poll < 2; ++poll) {
        // Exactly one poll may be waiting. None would mean that polling had stopped, and two that
        // an answer had started a second chain of polls.
        ASSERT_EQ(second.rig.scheduler.pending(), 1u);
        second.rig.scheduler.advance(PairingWait::pollInterval);
        // Advancing the clock sends the poll, but the answer comes over the network. A newly
        // queued poll shows that the answer has been handled, and an error would end the wait as
        // well.
        waitUntil([&] { return second.rig.scheduler.pending() > 0 || pairing->wait()->error(); });
    }
    EXPECT_FALSE(pairing->wait()->error());
    EXPECT_EQ(second.model->phase(), AppModel::Phase::onboarding);

    // Approved: the next poll brings the key and the account opens.
    first->rig.authenticator.answer = true;
    await(first->model->approvePairing(listed));
    // The account is written to the current data folder once the key arrives, so that must be the
    // second computer's at this point.
    second.activate();
    // The clock is moved on inside the condition, because it is not fixed which poll brings the
    // key. Leaving the pairing step also ends the wait, so a failure shows up in the assertion
    // below and not as a timeout.
    waitUntil([&] {
        if (second.rig.scheduler.pending() > 0)
            second.rig.scheduler.advance(PairingWait::pollInterval);
        return second.model->phase() == AppModel::Phase::ready || flow.step() != OnboardingFlow::Step::pair;
    });
    ASSERT_EQ(second.model->phase(), AppModel::Phase::ready) << second.model->error().value_or(QString()).toStdString();
    // The key is read back from the account that was opened, which shows that the delivered key
    // was stored and not just used once.
    const std::optional<RecoveryKey> stored = Accounts::recoveryKey(*second.model->vault());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, key);
}

TEST_F(PairingTest, ADeclinedRequestExpiresAnOutageIsWaitedOutAndCancelWithdraws)
{
    const QString token = hostedUserToken(server);
    RecoveryKey key;
    auto first = holder(token, key);
    Computer second;
    // Both counters are shared by the three views below. None of them ever receives a key, so the
    // first must still be zero at the end.
    int keys = 0;
    int cancels = 0;

    // Offline while polling: nothing shown, polling goes on.
    {
        PairingWaitView view(QUrl(server.baseUrl()), token, QStringLiteral("Neuer Rechner"), second.rig.scheduler,
            [&](const RecoveryKey&) { ++keys; }, [&] { ++cancels; });
        view.show();
        waitUntil([&] { return view.wait()->request().has_value(); });
        server.stop();
        second.rig.scheduler.advance(PairingWait::pollInterval);
        // A poll that is queued again is the sign that the failed one was handled and that the
        // view did not give up.
        waitUntil([&] { return second.rig.scheduler.pending() > 0; });
        EXPECT_FALSE(view.wait()->error());
        server.restart();

        // Declined on the holder: the request is gone, the next poll says so,
        // and a code nobody can approve any more goes with it.
        const QString declined = waitingRequest(*first).id;
        first->model->vault()->client().cancelPairing(declined);
        second.rig.scheduler.advance(PairingWait::pollInterval);
        waitUntil([&] { return view.wait()->error().has_value(); });
        EXPECT_EQ(*view.wait()->error(), QStringLiteral("Die Kopplung ist abgelaufen. Starte sie neu."));
        for (const char* gone : {"pairingQr", "pairingCheckCode"})
            EXPECT_FALSE(view.findChild<QWidget*>(QString::fromUtf8(gone))->isVisible()) << gone;
        EXPECT_TRUE(view.findChild<QWidget*>(QStringLiteral("pairingError"))->isVisible());
        // Nothing on the page speaks of a code or a request that is gone.
        EXPECT_FALSE(shownText(view).contains(QStringLiteral("Code"))) << shownText(view).toStdString();
        EXPECT_FALSE(shownText(view).contains(QStringLiteral("Anfrage"))) << shownText(view).toStdString();
        // An expired request has nothing left to ask for, so no poll may stay queued until the
        // user starts again.
        EXPECT_EQ(second.rig.scheduler.pending(), 0u);

        // "Neu starten" registers a new request, shown with its own code.
        auto* restart = view.findChild<QAbstractButton*>(QStringLiteral("pairingRestart"));
        ASSERT_TRUE(restart->isVisible());
        QTest::mouseClick(restart, Qt::LeftButton);
        waitUntil([&] { return view.wait()->request().has_value(); });
        // A different id proves a new registration, and the next line checks that the server lists
        // this one and nothing else.
        EXPECT_NE(view.wait()->request()->id, declined);
        EXPECT_EQ(waitingRequest(*first).id, view.wait()->request()->id);
        EXPECT_TRUE(view.findChild<QWidget*>(QStringLiteral("pairingQr"))->isVisible());
        EXPECT_FALSE(view.findChild<QWidget*>(QStringLiteral("pairingError"))->isVisible());
        EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("pairingIntro"))->text(), PairingWaitView::intro(true));
        EXPECT_TRUE(shownText(view).contains(QStringLiteral("Oder scanne den Code mit der Kamera eines anderen Geräts.")));
        EXPECT_FALSE(restart->isVisible());
        EXPECT_EQ(second.rig.scheduler.pending(), 1u);
        // Withdrawn by hand so that the server's list is empty again, because the next part
        // expects to find exactly one request, its own.
        first->model->vault()->client().cancelPairing(view.wait()->request()->id);
    }

    // "Abbrechen" withdraws the registered request on the server.
    {
        PairingWaitView view(QUrl(server.baseUrl()), token, QStringLiteral("Neuer Rechner"), second.rig.scheduler,
            [&](const RecoveryKey&) { ++keys; }, [&] { ++cancels; });
        view.show();
        waitUntil([&] { return view.wait()->request().has_value(); });
        EXPECT_EQ(first->model->vault()->client().pairings().size(), 1u);
        QTest::mouseClick(view.findChild<QAbstractButton*>(QStringLiteral("pairingCancel")), Qt::LeftButton);
        // The callback has run as soon as the click returns, while the withdrawal still has to
        // reach the server. That is why the list is waited for and the counter is not.
        EXPECT_EQ(cancels, 1);
        waitUntil([&] { return first->model->vault()->client().pairings().empty(); });
        EXPECT_EQ(second.rig.scheduler.pending(), 0u);
    }

    // A registration the server refuses (no valid user) shows its message
    // and never polls.
    {
        // The server does not know this token, so registering fails before there is a request. The
        // page then has no code to show and no poll to queue.
        PairingWaitView view(QUrl(server.baseUrl()), QStringLiteral("kein-gueltiges-token"), QStringLiteral("Neuer Rechner"),
            second.rig.scheduler, [&](const RecoveryKey&) { ++keys; }, [&] { ++cancels; });
        view.show();
        waitUntil([&] { return view.wait()->error().has_value(); });
        EXPECT_FALSE(view.wait()->request());
        EXPECT_FALSE(view.findChild<QWidget*>(QStringLiteral("pairingQr"))->isVisible());
        EXPECT_FALSE(shownText(view).contains(QStringLiteral("Code"))) << shownText(view).toStdString();
        EXPECT_EQ(second.rig.scheduler.pending(), 0u);
    }
    EXPECT_EQ(keys, 0);
}

TEST_F(PairingTest, TheRequestSheetDeclinesWithEscapeAndClosesOnceApproved)
{
    const QString token = hostedUserToken(server);
    RecoveryKey key;
    auto first = holder(token, key);
    RootView root(first->model.get());
    root.resize(1000, 700);
    root.show();
    // The new device is a bare client without model or view, so the test can ask the server
    // directly what that device would receive.
    ServerClient newDevice {QUrl(server.baseUrl())};
    newDevice.setUserToken(token);
    auto sheetFor = [&](const Pairing::Keys& keys) -> PairingRequestSheet* {
        const PairingRequest started = newDevice.startPairing(keys.publicKey(), QStringLiteral("Neuer Rechner"));
        // The holder learns of the request by polling. The loop moves its clock on and gives the
        // network answer up to 20 ms each time round, until the model has taken the request over.
        while (!first->model->pairingRequest()) {
            first->rig.scheduler.advance(8s);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        EXPECT_EQ(first->model->pairingRequest()->id, started.id);
        auto* sheet = root.findChild<PairingRequestSheet*>();
        // EXPECT is used since the lambda returns a value; the caller stops the test itself if it
        // gets a null sheet.
        EXPECT_TRUE(sheet && sheet->isVisible());
        if (sheet) {
            EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("pairingCheckCode"))->text(),
                Pairing::checkCode(started.id, keys.publicKey()));
        }
        return sheet;
    };

    // Escape declines on the server and closes; the model lets go.
    const Pairing::Keys declined;
    PairingRequestSheet* sheet = sheetFor(declined);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("pairingTitle"))->text(),
        QStringLiteral("„Neuer Rechner“ möchte gekoppelt werden"));
    // The id is copied first, because the key press closes the sheet and the request inside it
    // must not be read afterwards.
    const QString declinedID = sheet->request().id;
    QTest::keyClick(sheet, Qt::Key_Escape);
    waitUntil([&] { return !first->model->pairingRequest(); });
    EXPECT_TRUE(first->model->vault()->client().pairings().empty());
    // Asking for the declined request throws, so it has been deleted on the server and not just
    // hidden on the holder.
    EXPECT_THROW((void)newDevice.pairing(declinedID), ServerError);

    // A refused prompt keeps it open; approved, it closes and the new device
    // can open the key.
    const Pairing::Keys approved;
    // The model lets go of the request before the sheet is destroyed. Without this wait the search
    // in sheetFor could return the old sheet, which is on its way out.
    waitUntil([&] { return !root.findChild<PairingRequestSheet*>(); });
    sheet = sheetFor(approved);
    ASSERT_TRUE(sheet);
    const QString id = sheet->request().id;
    first->rig.authenticator.answer = false;
    QTest::mouseClick(sheet->findChild<QAbstractButton*>(QStringLiteral("pairingApprove")), Qt::LeftButton);
    auto* approve = sheet->findChild<AsyncButton*>(QStringLiteral("pairingApprove"));
    // The button runs for as long as the prompt and the sending take. When it rests, the refusal
    // has been handled and the sheet can be checked.
    waitUntil([&] { return !approve->isRunning(); });
    EXPECT_TRUE(approve->isEnabled());
    EXPECT_TRUE(first->model->pairingRequest());
    // Refusing the prompt is the owner's own choice, so it is not reported as an error and the
    // request stays open for another try.
    EXPECT_TRUE(sheet->errorText().isEmpty());
    first->rig.authenticator.answer = true;
    QTest::mouseClick(sheet->findChild<QAbstractButton*>(QStringLiteral("pairingApprove")), Qt::LeftButton);
    waitUntil([&] { return !first->model->pairingRequest(); });
    // From here on the sheet pointer must not be used, which is why the id was copied before the
    // click.
    waitUntil([&] { return !root.findChild<PairingRequestSheet*>(); });
    const PairingRequest answered = newDevice.pairing(id);
    ASSERT_TRUE(answered.sealed);
    // The sealed key opens with the new device's own key pair and the id of the request, and it
    // must equal the account's key.
    EXPECT_EQ(approved.open(*answered.sealed, id), key);
}

TEST_F(PairingTest, TheSettingsSectionListsWaitingDevicesAndApprovesOnlyAfterTheOwner)
{
    const QString token = hostedUserToken(server);
    RecoveryKey key;
    auto first = holder(token, key);
    PairingSection section(first->model.get());
    section.show();
    auto visible = [&](const char* name) {
        QStringList texts;
        for (const QLabel* label : section.findChildren<QLabel*>(QString::fromUtf8(name))) {
            // Visibility is asked relative to the section, so a label counts when nothing inside
            // the section hides it. The rows share their object names, hence the list of texts.
            if (label->isVisibleTo(&section))
                texts << label->text();
        }
        return texts;
    };
    EXPECT_EQ(visible("pairingEmpty").size(), 1);

    ServerClient newDevice {QUrl(server.baseUrl())};
    newDevice.setUserToken(token);
    const Pairing::Keys keys;
    const PairingRequest started = newDevice.startPairing(keys.publicKey(), QStringLiteral("Neuer Rechner"));
    // A request whose key is no Base64URL has no code and cannot be approved.
    PairingRequest broken = started;
    broken.id = QStringLiteral("kaputt");
    broken.publicKey = QStringLiteral("kein*schlüssel");

    // The next poll, 4 s later, shows it with the code the new device shows.
    while (section.waiting().empty()) {
        first->rig.scheduler.advance(PairingSection::pollInterval);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    EXPECT_TRUE(visible("pairingEmpty").isEmpty());
    EXPECT_EQ(visible("pairingRowCode"), QStringList {QStringLiteral("Prüfcode ") + Pairing::checkCode(started.id, keys.publicKey())});

    // Refused: nothing sent, nothing shown, the row stays usable.
    first->rig.authenticator.answer = false;
    await(section.approve(section.waiting().front()));
    EXPECT_FALSE(section.error());
    EXPECT_FALSE(section.paired());
    // The server is asked from the new device's side: the request still exists but carries no
    // sealed key.
    EXPECT_FALSE(newDevice.pairing(started.id).sealed);

    first->rig.authenticator.answer = true;
    await(section.approve(section.waiting().front()));
    // The prompt has to name the device, so that the owner can see what is being approved.
    EXPECT_EQ(first->rig.authenticator.reasons.last(), QStringLiteral("Neuer Rechner mit deinem Notfallschlüssel koppeln"));
    EXPECT_FALSE(section.busy());
    EXPECT_FALSE(section.error());
    EXPECT_EQ(section.paired(), QStringLiteral("Neuer Rechner"));
    EXPECT_TRUE(section.findChild<QWidget*>(QStringLiteral("pairingPaired"))->isVisible());
    const PairingRequest answered = newDevice.pairing(started.id);
    ASSERT_TRUE(answered.sealed);
    EXPECT_EQ(keys.open(*answered.sealed, started.id), key);

    // A broken key fails with its text; the paired line stays beside it.
    await(section.approve(broken));
    // The authenticator still agrees at this point, so the failure comes from the key and not from
    // the owner.
    EXPECT_EQ(section.error(), QStringLiteral("Ungültiger Schlüssel im QR-Code."));
    EXPECT_TRUE(section.paired());
    // Puts the unusable request straight into the list, as no poll could bring it from the server.
    // Its row has a dash in place of the check code.
    section.preview({broken}, std::nullopt, std::nullopt);
    EXPECT_EQ(visible("pairingRowCode"), QStringList {QStringLiteral("Prüfcode –")});
    bool approvable = false;
    // Looks at each row's button and remembers whether one of them could be pressed; a button that
    // is hidden or disabled does not count.
    for (const QWidget* button : section.findChildren<QWidget*>(QStringLiteral("pairingRowApprove")))
        approvable = approvable || (button->isVisibleTo(&section) && button->isEnabled());
    EXPECT_FALSE(approvable);

    // Declining deletes it on the server.
    const PairingRequest other = newDevice.startPairing(Pairing::Keys().publicKey(), QStringLiteral("Zweiter Rechner"));
    // The section has not listed this request, since no poll has run after the preview; declining
    // needs nothing but its id.
    await(section.decline(other.id));
    EXPECT_THROW((void)newDevice.pairing(other.id), ServerError);
}
