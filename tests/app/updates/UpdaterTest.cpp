#include "UpdatesRig.h"

#include "app/platform/SingleInstance.h"
#include "kit/network/ServerChoice.h"

#include <QProcess>
#include <QScopeGuard>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QTcpServer>
#include <QTcpSocket>

using namespace kestrovalen;
using namespace kestrovalen::updates_test;

namespace {

const char* const withoutOverrideVariable = "KESTROVALEN_TEST_WITHOUT_OVERRIDE";

// Set only for a process of its own (see below), before any thread starts.
const std::optional<bool> withoutPermissionOverride = [] {
    return qEnvironmentVariableIsSet(withoutOverrideVariable) ? std::optional<bool>(dropPermissionOverride())
                                                             : std::nullopt;
}();

} // namespace

TEST(ReleaseVersions, CompareAsDottedSignedNumbersWithPreReleasesBelowTheirRelease)
{
    struct Row {
        const char16_t* a;
        const char16_t* b;
        bool newer;
    };
    const Row rows[] = {
        {u"1.10", u"1.9", true},    {u"2", u"1.99.99", true},  {u"1.2.1", u"1.2", true},  {u"1.0", u"1", false},
        {u"1", u"1.0", false},      {u"2.0b1", u"2.0", false}, {u"2.1b1", u"2.0", false}, {u"2.1.b1", u"2.0", true},
        {u"1", u"1.-1", true},      {u"0.0.1", u"0", true},    {u"1..2", u"1.2", false},  {u"+3", u"2", true},
        {u"99999999999999999999", u"1", false},
        // A pre-release ranks below its release and above the one before.
        {u"2.0", u"2.0-rc1", true}, {u"2.0-rc1", u"2.0", false}, {u"2.0-rc1", u"1.9.9", true},
        {u"2.1-rc1", u"2.0.1", true}, {u"2.0.1", u"2.1-rc1", false}, {u"2.0-rc1", u"2.0-rc1", false},
        {u"2.0-rc2", u"2.0-rc1", true}, {u"2.0-rc10", u"2.0-rc9", true}, {u"2.0-beta", u"2.0-alpha.2", true},
        {u"2.0-rc.1", u"2.0-rc", true}, {u"2.0-rc", u"2.0-7", true}, {u"2.0-rc01", u"2.0-rc1", false},
        {u"2.0.0-rc1", u"2-rc1", false}, {u"2-rc1", u"2.0.0-rc1", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Updater::newer(QStringView(row.a), QStringView(row.b)), row.newer)
            << QString::fromUtf16(row.a).toStdString() << " vs " << QString::fromUtf16(row.b).toStdString();
}

TEST_F(Updates, ChecksAtStartAndEverySixHours)
{
    auto updater = makeUpdater();
    EXPECT_EQ(updater->feed().toString(), server.baseUrl() + QStringLiteral("/api/v1/apps/linux"));
    // No feed yet: the check fails silently.
    ASSERT_TRUE(finish(updater->check()));
    EXPECT_EQ(updater->state(), Updater::State::idle);
    EXPECT_FALSE(updater->lastCheck().isValid());

    // The answer may come back before start() returns: what counts is that
    // each check shows as running and then ends.
    QList<Updater::State> states;
    QObject::connect(updater.get(), &Updater::stateChanged, [&] { states.append(updater->state()); });
    const QList<Updater::State> oneCheck {Updater::State::checking, Updater::State::idle};
    publish();
    updater->start();
    updater->start();
    EXPECT_EQ(scheduler.pending(), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return states.size() >= 2; }, networkWait));
    EXPECT_EQ(states, oneCheck);
    ASSERT_TRUE(updater->available());
    EXPECT_EQ(updater->availableVersion(), later());
    EXPECT_EQ(updater->lastCheck(), clock.now());

    // Switched off, the timer still runs but checks nothing.
    settings.setValue(QStringLiteral("updates.auto"), false);
    states.clear();
    scheduler.advance(std::chrono::hours(6));
    EXPECT_TRUE(states.isEmpty());
    EXPECT_EQ(scheduler.pending(), 1u);
    settings.setValue(QStringLiteral("updates.auto"), true);
    scheduler.advance(std::chrono::hours(6));
    ASSERT_TRUE(QTest::qWaitFor([&] { return states.size() >= 2; }, networkWait));
    EXPECT_EQ(states, oneCheck);
    EXPECT_EQ(updater->lastCheck(), clock.now());

    // The installed version is not newer than itself.
    Updater::Environment installed = environment();
    installed.current = later();
    Updater same(settings, clock, scheduler, installed);
    ASSERT_TRUE(finish(same.check()));
    EXPECT_TRUE(same.lastCheck().isValid());
    EXPECT_FALSE(same.available());

    // Demo mode: nothing at all.
    Updater::Environment demo = environment();
    demo.demo = true;
    Updater off(settings, clock, scheduler, demo);
    off.start();
    ASSERT_TRUE(finish(off.check()));
    EXPECT_FALSE(off.canUpdate());
    EXPECT_FALSE(off.lastCheck().isValid());
    EXPECT_EQ(scheduler.pending(), 1u);
}

TEST(UpdaterBuild, RunsAsTheProjectsVersionWithTheBuildsFeedAndKey)
{
    EXPECT_EQ(QCoreApplication::applicationVersion(), QStringLiteral(KESTROVALEN_PROJECT_VERSION));
    QTemporaryDir folder;
    QSettings settings(folder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    const QByteArray strangerKey = Ed25519PrivateKey::generate().publicKey();
    settings.setValue(QStringLiteral("updates.server"), QStringLiteral("http://127.0.0.1:9"));
    settings.setValue(QStringLiteral("updates.publicKey"), Base64::encode(strangerKey));

    // A file the user can write chooses nothing in a normal build.
    const Updater::Source normal = Updater::buildSource(settings, false);
    EXPECT_EQ(normal.feed.scheme(), ServerChoice::official().url.scheme());
    EXPECT_EQ(normal.feed.host(), ServerChoice::official().url.host());
    EXPECT_TRUE(normal.feed.path().endsWith(QStringLiteral("/api/v1/apps/linux"))) << normal.feed.toString().toStdString();
    EXPECT_NE(normal.publicKey, strangerKey);
    EXPECT_FALSE(normal.plainLoopback);
    const Updater::Source forTests = Updater::buildSource(settings, true);
    EXPECT_EQ(forTests.feed, QUrl(QStringLiteral("http://127.0.0.1:9/api/v1/apps/linux")));
    EXPECT_EQ(forTests.publicKey, strangerKey);
    EXPECT_TRUE(forTests.plainLoopback);

    // The program itself: the build's version and source, and none of this
    // start's files and links for the program that replaces it.
    const Updater::Environment running = Updater::runningProgram(settings, false);
    EXPECT_EQ(running.current, QStringLiteral(KESTROVALEN_PROJECT_VERSION));
    EXPECT_TRUE(running.arguments.isEmpty());
    EXPECT_EQ(running.source.feed, Updater::buildSource(settings, Updater::isTestBuild()).feed);
    if (!Updater::isTestBuild()) {
        EXPECT_EQ(running.source.feed, normal.feed);
        EXPECT_FALSE(running.source.plainLoopback);
    }
}

TEST_F(Updates, ASignedNewerReleaseReplacesTheProgramAndStartsItOnceTheSocketIsFree)
{
    // The running program's single instance: the new one must find it free,
    // or it would hand itself over to the old one, which is quitting.
    const QString socket = work.filePath(QStringLiteral("kestrovalen.socket"));
    SingleInstance instance(socket);
    ASSERT_TRUE(instance.claim({}));
    ASSERT_TRUE(QFileInfo::exists(socket));
    Updater::Environment running = environment();
    running.arguments = {marker(), socket};
    running.releaseInstance = [&] { instance.release(); };
    publish();
    Updater updater(settings, clock, scheduler, running);
    ASSERT_TRUE(finish(updater.check()));
    ASSERT_TRUE(updater.available());
    QList<Updater::State> states;
    QObject::connect(&updater, &Updater::stateChanged, [&] { states.append(updater.state()); });
    ASSERT_TRUE(finish(updater.install()));
    EXPECT_EQ(updater.failure(), QString());
    EXPECT_EQ(states, (QList<Updater::State> {Updater::State::downloading, Updater::State::installing}));
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(readFile(program()), newProgram);
    EXPECT_TRUE(QFileInfo(program()).isExecutable());
    // Nothing is left beside the program.
    EXPECT_EQ(QDir(programFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList {QStringLiteral("kestrovalen")});
    EXPECT_EQ(updater.highestInstalled(), later());
    // The new program was started with the arguments, the socket given up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !readFile(marker()).isEmpty(); }, networkWait));
    EXPECT_EQ(readFile(marker()), "new\n");
    EXPECT_FALSE(instance.isListening());
}

TEST_F(Updates, AnOlderOrOnceInstalledReleaseIsNeitherOfferedNorInstalled)
{
    // Old releases, signed in their day, served again: not newer than this
    // program. Each entry would install (the last step shows that the same
    // entry does once its version is newer): only the version keeps it out.
    const QString goodHash = Sha256::hex(newProgram);
    const QString older = QStringLiteral("Die angebotene Version ist nicht neuer als die installierte. Sie wurde nicht installiert.");
    auto updater = makeUpdater();
    for (const QString& version : {QStringLiteral("0.0.1"), running(), running() + QStringLiteral("-rc1")}) {
        SCOPED_TRACE(version.toStdString());
        publishByHand(version, goodHash, key);
        ASSERT_TRUE(finish(updater->check()));
        EXPECT_TRUE(updater->lastCheck().isValid());
        EXPECT_FALSE(updater->available());
        ASSERT_TRUE(finish(updater->install()));
        EXPECT_EQ(updater->state(), Updater::State::idle);
        EXPECT_EQ(readFile(program()), oldProgram);
        EXPECT_EQ(updater->highestInstalled(), QString());
    }

    // Offered, but installed meanwhile by another start of the program:
    // install refuses it on its own, whatever was offered; a pre-release
    // ranks below its release.
    for (const QString& offered : {later(), later() + QStringLiteral("-rc1")}) {
        SCOPED_TRACE(offered.toStdString());
        settings.remove(QStringLiteral("updates.installed"));
        publishByHand(offered, goodHash, key);
        ASSERT_TRUE(finish(updater->check()));
        ASSERT_EQ(updater->availableVersion(), offered);
        settings.setValue(QStringLiteral("updates.installed"), later());
        ASSERT_TRUE(finish(updater->install()));
        EXPECT_EQ(updater->state(), Updater::State::failed);
        EXPECT_EQ(updater->failure(), older);
        EXPECT_EQ(readFile(program()), oldProgram);
        // Refused for good: a second attempt does not start.
        EXPECT_TRUE(updater->refused());
        ASSERT_TRUE(finish(updater->install()));
        EXPECT_EQ(updater->failure(), older);
        // And it is no longer offered.
        ASSERT_TRUE(finish(updater->check()));
        EXPECT_FALSE(updater->available());
    }
    EXPECT_EQ(quits, 0);

    // After a pre-release ("X.2.0-rc1") its release is offered and installs.
    const QString release = later(2) + QStringLiteral(".0");
    settings.setValue(QStringLiteral("updates.installed"), release + QStringLiteral("-rc1"));
    publishByHand(release, goodHash, key);
    ASSERT_TRUE(finish(updater->check()));
    EXPECT_EQ(updater->availableVersion(), release);
    ASSERT_TRUE(finish(updater->install()));
    EXPECT_EQ(updater->failure(), QString());
    EXPECT_EQ(readFile(program()), newProgram);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(updater->highestInstalled(), release);
}

TEST_F(Updates, AReleaseThatFailsAnyCheckLeavesTheOldProgram)
{
    const QString goodHash = Sha256::hex(newProgram);
    const Ed25519PrivateKey stranger = Ed25519PrivateKey::generate();

    // Not signed with our key: never offered, so nothing claims it was checked.
    struct Unsigned {
        const char* name;
        std::function<void()> prepare;
        QByteArray key;
    };
    const std::vector<Unsigned> refused = {
        {"signed by another key", [&] { publishByHand(later(), goodHash, stranger); }, key.publicKey()},
        {"no key in the build", [&] { publish(); }, {}},
        {"unsigned", [&] {
             nlohmann::json bare = entry(later(), goodHash, key);
             bare.erase("signature");
             publishEntry(bare);
         }, key.publicKey()},
    };
    for (const Unsigned& row : refused) {
        SCOPED_TRACE(row.name);
        row.prepare();
        Updater::Environment withKey = environment();
        withKey.source.publicKey = row.key;
        Updater updater(settings, clock, scheduler, withKey);
        ASSERT_TRUE(finish(updater.check()));
        EXPECT_TRUE(updater.lastCheck().isValid());
        EXPECT_FALSE(updater.available());
    }

    // Offered, and then the download or the version gives it away.
    struct Row {
        const char* name;
        QString version;
        QString sha256;
        QString message;
    };
    const std::vector<Row> rows = {
        {"wrong hash", later(), Sha256::hex("something else"),
         QStringLiteral("Die geladene Datei stimmt nicht mit der Prüfsumme überein.")},
        {"version with a slash", QStringLiteral("2.0/../../x"), goodHash,
         QStringLiteral("Die angebotene Version hat keine gültige Versionsnummer. Sie wurde nicht installiert.")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        publishByHand(row.version, row.sha256, key);
        auto updater = makeUpdater();
        ASSERT_TRUE(finish(updater->check()));
        ASSERT_TRUE(updater->available());
        ASSERT_TRUE(finish(updater->install()));
        EXPECT_EQ(updater->state(), Updater::State::failed);
        EXPECT_EQ(updater->failure(), row.message);
        EXPECT_EQ(readFile(program()), oldProgram);
        EXPECT_EQ(QDir(programFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList {QStringLiteral("kestrovalen")});
        EXPECT_EQ(quits, 0);
        // The release stays on offer for another attempt.
        EXPECT_TRUE(updater->available());
    }

    // The same signed release installs once the hash is right: the checks
    // above failed on what they tested, not on the setup.
    publishByHand(later(), goodHash.toUpper(), key);
    auto updater = makeUpdater();
    ASSERT_TRUE(finish(updater->check()));
    ASSERT_TRUE(finish(updater->install()));
    EXPECT_EQ(updater->failure(), QString());
    EXPECT_EQ(readFile(program()), newProgram);
}

TEST_F(Updates, AFolderTheUserCannotWriteIsLeftAloneAndTheVerifiedReleaseShown)
{
    if (::geteuid() == 0 && !withoutPermissionOverride) {
        // Root writes to any folder, also from the pool threads earlier tests
        // started: the test runs again in a process that gave up the override
        // before its first thread.
        QProcess again;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(withoutOverrideVariable), QStringLiteral("1"));
        again.setProcessEnvironment(environment);
        again.setProcessChannelMode(QProcess::MergedChannels);
        const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
        again.start(QCoreApplication::applicationFilePath(),
            {QStringLiteral("--gtest_filter=%1.%2")
                    .arg(QString::fromUtf8(self->test_suite_name()), QString::fromUtf8(self->name()))});
        ASSERT_TRUE(again.waitForFinished(-1));
        const QString output = QString::fromUtf8(again.readAll());
        if (output.contains(QStringLiteral("[  SKIPPED ]")))
            GTEST_SKIP() << "root keeps its override capabilities here";
        EXPECT_EQ(again.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(again.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
        return;
    }
    if (::geteuid() == 0 && !withoutPermissionOverride.value())
        GTEST_SKIP() << "root may write to any folder";
    publish();
    Updater::Environment running = environment();
    QStringList revealed;
    running.reveal = [&](const QString& path) { revealed << path; };
    Updater updater(settings, clock, scheduler, running);
    ASSERT_TRUE(finish(updater.check()));
    ASSERT_TRUE(updater.available());
    ASSERT_EQ(::chmod(QFile::encodeName(programFolder()).constData(), 0500), 0);
    EXPECT_FALSE(updater.canUpdate());
    ASSERT_TRUE(finish(updater.install()));
    ::chmod(QFile::encodeName(programFolder()).constData(), 0700);
    EXPECT_EQ(updater.failure(), QStringLiteral("Kestrovalen darf sich in diesem Ordner nicht selbst ersetzen. Zieh "
                                                "die neue Version aus dem geöffneten Fenster in den Ordner, in dem "
                                                "Kestrovalen liegt."));
    EXPECT_EQ(readFile(program()), oldProgram);
    EXPECT_EQ(quits, 0);
    // What the opened window shows is the checked release, ready to run.
    ASSERT_EQ(revealed.size(), 1);
    EXPECT_EQ(QFileInfo(revealed.at(0)).fileName(), QStringLiteral("kestrovalen"));
    EXPECT_EQ(readFile(revealed.at(0)), newProgram);
    EXPECT_TRUE(QFileInfo(revealed.at(0)).isExecutable());
    QDir(QFileInfo(revealed.at(0)).path()).removeRecursively();
}

TEST_F(Updates, AStalledDownloadEndsAtItsDeadlineOrWhenCancelled)
{
    // A server that answers with headers and then sends nothing more.
    QTcpServer stall;
    ASSERT_TRUE(stall.listen(QHostAddress::LocalHost));
    QList<QTcpSocket*> held;
    QObject::connect(&stall, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = stall.nextPendingConnection()) {
            held << socket;
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n#!/bin/sh\n");
        }
    });
    publish();
    publishEntry(entry(later(), Sha256::hex(newProgram), key,
                       QStringLiteral("http://127.0.0.1:%1/kestrovalen").arg(stall.serverPort())));

    // The deadline: whatever the machine, a download that never ends fails.
    Updater::Environment running = environment();
    running.downloadDeadline = std::chrono::milliseconds(300);
    Updater timed(settings, clock, scheduler, running);
    ASSERT_TRUE(finish(timed.check()));
    ASSERT_TRUE(timed.available());
    ASSERT_TRUE(finish(timed.install()));
    EXPECT_EQ(timed.state(), Updater::State::failed);
    EXPECT_EQ(timed.failure(), QStringLiteral("Die neue Version konnte nicht geladen werden."));

    // Cancelled by the user: back to idle, the release still on offer.
    // Meanwhile the shared pool, with the single thread it has on one core,
    // still does the application's work.
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    const auto restore = qScopeGuard([pool, threads] { pool->setMaxThreadCount(threads); });
    auto updater = makeUpdater();
    ASSERT_TRUE(finish(updater->check()));
    QFuture<void> install = updater->install();
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.size() == 2; }, networkWait));
    EXPECT_EQ(updater->state(), Updater::State::downloading);
    const QFuture<void> work = QtConcurrent::run(pool, [] {});
    EXPECT_TRUE(QTest::qWaitFor([&] { return work.isFinished(); }, networkWait));
    EXPECT_EQ(updater->state(), Updater::State::downloading);
    updater->cancel();
    ASSERT_TRUE(finish(install));
    EXPECT_EQ(updater->state(), Updater::State::idle);
    EXPECT_TRUE(updater->available());
    EXPECT_EQ(readFile(program()), oldProgram);
    qDeleteAll(held);
}

TEST_F(Updates, OnlyAWellFormedNewerHttpsEntryIsOffered)
{
    Updater::Environment running = environment();
    running.source.plainLoopback = false; // as in the build users run
    Updater updater(settings, clock, scheduler, running);
    auto feed = [&](const nlohmann::json& answer) {
        publishEntry(answer);
        return finish(updater.check());
    };
    nlohmann::json good = entry(later(), Sha256::hex(newProgram), key, QStringLiteral("https://updates.example/k"));
    good["notes"] = "further keys are ignored";
    ASSERT_TRUE(feed(good));
    EXPECT_EQ(updater.availableVersion(), later());
    const QDateTime first = updater.lastCheck();
    ASSERT_TRUE(first.isValid());

    // Unusable answers change nothing but the state.
    clock.advance(std::chrono::minutes(5));
    nlohmann::json withoutSize = good;
    withoutSize.erase("size");
    nlohmann::json textSize = good;
    textSize["size"] = "5";
    for (const nlohmann::json& bad : {withoutSize, textSize, nlohmann::json::array()}) {
        ASSERT_TRUE(feed(bad));
        EXPECT_EQ(updater.lastCheck(), first);
        EXPECT_EQ(updater.availableVersion(), later());
        EXPECT_EQ(updater.state(), Updater::State::idle);
    }

    // A newer release on plain http is no offer, not even on this computer,
    // but the check succeeded.
    for (const char* url : {"http://updates.example/k", "http://127.0.0.1:9/k"}) {
        ASSERT_TRUE(feed(entry(later(), Sha256::hex(newProgram), key, QString::fromLatin1(url))));
        EXPECT_FALSE(updater.hasAvailable()) << url;
        EXPECT_EQ(updater.lastCheck(), clock.now());
    }
}
