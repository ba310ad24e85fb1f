/*
 * Runs the first-run pages as a user would, with clicks and typed keys on the real widgets,
 * against real server processes. A profile stands for one computer and ties a temporary data
 * folder, a model and the onboarding view together; tests click by object name and then read the
 * flow, the model's error or the visible labels. Work that goes to a server finishes later, so the
 * tests wait for a change of step, phase or running state before they check. Creating a profile
 * switches the process-wide data folder to its own, so the profile made last is the current
 * computer unless another is activated. The last tests check the server figures' wording and the
 * emergency kit's file without a server.
 */
#include "ModelTestSupport.h"
#include "support/ServerProcess.h"

#include "app/look/AsyncButton.h"
#include "app/look/ServerStatsRow.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/onboarding/EmergencyKit.h"
#include "app/onboarding/KestrovalenAccountSignIn.h"
#include "app/onboarding/OnboardingFlow.h"
#include "app/onboarding/OnboardingView.h"
#include "app/onboarding/RecoveryKeyGrid.h"
#include "app/platform/Dialogs.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/network/ServerChoice.h"
#include "kit/storage/Accounts.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <poppler-qt6.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>

using namespace kestrovalen;
using namespace kestrovalen::test;
using Step = OnboardingFlow::Step;

namespace {

// Just the save panel can be answered, from a queue; the other panels behave as if the user had
// cancelled. The suggested names are kept for the test to compare.
class SaveDialogs final : public Dialogs {
public:
    QStringList openFiles(const QString&, const QString&, bool) override { return {}; }
    std::optional<QString> saveFile(const QString&, const QString& suggestedName, const QString& filters,
        const QString&) override
    {
        suggested << suggestedName;
        this->filters << filters;
        if (saves.empty())
            return std::nullopt;
        QString answer = saves.front();
        saves.pop_front();
        return answer;
    }
    std::optional<QString> chooseFolder(const QString&) override { return std::nullopt; }
    bool confirm(const QString&, const QString&, const QString&, bool) override { return false; }
    void inform(const QString&, const QString&) override {}
    std::deque<QString> saves;
    QStringList suggested;
    QStringList filters;
};

// One computer: its own data folder, a model on it and the first-run view.
class Profile {
public:
    explicit Profile(SaveDialogs* dialogs = nullptr)
    {
        // The folder must be current before the model starts, because the model looks there for a
        // saved account. The folder is new and empty, so the model ends up in onboarding.
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
        AppServices services = rig.services();
        services.dialogs = dialogs;
        model = std::make_unique<AppModel>(services);
        model->start();
        // The view is built once loading has ended, so it never sees the model in its loading
        // phase.
        waitUntil([&] { return model->phase() != AppModel::Phase::loading; });
        view = std::make_unique<OnboardingView>(model.get());
        view->resize(1240, 800);
        view->show();
    }
    // Makes this computer's data folder the current one.
    void activate() { qputenv("XDG_DATA_HOME", QFile::encodeName(home.path())); }

    template <typename T>
    T* find(const char* name) const
    {
        // findChild also gives null when the name exists on a widget of another class, so the
        // exception covers a wrong type as well as a wrong name.
        T* child = view->findChild<T*>(QString::fromUtf8(name));
        if (!child)
            throw std::runtime_error(std::string("no widget ") + name);
        return child;
    }
    void click(const char* name) { QTest::mouseClick(find<QAbstractButton>(name), Qt::LeftButton); }
    OnboardingFlow& flow() const { return *view->flow(); }
    QString error() const { return model->error().value_or(QString()); }
    // The name belongs to a container; the words sit in a label inside it that is called
    // statusText in each such container.
    QString statusText(const char* name) const { return find<QWidget>(name)->findChild<QLabel*>(QStringLiteral("statusText"))->text(); }

    // Welcome → own server at `url` → the account step.
    void toAccountStep(const QString& url)
    {
        click("startButton");
        EXPECT_EQ(flow().step(), Step::server);
        click("customChoice");
        QTest::keyClicks(find<QLineEdit>("serverAddress"), url);
        click("continueButton");
        // Waiting for either the step or an error lets a refused server end the wait at once, and
        // the assertion below then prints the error's text.
        waitUntil([&] { return flow().step() == Step::account || flow().serverError(); });
        // ASSERT_EQ returns from this helper alone, which is also why the helper has to return
        // void. The calling test goes on with its next line.
        ASSERT_EQ(flow().step(), Step::account) << flow().serverError().value_or(QString()).toStdString();
    }

    // Members are destroyed in reverse order: the view goes before the model it points to, the
    // model before the rig that supplied its services, and the folder last.
    QTemporaryDir home;
    ModelRig rig;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<OnboardingView> view;
};

// Gives an empty text when the file cannot be read, is no PDF or does not have exactly one page,
// so the callers' searches for words in it fail in all those cases.
QString pdfText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    auto document = Poppler::Document::loadFromData(file.readAll());
    if (!document || document->numPages() != 1)
        return {};
    // A null rectangle asks Poppler for the text of the whole page.
    return document->page(0)->text(QRectF());
}

// Plays the browser on the connect page: signs in with e-mail and password
// and returns the "kestrovalen:" address the page sends the browser to.
QString browserSignIn(const QUrl& connectUrl, const QString& email, const QString& password)
{
    const QUrlQuery asked(connectUrl);
    QUrlQuery form;
    // The three values tie the answer to one sign-in attempt, so they are copied unchanged from
    // the address the application opened. They are decoded here and encoded again when the form is
    // written out, which avoids encoding them twice.
    for (const char* name : {"challenge", "state", "device"})
        form.addQueryItem(QString::fromUtf8(name), asked.queryItemValue(QString::fromUtf8(name), QUrl::FullyDecoded));
    form.addQueryItem(QStringLiteral("email"), email);
    form.addQueryItem(QStringLiteral("password"), password);
    QUrl target = connectUrl;
    // The values travel in the form's body, so the query is taken off the address that is posted
    // to.
    target.setQuery(QString());
    QNetworkAccessManager network;
    QNetworkRequest request(target);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    // The answer redirects to a "kestrovalen:" address, which the network manager cannot load.
    // Handling the redirect by hand leaves the Location header on the reply, where it is read
    // below.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network.post(request, form.toString(QUrl::FullyEncoded).toUtf8());
    // A local event loop makes the call blocking for the test while the application's own events
    // still run. Without a Location header the result is an empty string.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QString location = QString::fromUtf8(reply->rawHeader("Location"));
    reply->deleteLater();
    return location;
}

class OnboardingTest : public ::testing::Test {
protected:
    // The variable is saved here and not in Profile because one test may create several profiles,
    // each of which overwrites it.
    void SetUp() override { m_previous = qgetenv("XDG_DATA_HOME"); }
    void TearDown() override { qputenv("XDG_DATA_HOME", m_previous); }

private:
    QByteArray m_previous;
};

} // namespace

TEST_F(OnboardingTest, ANewAccountShowsItsKeyAndItsKitOpensItOnASecondComputer)
{
    ServerProcess server;
    SaveDialogs dialogs;
    QTemporaryDir files;
    Profile first(&dialogs);
    first.toAccountStep(server.baseUrl());
    EXPECT_TRUE(first.flow().info().has_value());
    EXPECT_TRUE(first.find<QLabel>("serverLine")->text().endsWith(QStringLiteral("Registrierung offen")));
    // This server takes registrations without a code, so the field for one stays hidden.
    EXPECT_FALSE(first.find<QWidget>("inviteField")->isVisible());

    first.click("createChoice");
    waitUntil([&] { return first.flow().step() == Step::recoveryKey || !first.error().isEmpty(); });
    ASSERT_EQ(first.flow().step(), Step::recoveryKey) << first.error().toStdString();
    // The key is copied out of the flow, since the view through which the flow is reached is
    // destroyed later in this test while the key is still needed.
    const RecoveryKey key = first.flow().created()->key;
    const auto* grid = first.find<RecoveryKeyGrid>("recoveryKeyGrid");
    EXPECT_EQ(grid->blocks(), key.displayed().split(QLatin1Char('-')));
    // Fourteen blocks of four characters joined by thirteen dashes make 14 * 4 + 13 = 69
    // characters on display.
    EXPECT_EQ(grid->blocks().size(), 14);

    // Copying goes through the self-clearing clipboard (checked once
    // onboarding is over).
    first.click("copyButton");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), key.displayed());

    // The kit: a private one-page PDF that holds the key and the server.
    const QString kitPath = files.filePath(EmergencyKit::fileName);
    auto* saved = first.find<QLabel>("kitSaved");
    EXPECT_FALSE(saved->isVisible());
    // The answer has to be queued before the click, because the panel is asked during it and an
    // empty queue would count as a cancel.
    dialogs.saves.push_back(kitPath);
    first.click("saveKitButton");
    EXPECT_EQ(dialogs.suggested, QStringList {QStringLiteral("Kestrovalen Notfall-Kit.pdf")});
    EXPECT_TRUE(first.error().isEmpty()) << first.error().toStdString();
    // Once the file dialog has gone, the page says where the kit went, as a
    // notification that a screen reader speaks.
    EXPECT_TRUE(saved->isVisible());
    EXPECT_EQ(saved->text(), QStringLiteral("Notfall-Kit gesichert: Kestrovalen Notfall-Kit.pdf"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(saved)->role(), QAccessible::Notification);
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(kitPath).constData(), &status), 0);
    // The mask drops the file type bits and keeps the permissions: 0600 lets the owner read and
    // write and gives group and others nothing.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const QString text = pdfText(kitPath);
    for (const QString& block : grid->blocks())
        EXPECT_TRUE(text.contains(block)) << block.toStdString();
    EXPECT_TRUE(text.contains(server.baseUrl())) << text.toStdString();
    // The key is searched for after its heading as fourteen groups of four, with any white space
    // between them, because the text taken from a PDF may break the key over several lines. The
    // first capture holds the groups without the heading, and fromDisplayed accepts them with
    // white space in place of dashes.
    const QRegularExpressionMatch found
        = QRegularExpression(QStringLiteral("Notfallschlüssel\\s+((?:[0-9A-Z]{4}\\s*){14})")).match(text);
    ASSERT_TRUE(found.hasMatch()) << text.toStdString();
    const RecoveryKey readBack = RecoveryKey::fromDisplayed(found.captured(1));
    EXPECT_EQ(readBack, key);

    // "Kestrovalen öffnen" waits for the confirmation.
    auto* open = first.find<QAbstractButton>("openButton");
    EXPECT_FALSE(open->isEnabled());
    first.find<QCheckBox>("confirmSaved")->click();
    EXPECT_TRUE(open->isEnabled());
    first.click("openButton");
    waitUntil([&] { return first.model->phase() == AppModel::Phase::ready || !first.error().isEmpty(); });
    ASSERT_EQ(first.model->phase(), AppModel::Phase::ready) << first.error().toStdString();
    // Onboarding is over and its view gone; the key copied there still
    // leaves the clipboard on time.
    first.view.reset();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), key.displayed());
    // The rig's scheduler is moved on by hand, so two minutes and a second pass for the
    // clipboard's timer without a real wait. The check just before shows that the key was still
    // there until then.
    first.rig.scheduler.advance(std::chrono::seconds(121));
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());

    // A second computer signs in with the key read from the kit, typed in
    // lower case with the dashes left out in places.
    Profile second;
    second.toAccountStep(server.baseUrl());
    second.click("existingChoice");
    EXPECT_EQ(second.flow().step(), Step::signIn);
    auto* signIn = second.find<QAbstractButton>("signInButton");
    EXPECT_FALSE(signIn->isEnabled());
    QString typed = readBack.displayed().toLower();
    // Index 4 is the first dash, right after the first block, so a key that begins "abcd-efgh"
    // becomes "abcd efgh". The check further down expects it to be accepted in this form.
    typed.replace(4, 1, QStringLiteral(" "));
    // The clipboard text gets line breaks and blanks around it, while the field is expected to
    // hold the bare key: pasting trims both ends but leaves the blank inside alone.
    QGuiApplication::clipboard()->setText(QStringLiteral("\n  ") + typed + QStringLiteral("\n"));
    second.click("pasteButton");
    EXPECT_EQ(second.find<QPlainTextEdit>("keyField")->toPlainText(), typed);
    EXPECT_EQ(second.statusText("keyStatus"), QStringLiteral("Schlüssel gültig"));
    EXPECT_TRUE(signIn->isEnabled());
    second.click("signInButton");
    waitUntil([&] { return second.model->phase() == AppModel::Phase::ready || !second.error().isEmpty(); });
    EXPECT_EQ(second.model->phase(), AppModel::Phase::ready) << second.error().toStdString();
    // Once signed in, the flow must no longer hold the typed key.
    EXPECT_TRUE(second.flow().keyInput().isEmpty());
}

TEST_F(OnboardingTest, ReturnPressesEachStepsDefaultButtonAndSignsInFromTheKeyField)
{
    ServerProcess server;
    Profile first;
    // Keyboard focus belongs to the active window, so the view is made active before the focused
    // widget is asked for.
    QApplication::setActiveWindow(first.view.get());
    // Falls back to the view itself when nothing has the focus, so that the key press still
    // reaches the page.
    const auto focused = [](Profile& profile) -> QWidget* {
        QWidget* widget = QApplication::focusWidget();
        return widget ? widget : profile.view.get();
    };
    QTest::keyClick(focused(first), Qt::Key_Return);
    ASSERT_EQ(first.flow().step(), Step::server);

    // Return in the address field checks that server and goes no further.
    first.click("customChoice");
    auto* address = first.find<QLineEdit>("serverAddress");
    QTest::keyClicks(address, server.baseUrl());
    QTest::keyClick(address, Qt::Key_Return);
    waitUntil([&] { return !first.flow().checking(); });
    ASSERT_TRUE(first.flow().info().has_value()) << first.flow().serverError().value_or(QString()).toStdString();
    EXPECT_EQ(first.flow().step(), Step::server);
    // Anywhere else on the step it is "Weiter" (with the server checked,
    // it moves on at once).
    QTest::keyClick(first.find<QWidget>("customChoice"), Qt::Key_Return);
    ASSERT_EQ(first.flow().step(), Step::account);

    first.click("createChoice");
    waitUntil([&] { return first.flow().step() == Step::recoveryKey || !first.error().isEmpty(); });
    ASSERT_EQ(first.flow().step(), Step::recoveryKey) << first.error().toStdString();
    const RecoveryKey key = first.flow().created()->key;
    // "Kestrovalen öffnen" waits for the confirmation, Return too.
    auto* confirmed = first.find<QCheckBox>("confirmSaved");
    QTest::keyClick(confirmed, Qt::Key_Return);
    // Anything the key press may have queued is run first, so that the unchanged phase means that
    // nothing was started and not merely that it had not happened yet.
    QCoreApplication::processEvents();
    EXPECT_EQ(first.model->phase(), AppModel::Phase::onboarding);
    confirmed->click();
    // The spy is attached just before the key press and so counts the clicks that Return itself
    // causes; one is expected, not two.
    QSignalSpy opened(first.find<QAbstractButton>("openButton"), &QAbstractButton::clicked);
    QTest::keyClick(confirmed, Qt::Key_Return);
    ASSERT_EQ(opened.count(), 1);
    waitUntil([&] { return first.model->phase() == AppModel::Phase::ready || !first.error().isEmpty(); });
    ASSERT_EQ(first.model->phase(), AppModel::Phase::ready) << first.error().toStdString();

    // In the key field Return signs in instead of breaking the line.
    Profile second;
    QApplication::setActiveWindow(second.view.get());
    second.toAccountStep(server.baseUrl());
    second.click("existingChoice");
    auto* field = second.find<QPlainTextEdit>("keyField");
    EXPECT_EQ(QApplication::focusWidget(), field);
    const QString typed = key.displayed();
    // Twenty characters are the first four blocks with their dashes, 4 * 5 = 20. With this
    // unfinished key Return must neither add a line break nor leave the step; the other 49
    // characters follow below.
    QTest::keyClicks(field, typed.left(20));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->toPlainText(), typed.left(20));
    EXPECT_EQ(second.flow().step(), Step::signIn);
    QTest::keyClicks(field, typed.mid(20));
    QSignalSpy signedIn(second.find<QAbstractButton>("signInButton"), &QAbstractButton::clicked);
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(signedIn.count(), 1);
    waitUntil([&] { return second.model->phase() == AppModel::Phase::ready || !second.error().isEmpty(); });
    EXPECT_EQ(second.model->phase(), AppModel::Phase::ready) << second.error().toStdString();
}

TEST_F(OnboardingTest, EachFailureShowsItsGermanText)
{
    ServerProcess server;
    Profile profile;
    profile.toAccountStep(server.baseUrl());
    profile.click("existingChoice");
    auto* field = profile.find<QPlainTextEdit>("keyField");
    auto* signIn = profile.find<QAbstractButton>("signInButton");

    // Too short to judge: no verdict.
    field->setPlainText(QStringLiteral("ABCD-EFGH"));
    EXPECT_FALSE(profile.find<QWidget>("keyStatus")->isVisible());
    EXPECT_FALSE(signIn->isEnabled());

    // One character changed: the checksum catches it, nothing is sent.
    const RecoveryKey unknown;
    QString typo = unknown.displayed();
    // The replacement must differ from what was there: an A becomes B, and any other character
    // becomes A. Always writing A would leave a key that begins with A unchanged and valid.
    typo[0] = typo[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    field->setPlainText(typo);
    EXPECT_EQ(profile.statusText("keyStatus"), QStringLiteral("Der Notfallschlüssel enthält einen Tippfehler."));
    EXPECT_FALSE(signIn->isEnabled());

    // A valid key of no account on this server.
    field->setPlainText(unknown.displayed());
    ASSERT_TRUE(signIn->isEnabled());
    profile.click("signInButton");
    waitUntil([&] { return !profile.flow().working(); });
    EXPECT_EQ(profile.error(), QStringLiteral("Serverfehler 401: Kein Konto zu diesem Notfallschlüssel auf diesem Server."));
    // The typed key survives the refusal, so the user can correct it or try again without typing
    // it all once more.
    EXPECT_EQ(field->toPlainText(), unknown.displayed());

    // A new attempt clears the last failure before it runs.
    profile.model->setError(QStringLiteral("alt"));
    (void)profile.flow().signIn(unknown);
    EXPECT_TRUE(profile.error().isEmpty());
    waitUntil([&] { return !profile.flow().working(); });

    // A server that is gone.
    profile.click("signInBack");
    profile.click("accountBack");
    server.kill();
    profile.click("checkButton");
    waitUntil([&] { return !profile.flow().checking(); });
    EXPECT_EQ(profile.statusText("serverError"), QStringLiteral("Der Server ist nicht erreichbar."));
    EXPECT_FALSE(profile.flow().info().has_value());
    EXPECT_TRUE(profile.flow().server().has_value()); // the last good check stays
    // The button that moves on now says that it tries again, and does.
    auto* next = profile.find<AsyncButton>("continueButton");
    EXPECT_EQ(next->text(), QStringLiteral("Erneut versuchen"));
    ASSERT_TRUE(next->isEnabled());
    // Checking is over again by the time the button rests, so it has to be caught on the way. The
    // flag is set on a change signal that finds a check running and stays set through the later
    // signals.
    bool checkedAgain = false;
    QObject::connect(&profile.flow(), &OnboardingFlow::changed, next,
        [&] { checkedAgain = checkedAgain || profile.flow().checking(); });
    profile.click("continueButton");
    // The wait is for the button and not for the flow, since a repeated failure leaves the step as
    // it was and gives no change of step to wait for.
    waitUntil([&] { return !next->isRunning(); });
    EXPECT_TRUE(checkedAgain);
    EXPECT_EQ(profile.flow().step(), Step::server);
    EXPECT_EQ(profile.statusText("serverError"), QStringLiteral("Der Server ist nicht erreichbar."));

    // An address that is none.
    auto* address = profile.find<QLineEdit>("serverAddress");
    auto* check = profile.find<AsyncButton>("checkButton");
    waitUntil([&] { return !check->isRunning(); }); // the button takes a press again
    address->clear();
    // Blanks alone count as typed text but form no address, so the message is about the address
    // and not about an unreachable server.
    QTest::keyClicks(address, QStringLiteral("   "));
    profile.click("checkButton");
    waitUntil([&] { return !profile.flow().checking(); });
    EXPECT_EQ(profile.statusText("serverError"), QStringLiteral("Das ist keine gültige Server-Adresse."));
}

TEST_F(OnboardingTest, ClosedRegistrationDisablesNewAccountsAndShowsTheServersRefusal)
{
    ServerProcess server({QStringLiteral("--registration"), QStringLiteral("closed")});
    Profile profile;
    profile.toAccountStep(server.baseUrl());
    EXPECT_TRUE(profile.find<QLabel>("serverLine")->text().endsWith(QStringLiteral("Registrierung geschlossen")));
    EXPECT_FALSE(profile.find<QAbstractButton>("createChoice")->isEnabled());
    // The dim card says why, to the eye and to a screen reader.
    EXPECT_EQ(profile.find<QAbstractButton>("createChoice")->accessibleDescription(),
        QStringLiteral("Dieser Server nimmt keine neuen Konten an."));
    EXPECT_TRUE(profile.find<QAbstractButton>("existingChoice")->isEnabled());
    EXPECT_EQ(profile.find<QAbstractButton>("existingChoice")->accessibleDescription(),
        QStringLiteral("Mit deinem Notfallschlüssel auf diesem Computer anmelden."));

    // Should the server close after the check, its refusal is shown and the
    // step stays ready for another try.
    test::await(profile.flow().create());
    EXPECT_FALSE(profile.error().isEmpty());
    EXPECT_EQ(profile.flow().step(), Step::account);
    EXPECT_FALSE(profile.flow().working());
}

TEST_F(OnboardingTest, AnInvitationCodeBelongsToTheServerItWasTypedFor)
{
    // Two separate servers that both ask for a code, so that an emptied field can be told from one
    // that is merely hidden.
    ServerProcess invited({QStringLiteral("--registration"), QStringLiteral("invite")});
    ServerProcess other({QStringLiteral("--registration"), QStringLiteral("invite")});
    Profile profile;
    profile.toAccountStep(invited.baseUrl());
    auto* invite = profile.find<QLineEdit>("inviteField");
    EXPECT_TRUE(invite->isVisible());

    // A wrong code fails; the step offers the creation again.
    QTest::keyClicks(invite, QStringLiteral("falsch"));
    profile.click("createChoice");
    waitUntil([&] { return !profile.flow().working(); });
    EXPECT_FALSE(profile.error().isEmpty());
    EXPECT_EQ(profile.flow().step(), Step::account);
    EXPECT_TRUE(profile.find<QAbstractButton>("createChoice")->isEnabled());

    // Another server checked: the code is not carried over to it.
    profile.click("accountBack");
    auto* address = profile.find<QLineEdit>("serverAddress");
    address->clear();
    QTest::keyClicks(address, other.baseUrl());
    profile.click("checkButton");
    waitUntil([&] { return !profile.flow().checking(); });
    ASSERT_TRUE(profile.flow().info().has_value());
    // The code is held in two places, the flow and the field. Both are checked, here and after
    // moving on, because a code left in either could reach the wrong server.
    EXPECT_TRUE(profile.flow().invite().isEmpty());
    profile.click("continueButton");
    waitUntil([&] { return profile.flow().step() == Step::account; });
    EXPECT_TRUE(invite->text().isEmpty());

    // The retry with the server's own code creates the account.
    const QString code = other.admin({QStringLiteral("registration-invite")}).trimmed();
    QTest::keyClicks(invite, code);
    profile.click("createChoice");
    waitUntil([&] { return !profile.flow().working(); });
    EXPECT_EQ(profile.flow().step(), Step::recoveryKey) << profile.error().toStdString();
    EXPECT_TRUE(profile.error().isEmpty());
}

TEST_F(OnboardingTest, BrowserSignInTakesOnlyItsOwnAnswer)
{
    ServerProcess server;
    // The text passed after the arguments is the password followed by a line break. It has to
    // match the one that browserSignIn posts for this user below.
    server.admin({QStringLiteral("add-user"), QStringLiteral("--email"), QStringLiteral("lena@example.org"),
                     QStringLiteral("--name"), QStringLiteral("Lena"), QStringLiteral("--verified")},
        "geheim-und-lang\n");
    Profile profile;
    QList<QUrl> opened;
    // Records the address instead of starting a browser. The list grows by one with each attempt
    // that uses this opener, so its index tells the attempts apart: 0 is cancelled, 1 gets a
    // foreign answer and 2 succeeds.
    auto browser = [&](const QUrl& url) {
        opened << url;
        return true;
    };
    profile.flow().accountSignIn()->setOpener(browser);
    // An answer while no sign-in runs is dropped.
    profile.model->open(QStringLiteral("kestrovalen://connect?code=x&state=y"));
    EXPECT_TRUE(profile.error().isEmpty());

    profile.toAccountStep(server.baseUrl());
    // With a user already on the server, the step offers the hosted sign-in in place of the two
    // cards that the plain servers in the tests above show.
    EXPECT_TRUE(profile.find<QWidget>("hostedChoice")->isVisible());
    EXPECT_FALSE(profile.find<QWidget>("createChoice")->isVisible());
    EXPECT_FALSE(profile.find<QWidget>("existingChoice")->isVisible());

    // No browser could be opened: said so, not a silent cancel.
    profile.flow().accountSignIn()->setOpener([](const QUrl&) { return false; });
    profile.click("hostedChoice");
    waitUntil([&] { return !profile.flow().working(); });
    EXPECT_EQ(profile.error(), QStringLiteral("Der Browser ließ sich nicht öffnen. Richte einen Standardbrowser ein "
                                              "und versuche es noch einmal."));
    EXPECT_TRUE(profile.find<QWidget>("hostedChoice")->isVisible());
    // The old message is cleared by hand so that the empty error after the cancel speaks for the
    // cancel alone.
    profile.model->setError(std::nullopt);
    profile.flow().accountSignIn()->setOpener(browser);

    // Cancelled while the browser is open: nothing shown, the card is back.
    profile.click("hostedChoice");
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(profile.find<QWidget>("browserWaiting")->isVisible());
    profile.click("cancelBrowser");
    waitUntil([&] { return !profile.flow().working(); });
    EXPECT_TRUE(profile.error().isEmpty());
    EXPECT_TRUE(profile.find<QWidget>("hostedChoice")->isVisible());

    // An answer of another attempt is refused before anything is sent:
    // the code is real, but nobody is signed in afterwards.
    profile.click("hostedChoice");
    ASSERT_EQ(opened.size(), 2);
    // Signs in on the address of the cancelled first attempt while the second one is waiting. The
    // server issues a real code, but its state belongs to the first attempt, and that is what the
    // application must notice.
    const QString foreign = browserSignIn(opened.at(0), QStringLiteral("lena@example.org"), QStringLiteral("geheim-und-lang"));
    ASSERT_TRUE(foreign.startsWith(QStringLiteral("kestrovalen:"))) << foreign.toStdString();
    profile.model->open(foreign);
    waitUntil([&] { return !profile.flow().working(); });
    EXPECT_EQ(profile.error(), QStringLiteral("Serverfehler 400: Die Antwort passt nicht zu dieser Anmeldung."));
    EXPECT_FALSE(profile.flow().kestrovalenUser().has_value());

    // Its own answer: the code is traded, the user fetched and an account
    // made for the user at once.
    profile.click("hostedChoice");
    ASSERT_EQ(opened.size(), 3);
    EXPECT_TRUE(profile.error().isEmpty());
    const QString answer = browserSignIn(opened.at(2), QStringLiteral("lena@example.org"), QStringLiteral("geheim-und-lang"));
    profile.model->open(answer);
    waitUntil([&] { return !profile.flow().working(); });
    EXPECT_TRUE(profile.error().isEmpty()) << profile.error().toStdString();
    ASSERT_TRUE(profile.flow().kestrovalenUser().has_value());
    EXPECT_EQ(profile.flow().kestrovalenUser()->email, QStringLiteral("lena@example.org"));
    // The user had no account yet, so the flow passes over the key entry and goes straight to
    // showing a new key.
    EXPECT_EQ(profile.flow().step(), Step::recoveryKey);
}

TEST(ServerStatsRowTexts, FollowTheirThresholds)
{
    // Rounding to one decimal decides the text: 99.95 becomes 100, while 99.94 stays at 99,9. The
    // percent sign follows a no-break space, so the two are not split over lines.
    EXPECT_EQ(ServerStatsRow::availabilityText(0.9995), QStringLiteral("100\u00A0%"));
    EXPECT_EQ(ServerStatsRow::availabilityText(0.9994), QStringLiteral("99,9\u00A0%"));
    EXPECT_EQ(ServerStatsRow::availabilityTint(0.9994), Theme::teal());
    // The lower bound belongs to the better colour: exactly 0.95 is still amber and 0.9499 is
    // rose.
    EXPECT_EQ(ServerStatsRow::availabilityTint(0.95), Theme::amber());
    EXPECT_EQ(ServerStatsRow::availabilityTint(0.9499), Theme::rose());
    EXPECT_EQ(ServerStatsRow::countText(12345), QStringLiteral("12.345"));
    const QDateTime now(QDate(2026, 12, 14), QTime(12, 0));
    // Pairs on either side of each change of unit. A start one hour in the future, as with clocks
    // that differ, still reads as today. Days are counted up to 59; 60 days give 60 / 30 = 2
    // months, 729 give 24 whole months, and from 730 on it is 730 / 365 = 2 years.
    const struct {
        qint64 seconds;
        const char* text;
    } ages[] = {{-3600, "seit heute"}, {23 * 3600, "seit heute"}, {86400, "seit 1 Tag"}, {59 * 86400, "seit 59 Tagen"},
        {60 * 86400, "seit 2 Mon."}, {729 * 86400, "seit 24 Mon."}, {730 * 86400, "seit 2 J."}};
    for (const auto& age : ages)
        EXPECT_EQ(ServerStatsRow::ageText(now.addSecs(-age.seconds), now), QString::fromUtf8(age.text)) << age.text;
    // The availability is measured since the server's first start, over at most 30 days.
    const struct {
        qint64 seconds;
        const char* caption;
    } measured[] = {{-3600, "verfügbar seit heute"}, {20 * 60, "verfügbar seit heute"}, {86400, "verfügbar, 1 Tag"},
        {12 * 86400 + 3600, "verfügbar, 12 Tage"}, {30 * 86400, "verfügbar, 30 Tage"}, {400 * 86400, "verfügbar, 30 Tage"}};
    for (const auto& period : measured)
        EXPECT_EQ(ServerStatsRow::availabilityCaption(now.addSecs(-period.seconds), now), QString::fromUtf8(period.caption))
            << period.caption;
    // A null date stands for an unknown start, so the caption names no period at all.
    EXPECT_EQ(ServerStatsRow::availabilityCaption(QDateTime(), now), QStringLiteral("verfügbar"));
}

TEST(EmergencyKitFile, IsNeverWrittenEmptyAndReportsFailures)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("kit.pdf"));
    // An empty array is what a failed rendering would hand over. It is refused with a message
    // before anything is created, so no useless file is left behind.
    EXPECT_EQ(EmergencyKit::write(path, QByteArray()), QStringLiteral("Das Notfall-Kit konnte nicht erstellt werden."));
    EXPECT_FALSE(QFile::exists(path));
    // The folder in this path does not exist, so the file cannot be opened. A returned value is
    // the message of a failure; success returns none.
    EXPECT_TRUE(EmergencyKit::write(folder.filePath(QStringLiteral("fehlt/kit.pdf")), QByteArray("%PDF-1.4")).has_value());
    const RecoveryKey key;
    // Without a server the kit must still come out as one page that names the word "Server".
    const QByteArray pdf = EmergencyKit::pdf(key, std::nullopt, QDate(2026, 12, 14));
    ASSERT_TRUE(pdf.startsWith("%PDF"));
    auto document = Poppler::Document::loadFromData(pdf);
    ASSERT_TRUE(document);
    ASSERT_EQ(document->numPages(), 1);
    const QSizeF size = document->page(0)->pageSizeF();
    // The size is that of A4 in points: 210 mm / 25.4 * 72 is about 595.3 and 297 mm about 841.9,
    // hence the tolerance of one point.
    EXPECT_NEAR(size.width(), 595, 1);
    EXPECT_NEAR(size.height(), 842, 1);
    EXPECT_TRUE(document->page(0)->text(QRectF()).contains(QStringLiteral("Server")));
}
