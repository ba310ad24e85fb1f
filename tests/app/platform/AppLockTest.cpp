// AppLock against the real PAM library and real modules, each case with a
// private configuration directory so that nothing of the system's own stack
// takes part. Only fprintd is played by a fake: it cannot run here.
#include "app/platform/AppLock.h"
#include "app/platform/PasswordDialog.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

using namespace kestrovalen;

namespace {

template <typename T>
T waitFor(QFuture<T> future)
{
    QFutureWatcher<T> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcher<T>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished())
        loop.exec();
    return future.result();
}

// Gives the answers in turn (none = cancel; once they run out, every prompt is
// cancelled) and records what PAM asked and showed, and on which thread.
class RecordingPrompt final : public PasswordPrompt {
public:
    explicit RecordingPrompt(QList<std::optional<QString>> answers)
        : answers(std::move(answers))
    {
    }

    std::optional<QString> ask(const QString& reason, const QString& prompt, bool echo) override
    {
        events << QStringLiteral("ask:") + prompt;
        reasons << reason;
        echoed = echo;
        onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
        return answers.isEmpty() ? std::nullopt : answers.takeFirst();
    }

    void inform(const QString& reason, const QString& message, bool isError) override
    {
        events << (isError ? QStringLiteral("error:") : QStringLiteral("info:")) + message;
        reasons << reason;
        onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
    }

    void refused(const QString& reason) override
    {
        events << QStringLiteral("refused");
        reasons << reason;
        onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
    }

    void finish() override { ++finished; }

    QList<std::optional<QString>> answers;
    QStringList events;
    QStringList reasons;
    bool echoed = true;
    bool onGuiThread = true;
    int finished = 0;
};

class AppLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(config.isValid());
        // pam_exec hands the typed password to this script on stdin; it
        // accepts exactly "Richtig 123 ä".
        writeFile(QStringLiteral("check.sh"),
                  "pw=$(tr -d '\\000')\n"
                  "[ \"$pw\" = \"Richtig 123 \xc3\xa4\" ]\n");
        writeFile(QStringLiteral("message"), "Finger auflegen oder Passwort eingeben\n");
        service(QStringLiteral("permit"), "auth required pam_permit.so\naccount required pam_permit.so\n");
        service(QStringLiteral("deny"), "auth required pam_deny.so\naccount required pam_permit.so\n");
        service(QStringLiteral("expired"), "auth required pam_permit.so\naccount required pam_deny.so\n");
        // Shaped like Debian's common-auth: a failed check (or a cancelled
        // prompt) falls through to pam_deny, which refuses as pam_unix does.
        service(QStringLiteral("password"),
                "auth optional pam_echo.so file=" + config.filePath(QStringLiteral("message")).toUtf8() + "\n"
                "auth [success=1 default=ignore] pam_exec.so expose_authtok quiet /bin/sh "
                    + config.filePath(QStringLiteral("check.sh")).toUtf8() + "\n"
                "auth requisite pam_deny.so\n"
                "auth required pam_permit.so\n"
                "account required pam_permit.so\n");
    }

    void writeFile(const QString& name, const QByteArray& text)
    {
        QFile file(config.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    void service(const QString& name, const QByteArray& text) { writeFile(name, text); }

    QTemporaryDir config;
};

TEST_F(AppLockTest, AuthenticatesThroughTheConfiguredStackAndAsksAgainAfterAWrongAnswer)
{
    struct Case {
        const char* service;
        QList<std::optional<QString>> answers;
        bool expected;
        int asked;
        int refused;
    };
    const QString right = QStringLiteral("Richtig 123 ä");
    const QString wrong = QStringLiteral("Richtig 123 a");
    const Case cases[] = {
        { "permit", { right }, true, 0, 0 },
        // Refused without asking anything: no try is offered again.
        { "deny", { right }, false, 0, 0 },
        // The account check runs after a successful authentication.
        { "expired", { right }, false, 0, 0 },
        { "password", { right }, true, 1, 0 },
        // A wrong answer is said, and each try is a fresh transaction.
        { "password", { wrong, right }, true, 2, 1 },
        { "password", { wrong, QString(), std::nullopt }, false, 3, 2 },
        // A cancel ends it, although the stack reports it as a refusal.
        { "password", { std::nullopt, right }, false, 1, 0 },
        // No file for the service and no "other": there is no way to
        // authenticate, so the answer is no.
        { "missing", { right }, false, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " / " + std::to_string(c.answers.size()) + " answers, "
                     + std::to_string(c.asked) + " asked");
        auto prompt = std::make_shared<RecordingPrompt>(c.answers);
        AppLock lock(prompt, config.path(), QString::fromLatin1(c.service));
        EXPECT_EQ(waitFor(lock.authenticate(QStringLiteral("Kestrovalen entsperren"))), c.expected);
        EXPECT_EQ(prompt->finished, 1);
        EXPECT_TRUE(prompt->onGuiThread);
        // Each try: the module's message, then the password prompt (PAM's
        // own, whatever the locale, says in German which password); a
        // refusal after it.
        QStringList expected;
        for (int i = 0; i < c.asked; ++i) {
            expected << QStringLiteral("info:Finger auflegen oder Passwort eingeben")
                     << QStringLiteral("ask:Passwort deines Benutzerkontos auf diesem Computer:");
            if (i < c.refused)
                expected << QStringLiteral("refused");
        }
        for (QString& event : prompt->events)
            event = event.trimmed();
        EXPECT_EQ(prompt->events, expected);
        EXPECT_EQ(prompt->reasons, QStringList(expected.size(), QStringLiteral("Kestrovalen entsperren")));
        if (c.asked > 0) {
            EXPECT_FALSE(prompt->echoed);
        }
    }
}

TEST_F(AppLockTest, ServiceWithoutItsOwnFileFallsBackToOther)
{
    service(QStringLiteral("other"), "auth required pam_permit.so\naccount required pam_permit.so\n");
    AppLock lock(std::make_shared<RecordingPrompt>(QList<std::optional<QString>>()), config.path());
    EXPECT_TRUE(waitFor(lock.authenticate(QStringLiteral("Notfallschlüssel anzeigen"))));

    service(QStringLiteral("other"), "auth required pam_deny.so\naccount required pam_permit.so\n");
    EXPECT_FALSE(waitFor(lock.authenticate(QStringLiteral("Notfallschlüssel anzeigen"))));
}

TEST_F(AppLockTest, WithoutAPromptAPasswordCannotBeGiven)
{
    AppLock lock(nullptr, config.path(), QStringLiteral("password"));
    EXPECT_FALSE(waitFor(lock.authenticate(QStringLiteral("Kestrovalen entsperren"))));
}

TEST_F(AppLockTest, AuthenticationWaitsOffTheGuiThread)
{
    auto prompt = std::make_shared<RecordingPrompt>(QList<std::optional<QString>> { QStringLiteral("Richtig 123 ä") });
    AppLock lock(prompt, config.path(), QStringLiteral("password"));
    const QFuture<bool> result = lock.authenticate(QStringLiteral("Kestrovalen entsperren"));
    // The prompt can only be answered once the GUI thread runs its events,
    // so a call that did its work on this thread would be finished here.
    EXPECT_FALSE(result.isFinished());
    EXPECT_TRUE(prompt->events.isEmpty());
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    EXPECT_TRUE(waitFor(result));
    EXPECT_TRUE(ticked);
    EXPECT_TRUE(prompt->onGuiThread);
    EXPECT_EQ(prompt->events.size(), 2);
}

TEST_F(AppLockTest, EachCallAsksAgain)
{
    auto prompt = std::make_shared<RecordingPrompt>(QList<std::optional<QString>> { QStringLiteral("Richtig 123 ä") });
    AppLock lock(prompt, config.path(), QStringLiteral("password"));
    EXPECT_TRUE(waitFor(lock.authenticate(QStringLiteral("a"))));
    EXPECT_FALSE(waitFor(lock.authenticate(QStringLiteral("b"))));
    EXPECT_EQ(prompt->events.size(), 4);
    EXPECT_EQ(prompt->finished, 2);
}

TEST(AppLockTimeout, ReadsWholeMinutesElseFive)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.conf"));
    struct Case {
        const char* name;
        std::optional<QVariant> stored;
        int expected;
    };
    const Case cases[] = {
        { "absent", std::nullopt, 5 },
        { "zero", QVariant(0), 0 },
        { "one", QVariant(1), 1 },
        { "sixty", QVariant(60), 60 },
        { "text", QVariant(QStringLiteral("bald")), 5 },
        { "number as text", QVariant(QStringLiteral("15")), 15 },
        { "fraction", QVariant(2.5), 5 },
        { "fraction as text", QVariant(QStringLiteral("2.5")), 5 },
        { "empty text", QVariant(QString()), 5 },
        { "too large", QVariant(qlonglong(1) << 40), 5 },
        { "flag", QVariant(true), 5 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        {
            QSettings settings(path, QSettings::IniFormat);
            if (c.stored)
                settings.setValue(QStringLiteral("lock.timeout"), *c.stored);
            EXPECT_EQ(AppLock::timeout(settings), c.expected) << "as stored";
        }
        // Read back from the file, where every number has become text.
        QSettings reread(path, QSettings::IniFormat);
        EXPECT_EQ(AppLock::timeout(reread), c.expected) << "read back";
    }
}

// Plays fprintd on a bus of its own thread, so that the blocking calls of
// biometryName() get their answers while the test's thread waits.
class FakeFprint final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Manager")
public:
    QStringList fingers;
    bool noDevice = false;
    QString askedFor;
    std::mutex mutex;

public Q_SLOTS:
    QDBusObjectPath GetDefaultDevice();
};

class FakeFprintDevice final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Device")
public:
    explicit FakeFprintDevice(FakeFprint* manager)
        : m_manager(manager)
    {
    }

public Q_SLOTS:
    QStringList ListEnrolledFingers(const QString& user)
    {
        std::lock_guard guard(m_manager->mutex);
        m_manager->askedFor = user;
        if (m_manager->fingers.isEmpty()) {
            sendErrorReply(QStringLiteral("net.reactivated.Fprint.Error.NoEnrolledPrints"), QStringLiteral("none"));
            return {};
        }
        return m_manager->fingers;
    }

private:
    FakeFprint* m_manager;
};

QDBusObjectPath FakeFprint::GetDefaultDevice()
{
    std::lock_guard guard(mutex);
    if (noDevice) {
        sendErrorReply(QStringLiteral("net.reactivated.Fprint.Error.NoSuchDevice"), QStringLiteral("none"));
        return {};
    }
    return QDBusObjectPath(QStringLiteral("/net/reactivated/Fprint/Device/0"));
}

TEST(AppLockBiometry, NamesTheFingerprintOnlyWhenAFingerIsEnrolled)
{
    // Without any fprintd to ask (the bus has none), it is the password.
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    EXPECT_EQ(AppLock::biometryName(bus, QStringLiteral("anna")), QStringLiteral("Passwort"));
    EXPECT_EQ(AppLock::biometryName(QDBusConnection(QStringLiteral("nowhere")), QStringLiteral("anna")),
              QStringLiteral("Passwort"));

    QThread thread;
    FakeFprint manager;
    FakeFprintDevice device(&manager);
    manager.moveToThread(&thread);
    device.moveToThread(&thread);
    thread.start();
    {
        QDBusConnection fake = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-fprintd"));
        ASSERT_TRUE(fake.registerObject(QStringLiteral("/net/reactivated/Fprint/Manager"), &manager,
                                        QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(fake.registerObject(QStringLiteral("/net/reactivated/Fprint/Device/0"), &device,
                                        QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(fake.registerService(QStringLiteral("net.reactivated.Fprint")));

        EXPECT_EQ(AppLock::biometryName(bus, QStringLiteral("anna")), QStringLiteral("Passwort"));
        EXPECT_EQ(manager.askedFor, QStringLiteral("anna"));
        manager.fingers = { QStringLiteral("right-index-finger") };
        EXPECT_EQ(AppLock::biometryName(bus, QStringLiteral("anna")), QStringLiteral("Fingerabdruck"));
        manager.noDevice = true;
        EXPECT_EQ(AppLock::biometryName(bus, QStringLiteral("anna")), QStringLiteral("Passwort"));

        fake.unregisterService(QStringLiteral("net.reactivated.Fprint"));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-fprintd"));
    thread.quit();
    thread.wait();
}

// The dialog as PAM's conversation drives it: typed password, cancel, and a
// cancel during a fingerprint message that also refuses the prompt after it.
TEST(PasswordDialogTest, AnswersOrCancelsThePrompt)
{
    PasswordDialog dialog;
    auto press = [&dialog](const char* button, const QString& typed) {
        QTimer::singleShot(0, &dialog, [&dialog, button, typed] {
            auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("password"));
            ASSERT_NE(field, nullptr);
            EXPECT_TRUE(field->isEnabled());
            EXPECT_EQ(field->echoMode(), QLineEdit::Password);
            QTest::keyClicks(field, typed);
            dialog.findChild<QPushButton*>(QString::fromLatin1(button))->click();
        });
    };

    press("unlock", QStringLiteral("geheim"));
    EXPECT_EQ(dialog.ask(QStringLiteral("Kestrovalen entsperren"), QStringLiteral("Passwort: "), false),
              std::optional<QString>(QStringLiteral("geheim")));
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("reason"))->text(), QStringLiteral("Kestrovalen entsperren"));
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("prompt"))->text(), QStringLiteral("Passwort:"));
    EXPECT_EQ(dialog.findChild<QPushButton*>(QStringLiteral("unlock"))->text(), QStringLiteral("Entsperren"));
    EXPECT_TRUE(dialog.findChild<QLineEdit*>(QStringLiteral("password"))->text().isEmpty());
    // While the stack checks the answer, the window says so beside the
    // greyed-out field.
    EXPECT_TRUE(dialog.findChild<QLabel*>(QStringLiteral("checking"))->isVisible());
    EXPECT_FALSE(dialog.findChild<QLineEdit*>(QStringLiteral("password"))->isEnabled());
    dialog.finish();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_FALSE(dialog.findChild<QLabel*>(QStringLiteral("checking"))->isVisibleTo(&dialog));

    press("cancel", QStringLiteral("halb"));
    EXPECT_EQ(dialog.ask(QStringLiteral("Kestrovalen entsperren"), QStringLiteral("Passwort: "), false), std::nullopt);
    dialog.finish();

    dialog.inform(QStringLiteral("Kestrovalen entsperren"), QStringLiteral("Finger auflegen"), false);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(dialog.findChild<QLineEdit*>(QStringLiteral("password"))->isEnabled());
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("info"))->text(), QStringLiteral("Finger auflegen"));
    dialog.findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    EXPECT_EQ(dialog.ask(QStringLiteral("Kestrovalen entsperren"), QStringLiteral("Passwort: "), false), std::nullopt);
    dialog.finish();

    // A new authentication asks again.
    press("unlock", QStringLiteral("wieder"));
    EXPECT_EQ(dialog.ask(QStringLiteral("Kestrovalen entsperren"), QStringLiteral("Passwort: "), false),
              std::optional<QString>(QStringLiteral("wieder")));
    dialog.finish();
}

// The real prompt in a real authentication: a wrong password is said in the
// window that stays open, and the next try happens there.
TEST_F(AppLockTest, AWrongPasswordIsSaidInTheOpenPromptAndTriedAgain)
{
    auto dialog = std::make_shared<PasswordDialog>();
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("password"));
    auto* wrong = dialog->findChild<QLabel*>(QStringLiteral("wrong"));
    // Return must mean "Entsperren" at every try, also in a prompt opened again.
    auto* unlock = dialog->findChild<QPushButton*>(QStringLiteral("unlock"));
    ASSERT_TRUE(field && wrong && unlock);
    int hides = 0;
    struct HideCounter final : QObject {
        int* count;
        explicit HideCounter(int* count) : count(count) {}
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Hide)
                ++*count;
            return false;
        }
    } counter(&hides);
    dialog->installEventFilter(&counter);
    // The prompt waits in an event loop of its own, so the user's turns are
    // played from a timer: each runs once the prompt asks again.
    QList<std::function<void()>> turns;
    qsizetype turn = 0;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (turn == turns.size() || !(dialog->isVisible() && field->isVisible() && field->isEnabled()))
            return;
        turns[turn++]();
        // A failed check must not leave the prompt waiting for ever.
        if (HasFailure())
            dialog->reject();
    });
    user.start(10);
    auto type = [&](const QString& typed, const char* button) {
        // QTest types ASCII only; the password has an umlaut.
        field->insert(typed);
        dialog->findChild<QPushButton*>(QString::fromLatin1(button))->click();
    };

    AppLock lock(dialog, config.path(), QStringLiteral("password"));
    const QString reason = QStringLiteral("Laptop mit deinem Notfallschlüssel koppeln");
    QFuture<bool> approval;
    turns << [&] {
        EXPECT_FALSE(wrong->isVisible());
        // Which password, and what the answer does.
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("prompt"))->text(),
            QStringLiteral("Passwort deines Benutzerkontos auf diesem Computer:"));
        EXPECT_EQ(unlock->text(), QStringLiteral("Freigeben"));
        type(QStringLiteral("Richtig 123 a"), "unlock");
    } << [&] {
        EXPECT_TRUE(wrong->isVisible());
        EXPECT_FALSE(dialog->findChild<QLabel*>(QStringLiteral("checking"))->isVisible());
        EXPECT_EQ(wrong->text(), QStringLiteral("Falsches Passwort. Bitte versuche es noch einmal."));
        EXPECT_EQ(field->accessibleDescription(), wrong->text());
        EXPECT_TRUE(field->text().isEmpty());
        EXPECT_EQ(dialog->focusWidget(), field);
        EXPECT_EQ(hides, 0) << "the prompt closed between the tries";
        EXPECT_TRUE(unlock->isDefault());
        EXPECT_FALSE(approval.isFinished());
        type(QStringLiteral("Richtig 123 ä"), "unlock");
    };
    approval = lock.authenticate(reason);
    EXPECT_TRUE(waitFor(approval));
    EXPECT_EQ(turn, 2);
    EXPECT_FALSE(dialog->isVisible());

    // Wrong, then cancelled: no, and the prompt is gone with its message.
    turns << [&] {
        EXPECT_TRUE(unlock->isDefault());
        type(QStringLiteral("falsch"), "unlock");
    } << [&] {
        EXPECT_TRUE(wrong->isVisible());
        type(QString(), "cancel");
    };
    EXPECT_FALSE(waitFor(lock.authenticate(reason)));
    EXPECT_EQ(turn, 4);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(wrong->isVisibleTo(dialog.get()));
    EXPECT_TRUE(field->accessibleDescription().isEmpty());
}

} // namespace

#include "AppLockTest.moc"
