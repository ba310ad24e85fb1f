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

// Answers every prompt with a fixed answer (none = cancel) and records what
// PAM asked and showed, and on which thread.
class RecordingPrompt final : public PasswordPrompt {
public:
    explicit RecordingPrompt(std::optional<QString> answer)
        : answer(std::move(answer))
    {
    }

    std::optional<QString> ask(const QString& reason, const QString& prompt, bool echo) override
    {
        events << QStringLiteral("ask:") + prompt;
        reasons << reason;
        echoed = echo;
        onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
        return answer;
    }

    void inform(const QString& reason, const QString& message, bool isError) override
    {
        events << (isError ? QStringLiteral("error:") : QStringLiteral("info:")) + message;
        reasons << reason;
        onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
    }

    void finish() override { ++finished; }

    std::optional<QString> answer;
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
        service(QStringLiteral("password"),
                "auth optional pam_echo.so file=" + config.filePath(QStringLiteral("message")).toUtf8() + "\n"
                "auth required pam_exec.so expose_authtok quiet /bin/sh "
                    + config.filePath(QStringLiteral("check.sh")).toUtf8() + "\n"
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

TEST_F(AppLockTest, AuthenticatesThroughTheConfiguredStack)
{
    struct Case {
        const char* service;
        std::optional<QString> answer;
        bool expected;
        bool asked;
    };
    const QString right = QStringLiteral("Richtig 123 ä");
    const Case cases[] = {
        { "permit", right, true, false },
        { "deny", right, false, false },
        // The account check runs after a successful authentication.
        { "expired", right, false, false },
        { "password", right, true, true },
        { "password", QStringLiteral("Richtig 123 a"), false, true },
        { "password", QString(), false, true },
        { "password", std::nullopt, false, true },
        // No file for the service and no "other": there is no way to
        // authenticate, so the answer is no.
        { "missing", right, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " / " + (c.answer ? c.answer->toStdString() : "(abgebrochen)"));
        auto prompt = std::make_shared<RecordingPrompt>(c.answer);
        AppLock lock(prompt, config.path(), QString::fromLatin1(c.service));
        EXPECT_EQ(waitFor(lock.authenticate(QStringLiteral("Kestrovalen entsperren"))), c.expected);
        EXPECT_EQ(prompt->finished, 1);
        EXPECT_TRUE(prompt->onGuiThread);
        if (c.asked) {
            // The module's message comes first, then the password prompt,
            // both with the caller's reason.
            ASSERT_EQ(prompt->events.size(), 2);
            EXPECT_EQ(prompt->events[0], QStringLiteral("info:Finger auflegen oder Passwort eingeben"));
            // PAM's own prompt, whatever the locale, reads German.
            EXPECT_EQ(prompt->events[1].trimmed(), QStringLiteral("ask:Passwort:"));
            EXPECT_FALSE(prompt->echoed);
            EXPECT_EQ(prompt->reasons, QStringList(2, QStringLiteral("Kestrovalen entsperren")));
        } else {
            EXPECT_TRUE(prompt->events.isEmpty());
        }
    }
}

TEST_F(AppLockTest, ServiceWithoutItsOwnFileFallsBackToOther)
{
    service(QStringLiteral("other"), "auth required pam_permit.so\naccount required pam_permit.so\n");
    AppLock lock(std::make_shared<RecordingPrompt>(std::nullopt), config.path());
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
    auto prompt = std::make_shared<RecordingPrompt>(QStringLiteral("Richtig 123 ä"));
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
    auto prompt = std::make_shared<RecordingPrompt>(QStringLiteral("Richtig 123 ä"));
    AppLock lock(prompt, config.path(), QStringLiteral("password"));
    EXPECT_TRUE(waitFor(lock.authenticate(QStringLiteral("a"))));
    prompt->answer = std::nullopt;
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
    EXPECT_TRUE(dialog.findChild<QLineEdit*>(QStringLiteral("password"))->text().isEmpty());
    dialog.finish();
    EXPECT_FALSE(dialog.isVisible());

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

} // namespace

#include "AppLockTest.moc"
