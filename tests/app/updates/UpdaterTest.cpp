#include "UpdatesRig.h"

using namespace kestrovalen;
using namespace kestrovalen::updates_test;

TEST(ReleaseVersions, CompareAsDottedSignedNumbers)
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

    publish();
    updater->start();
    updater->start();
    EXPECT_EQ(scheduler.pending(), 1u);
    EXPECT_EQ(updater->state(), Updater::State::checking);
    ASSERT_TRUE(QTest::qWaitFor([&] { return updater->state() == Updater::State::idle; }, networkWait));
    ASSERT_TRUE(updater->available());
    EXPECT_EQ(updater->availableVersion(), QStringLiteral("0.2"));
    EXPECT_EQ(updater->lastCheck(), clock.now());

    // Switched off, the timer still runs but checks nothing.
    settings.setValue(QStringLiteral("updates.auto"), false);
    scheduler.advance(std::chrono::hours(6));
    EXPECT_EQ(updater->state(), Updater::State::idle);
    EXPECT_EQ(scheduler.pending(), 1u);
    settings.setValue(QStringLiteral("updates.auto"), true);
    scheduler.advance(std::chrono::hours(6));
    EXPECT_EQ(updater->state(), Updater::State::checking);
    ASSERT_TRUE(QTest::qWaitFor([&] { return updater->state() == Updater::State::idle; }, networkWait));
    EXPECT_EQ(updater->lastCheck(), clock.now());

    // The installed version is not newer than itself.
    auto same = makeUpdater(QStringLiteral("0.2"));
    ASSERT_TRUE(finish(same->check()));
    EXPECT_TRUE(same->lastCheck().isValid());
    EXPECT_FALSE(same->available());

    // Demo mode: nothing at all.
    Updater::Environment demo;
    demo.program = program();
    demo.demo = true;
    Updater off(settings, clock, scheduler, demo);
    off.start();
    ASSERT_TRUE(finish(off.check()));
    EXPECT_FALSE(off.canUpdate());
    EXPECT_FALSE(off.lastCheck().isValid());
    EXPECT_EQ(scheduler.pending(), 1u);
}

TEST_F(Updates, ASignedNewerReleaseReplacesTheProgramAndStartsIt)
{
    publish();
    auto updater = makeUpdater();
    ASSERT_TRUE(finish(updater->check()));
    ASSERT_TRUE(updater->available());
    QList<Updater::State> states;
    QObject::connect(updater.get(), &Updater::stateChanged, [&] { states.append(updater->state()); });
    ASSERT_TRUE(finish(updater->install()));
    EXPECT_EQ(updater->failure(), QString());
    EXPECT_EQ(states, (QList<Updater::State> {Updater::State::downloading, Updater::State::installing}));
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(readFile(program()), newProgram);
    EXPECT_TRUE(QFileInfo(program()).isExecutable());
    // Nothing is left beside the program.
    EXPECT_EQ(QDir(programFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList {QStringLiteral("kestrovalen")});
    // The new program was started with the arguments.
    ASSERT_TRUE(QTest::qWaitFor([&] { return readFile(marker()) == "new\n"; }, networkWait));
}

TEST_F(Updates, AReleaseThatFailsAnyCheckLeavesTheOldProgram)
{
    const QString signature = QStringLiteral("Die neue Version ist nicht von Kestrovalen signiert. Sie wurde nicht installiert.");
    const QString checksum = QStringLiteral("Die geladene Datei stimmt nicht mit der Prüfsumme überein.");
    const QString goodHash = Sha256::hex(newProgram);
    struct Row {
        const char* name;
        std::function<void()> prepare;
        QString message;
    };
    const Ed25519PrivateKey stranger = Ed25519PrivateKey::generate();
    const std::vector<Row> rows = {
        {"wrong hash", [&] { publishByHand(QStringLiteral("0.2"), Sha256::hex("something else"), key); }, checksum},
        {"wrong signature", [&] { publishByHand(QStringLiteral("0.2"), goodHash, stranger); }, signature},
        {"missing key", [&] { publish(); settings.remove(QStringLiteral("updates.publicKey")); }, signature},
        {"version with a slash", [&] { publishByHand(QStringLiteral("2.0/../../x"), goodHash, key); },
         QStringLiteral("Die angebotene Version hat keine gültige Versionsnummer. Sie wurde nicht installiert.")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings.setValue(QStringLiteral("updates.publicKey"), Base64::encode(key.publicKey()));
        row.prepare();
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
    publishByHand(QStringLiteral("0.2"), goodHash.toUpper(), key);
    auto updater = makeUpdater();
    ASSERT_TRUE(finish(updater->check()));
    ASSERT_TRUE(finish(updater->install()));
    EXPECT_EQ(updater->failure(), QString());
    EXPECT_EQ(readFile(program()), newProgram);
}

TEST_F(Updates, AFolderTheUserCannotWriteIsLeftAlone)
{
    if (::geteuid() == 0 && !dropPermissionOverride())
        GTEST_SKIP() << "root may write to any folder";
    publish();
    auto updater = makeUpdater();
    ASSERT_TRUE(finish(updater->check()));
    ASSERT_TRUE(updater->available());
    ASSERT_EQ(::chmod(QFile::encodeName(programFolder()).constData(), 0500), 0);
    EXPECT_FALSE(updater->canUpdate());
    ASSERT_TRUE(finish(updater->install()));
    ::chmod(QFile::encodeName(programFolder()).constData(), 0700);
    EXPECT_EQ(updater->failure(), QStringLiteral("Kestrovalen darf sich in diesem Ordner nicht selbst ersetzen."));
    EXPECT_EQ(readFile(program()), oldProgram);
    EXPECT_EQ(quits, 0);
}

TEST_F(Updates, OnlyAWellFormedNewerHttpsEntryIsOffered)
{
    auto updater = makeUpdater();
    auto feed = [&](const nlohmann::json& entry) {
        writeFile(releases + QStringLiteral("/linux.json"), QByteArray::fromStdString(entry.dump()));
        return finish(updater->check());
    };
    const nlohmann::json good = {{"version", "0.3"},
                                 {"url", "https://updates.example/kestrovalen-0.3"},
                                 {"sha256", Sha256::hex(newProgram).toStdString()},
                                 {"size", newProgram.size()},
                                 {"notes", "further keys are ignored"}};
    ASSERT_TRUE(feed(good));
    EXPECT_EQ(updater->availableVersion(), QStringLiteral("0.3"));
    const QDateTime first = updater->lastCheck();
    ASSERT_TRUE(first.isValid());

    // Unusable answers change nothing but the state.
    clock.advance(std::chrono::minutes(5));
    nlohmann::json withoutSize = good;
    withoutSize.erase("size");
    nlohmann::json textSize = good;
    textSize["size"] = "5";
    for (const nlohmann::json& bad : {withoutSize, textSize, nlohmann::json::array()}) {
        ASSERT_TRUE(feed(bad));
        EXPECT_EQ(updater->lastCheck(), first);
        EXPECT_EQ(updater->availableVersion(), QStringLiteral("0.3"));
        EXPECT_EQ(updater->state(), Updater::State::idle);
    }

    // A newer release on plain http elsewhere is no offer, but the check succeeded.
    nlohmann::json plain = good;
    plain["url"] = "http://updates.example/kestrovalen-0.3";
    ASSERT_TRUE(feed(plain));
    EXPECT_FALSE(updater->hasAvailable());
    EXPECT_EQ(updater->lastCheck(), clock.now());
}
