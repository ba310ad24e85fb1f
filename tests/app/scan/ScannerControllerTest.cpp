// The scanner controller's session life cycle, device events, units and page
// pipeline, against a platform the test plays, on virtual time.
#include "FakeScannerPlatform.h"
#include "support/TestUtil.h"
#include "ModelTestSupport.h"
#include "VirtualTime.h"

#include "app/scan/ScanFolder.h"
#include "app/scan/ScannerController.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include <sys/stat.h>

using namespace kestrovalen;
using namespace kestrovalen::test;
using namespace std::chrono_literals;
using Source = ScannerController::Source;
using Type = ScannerFunctionalUnit::Type;
using Answer = FakeDevice::Answer;

namespace {

// Begins with a full stop because it is appended straight to a failure reason. After giving up,
// the status shows the bare reason and lastError shows the reason followed by this text.
const QString kGiveUp = QStringLiteral(". Ist er eingeschaltet und wach? Drück einmal eine Taste am Scanner und verbinde "
                                       "dann neu.");

// Pages whose file starts with "bad" cannot be processed; the others carry
// their bytes as JPEG so tests can tell them apart.
ScanPage fakeProcess(const QByteArray& data, double dpi)
{
    // The exception stands for a file that holds no image. The controller has to turn it into an
    // error message and go on with the other pages.
    if (data.startsWith("bad"))
        throw std::runtime_error("no image");
    ScanPage page;
    page.id = QUuid::createUuid();
    page.jpeg = data;
    page.dpi = dpi;
    return page;
}

class ScannerControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // An ini file in the temporary folder keeps the tests away from the user's own settings.
        // It outlives a single controller, so values stored through one are seen by the next that
        // make() builds.
        settings = std::make_unique<QSettings>(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    }

    // May be called again within a test. The new controller is built before the assignment
    // destroys the old one, and browser points to the new one's browser from then on. Tests that
    // need the old one gone first reset it themselves.
    void make(ScannerController::PageProcessor processor = fakeProcess, QString root = {})
    {
        auto fake = std::make_unique<FakeBrowser>();
        browser = fake.get();
        ScannerController::Services services;
        services.browser = std::move(fake);
        services.scheduler = &scheduler;
        services.clock = &clock;
        services.settings = settings.get();
        services.processPage = std::move(processor);
        services.temporaryRoot = root.isEmpty() ? dir.filePath(QStringLiteral("tmp")) : root;
        controller = std::make_unique<ScannerController>(std::move(services));
    }

    // An empty name gives a device without any name, which is not the same as one whose name is an
    // empty text.
    std::shared_ptr<FakeDevice> device(QString name = QStringLiteral("Scanner A"),
                                       QList<Type> types = {Type::flatbed, Type::documentFeeder})
    {
        return std::make_shared<FakeDevice>(scheduler, name.isEmpty() ? std::nullopt : std::optional(name), types);
    }

    // A started controller with one device found, open and ready.
    std::shared_ptr<FakeDevice> ready(QList<Type> types = {Type::flatbed, Type::documentFeeder})
    {
        // A controller that the test has already made, with its own processor or folder, is kept.
        // The checks below are EXPECT and not ASSERT because ASSERT cannot be used in a function
        // that returns a value.
        if (!controller)
            make();
        auto scanner = device(QStringLiteral("Scanner A"), types);
        controller->start();
        browser->add(scanner);
        scheduler.advance(1s);
        EXPECT_TRUE(controller->isReady());
        EXPECT_EQ(controller->status(), QStringLiteral("Bereit"));
        return scanner;
    }

    // Writes into the controller's own folder, as a scanner would, so a controller must exist. The
    // counter gives each page a new name, and the file is closed on return, so its content is
    // complete before the page is delivered.
    QString pageFile(const QByteArray& content)
    {
        const QString path = controller->downloadsFolder() + QStringLiteral("/page-%1.png").arg(++m_files);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    QStringList pageContents() const
    {
        QStringList contents;
        for (const ScanPage& page : controller->pages())
            contents.append(QString::fromUtf8(page.jpeg));
        return contents;
    }

    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    ManualClock clock;
    // Moves the manual clock along with its timers, so both show the same time. It holds the
    // clock's address, which is why the clock is declared before it.
    VirtualScheduler scheduler {&clock};
    FakeBrowser* browser = nullptr;
    // Declared after the settings, the clock and the scheduler it points to, so it is destroyed
    // before them.
    std::unique_ptr<ScannerController> controller;
    int m_files = 0;
};

TEST_F(ScannerControllerTest, FindsTheFirstScannerOpensItOnceAndListsTheOthers)
{
    make();
    EXPECT_EQ(controller->status(), QStringLiteral("Suche Scanner …"));
    controller->start();
    controller->start();
    EXPECT_EQ(browser->starts, 1);

    auto first = device(QStringLiteral("Scanner A"));
    auto second = device(QStringLiteral("Scanner B"));
    // Adding the device selects it and sends the open request within the same call; the answer
    // needs the scheduler. That is why opens is already 1 here while the status still says it is
    // connecting.
    browser->add(first);
    EXPECT_EQ(controller->selected(), first);
    EXPECT_EQ(first->opens, 1);
    EXPECT_EQ(first->downloads, controller->downloadsFolder());
    EXPECT_EQ(first->documentName, QStringLiteral("scan"));
    EXPECT_EQ(controller->status(), QStringLiteral("Verbinde mit Scanner A …"));
    controller->start(); // an opening session stays in use
    EXPECT_EQ(first->opens, 1);

    scheduler.advance(1s);
    EXPECT_EQ(controller->status(), QStringLiteral("Bereit"));
    EXPECT_TRUE(controller->isReady());
    EXPECT_EQ(controller->availableSources(), (QList<Source> {Source::flatbed, Source::feeder}));

    browser->add(second);
    browser->add(first); // the same object again changes nothing
    EXPECT_EQ(controller->scanners(), (QList<ScannerController::DevicePtr> {first, second}));
    EXPECT_EQ(controller->selected(), first);
    // A scanner is selected by itself only when there is none yet. Further ones are listed but not
    // opened.
    EXPECT_EQ(second->opens, 0);

    browser->remove(second);
    EXPECT_EQ(controller->scanners(), (QList<ScannerController::DevicePtr> {first}));
    EXPECT_TRUE(controller->isReady());
}

TEST_F(ScannerControllerTest, SaysSoWhenTheListingFindsNothing)
{
    make();
    controller->start();
    // Marks the end of the listing. Until then an empty list means that the search goes on;
    // afterwards it is reported as no scanner found, but a device that turns up later is still
    // selected.
    browser->enumerated();
    EXPECT_EQ(controller->status(), QStringLiteral("Kein Scanner gefunden. Ist er eingeschaltet und im selben Netz?"));
    auto late = device();
    browser->add(late);
    EXPECT_EQ(controller->selected(), late);
}

TEST_F(ScannerControllerTest, SameScannerMeansSameObjectOrSameName)
{
    make();
    auto a = device(QStringLiteral("A"));
    auto a2 = device(QStringLiteral("A"));
    auto b = device(QStringLiteral("B"));
    auto nameless = device(QString());
    auto nameless2 = device(QString());
    EXPECT_FALSE(ScannerController::sameScanner(nullptr, *a));
    EXPECT_TRUE(ScannerController::sameScanner(a.get(), *a));
    EXPECT_TRUE(ScannerController::sameScanner(a.get(), *a2));
    EXPECT_FALSE(ScannerController::sameScanner(a.get(), *b));
    EXPECT_FALSE(ScannerController::sameScanner(a.get(), *nameless));
    EXPECT_TRUE(ScannerController::sameScanner(nameless.get(), *nameless));
    // Two devices without a name cannot be matched by it, so they count as different unless they
    // are the same object. Otherwise any nameless scanner could take the place of another.
    EXPECT_FALSE(ScannerController::sameScanner(nameless.get(), *nameless2));
}

// Every failure kind retries after 1, 2, 4, 8 and 16 s and gives up after the
// sixth attempt; failures found by the watchdog close the session first, so
// the 3-second pause after a close stretches the short pauses.
struct LadderCase {
    const char* name;
    Answer answer;
    ScanError::Case error;
    // Used twice: in front of the countdown in the status and, with kGiveUp appended, in the final
    // error.
    QString reason;
    QList<qint64> gapsMs; // between consecutive open requests
};

class RetryLadder : public ScannerControllerTest, public ::testing::WithParamInterface<LadderCase> {};

TEST_P(RetryLadder, RetriesSixTimesThenGivesUp)
{
    const LadderCase& c = GetParam();
    make();
    auto scanner = device();
    scanner->openAnswer = c.answer;
    scanner->openError = ScanError(c.error);
    controller->start();
    browser->add(scanner);

    QList<qint64> gaps;
    QStringList openStatuses {controller->status()};
    qint64 lastOpen = 0;
    // The first open request goes out as soon as the device is added, at virtual time 0. Counting
    // therefore starts at one, and the first gap is measured from 0.
    int opens = 1;
    // The limit of 2000 steps of 100 ms, or 200 s, keeps a controller that does not give up from
    // looping for ever. The slowest case needs 109 s for its five gaps and another 15 s for the
    // last attempt.
    for (int tick = 0; tick < 2000 && !controller->connectionFailed(); ++tick) {
        scheduler.advance(100ms);
        if (scanner->opens > opens) {
            opens = scanner->opens;
            gaps.append(scheduler.elapsed().count() - lastOpen);
            lastOpen = scheduler.elapsed().count();
            openStatuses.append(controller->status());
        }
        if (controller->status().contains(QStringLiteral("Neuer Versuch in"))) {
            // The wait doubles with each failed attempt: 1 << 0 is 1 s after the first, 1 << 2 is
            // 4 s after the third and 1 << 4 is 16 s after the fifth.
            const qint64 delay = qint64(1) << (controller->attempts() - 1);
            EXPECT_EQ(controller->status(), QStringLiteral("%1. Neuer Versuch in %2 s …").arg(c.reason).arg(delay));
        }
    }
    EXPECT_EQ(scanner->opens, 6);
    EXPECT_EQ(gaps, c.gapsMs);
    EXPECT_EQ(openStatuses.first(), QStringLiteral("Verbinde mit Scanner A …"));
    // The list starts with the first attempt at index 0, so attempt n is found at n - 1. The first
    // has a text of its own and is checked above.
    for (int n = 2; n <= 6; ++n)
        EXPECT_EQ(openStatuses.value(n - 1), QStringLiteral("Verbinde erneut (Versuch %1) …").arg(n));
    EXPECT_TRUE(controller->connectionFailed());
    EXPECT_EQ(controller->status(), c.reason);
    EXPECT_EQ(controller->lastError(), c.reason + kGiveUp);
    EXPECT_FALSE(controller->isReady());

    // Nothing more happens by itself.
    scheduler.advance(10min);
    EXPECT_EQ(scanner->opens, 6);

    // start() after giving up tries again from the first attempt.
    scanner->openAnswer = Answer::succeed;
    controller->start();
    // Four seconds cover the three-second pause that can follow a close, and then the device's
    // answer.
    scheduler.advance(4s);
    EXPECT_EQ(scanner->opens, 7);
    EXPECT_TRUE(controller->isReady());
    EXPECT_FALSE(controller->connectionFailed());
    EXPECT_EQ(controller->lastError(), std::nullopt);
}

// A refusal comes after 100 ms, so its gaps are 100 ms plus the wait: 1100, 2100 and so on.
// Silence is ended by the watchdog after 15 s, followed by the longer of the wait and the
// three-second pause after the close: 15 + 3 = 18 s twice, as waits of 1 and 2 s are shorter than
// the pause, then 15 + 4, 15 + 8 and 15 + 16.
INSTANTIATE_TEST_SUITE_P(
    Controller, RetryLadder,
    ::testing::Values(
        LadderCase {"inUse", Answer::fail, ScanError::Case::inUse,
                    QStringLiteral("Der Scanner wird gerade von einem anderen Programm benutzt"),
                    {1100, 2100, 4100, 8100, 16100}},
        LadderCase {"openFailed", Answer::fail, ScanError::Case::ioError, QStringLiteral("Verbindung fehlgeschlagen"),
                    {1100, 2100, 4100, 8100, 16100}},
        LadderCase {"noAnswer", Answer::silent, ScanError::Case::unknown, QStringLiteral("Der Scanner antwortet nicht"),
                    {18000, 18000, 19000, 23000, 31000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScannerControllerTest, ASecondFailureWhileARetryIsPendingDoesNotCount)
{
    make();
    auto scanner = device();
    scanner->openAnswer = Answer::fail;
    controller->start();
    browser->add(scanner);
    scheduler.advance(200ms);
    EXPECT_EQ(controller->attempts(), 1);
    // By 200 ms the refusal has come in and the retry timer is running. The close that follows
    // belongs to the same failed attempt; counting it would use up two of the six attempts and
    // double the wait.
    scanner->closeByItself();
    EXPECT_EQ(controller->attempts(), 1);
    EXPECT_EQ(controller->status(), QStringLiteral("Verbindung fehlgeschlagen. Neuer Versuch in 1 s …"));
}

TEST_F(ScannerControllerTest, ASessionTheScannerClosesIsReopenedAtOnceAfterThePause)
{
    auto scanner = ready();
    scanner->closeByItself();
    EXPECT_FALSE(controller->isReady());
    EXPECT_EQ(controller->status(), QStringLiteral("Verbindung zum Scanner verloren. Neuer Versuch in 1 s …"));
    // The scanner closed the session, not the controller, so the three-second pause does not apply
    // and one second is enough for the new request.
    scheduler.advance(1s);
    EXPECT_EQ(scanner->opens, 2);
    scheduler.advance(1s);
    EXPECT_TRUE(controller->isReady());
    // A successful open clears the count, so the next failure starts again with a wait of 1 s.
    EXPECT_EQ(controller->attempts(), 0);
}

TEST_F(ScannerControllerTest, ReconnectWaitsThreeSecondsAfterItsOwnClose)
{
    auto scanner = ready();
    controller->reconnect();
    EXPECT_EQ(scanner->closes, 1);
    EXPECT_EQ(controller->status(), QStringLiteral("Verbinde mit Scanner A …"));
    // Checked just before and exactly at three seconds, so a pause that is too short fails as
    // surely as one that is too long.
    scheduler.advance(2900ms);
    EXPECT_EQ(scanner->opens, 1);
    scheduler.advance(100ms);
    EXPECT_EQ(scanner->opens, 2);
    scheduler.advance(1s);
    EXPECT_TRUE(controller->isReady());
    // An open answer that comes after the controller closed is ignored.
    controller->reconnect();
    // Calls the delegate directly to play a success that was already on its way when the
    // controller closed. Taking it as valid would show a scanner as ready whose session is closed.
    scanner->delegate->deviceDidOpenSession(*scanner, std::nullopt);
    EXPECT_FALSE(controller->isReady());
}

// A slow confirmation of our own close may arrive after the new open was
// sent; it must not pass for the scanner closing the new session.
TEST_F(ScannerControllerTest, ALateConfirmationOfOurOwnCloseLeavesTheNewSessionAlone)
{
    auto scanner = ready();
    // The confirmation now comes 5 s after the close, while the new request goes out after 3 s. At
    // 4 s the new session is ready; the next step, up to 6 s, passes the late confirmation.
    scanner->closeLatency = 5s;
    controller->reconnect();
    scheduler.advance(4s);
    EXPECT_EQ(scanner->opens, 2);
    EXPECT_TRUE(controller->isReady());
    scheduler.advance(2s);
    EXPECT_TRUE(controller->isReady());
    EXPECT_EQ(controller->status(), QStringLiteral("Bereit"));
    EXPECT_EQ(controller->attempts(), 0);
    // A close the scanner makes by itself still counts.
    scanner->closeByItself();
    EXPECT_FALSE(controller->isReady());
}

TEST_F(ScannerControllerTest, SelectingTheSelectedScannerOnlyReconnectsWhenNotReady)
{
    auto scanner = ready();
    controller->select(scanner);
    EXPECT_EQ(scanner->closes, 0);
    scanner->closeByItself();
    controller->select(scanner); // not ready: reconnect
    EXPECT_EQ(controller->attempts(), 0);
    EXPECT_EQ(scanner->closes, 0); // the session was already closed
    // No close was sent by the controller, so there is no pause, and one second is enough to open
    // and become ready.
    scheduler.advance(1s);
    EXPECT_TRUE(controller->isReady());
}

TEST_F(ScannerControllerTest, AScannerBackWithinTheGraceIsAdoptedInPlace)
{
    auto scanner = ready();
    auto other = device(QStringLiteral("Scanner B"));
    browser->add(other);

    browser->remove(scanner);
    EXPECT_EQ(controller->status(), QStringLiteral("Scanner kurz nicht erreichbar …"));
    EXPECT_FALSE(controller->isReady());
    EXPECT_EQ(controller->selected(), scanner);
    // During the grace period the missing scanner keeps its place in the list and stays selected,
    // so the user's choice does not jump to the other one.
    EXPECT_EQ(controller->scanners().size(), 2);

    scheduler.advance(2s);
    auto back = device(QStringLiteral("Scanner A"));
    // The platform reports the returning scanner as a new object. It is recognised by its name and
    // takes over the old one's place in the list, the selection and the downloads folder, and then
    // has a session opened on it.
    browser->add(back);
    EXPECT_EQ(controller->scanners(), (QList<ScannerController::DevicePtr> {back, other}));
    EXPECT_EQ(controller->selected(), back);
    EXPECT_EQ(back->downloads, controller->downloadsFolder());
    EXPECT_EQ(controller->status(), QStringLiteral("Verbindung kurz unterbrochen. Neuer Versuch in 1 s …"));

    scheduler.advance(10s); // past the grace: nothing is dropped
    EXPECT_EQ(back->opens, 1);
    EXPECT_EQ(scanner->closes, 0); // the old object is gone, nothing is sent to it
    EXPECT_TRUE(controller->isReady());
    EXPECT_EQ(controller->selected(), back);
    EXPECT_EQ(other->opens, 0);
}

TEST_F(ScannerControllerTest, AReadyNetworkScannerAnnouncedAgainIsAdopted)
{
    auto scanner = ready();
    auto again = device(QStringLiteral("Scanner A"));
    browser->add(again);
    EXPECT_EQ(controller->scanners(), (QList<ScannerController::DevicePtr> {again}));
    // The new object has no open session, even though the old one was ready, so the controller has
    // to open it first. The replaced object is dropped without a close.
    EXPECT_FALSE(controller->isReady());
    EXPECT_EQ(scanner->closes, 0);
    scheduler.advance(1s);
    EXPECT_EQ(again->opens, 1);
    scheduler.advance(1s);
    EXPECT_TRUE(controller->isReady());
}

TEST_F(ScannerControllerTest, AScannerAwayPastTheGraceGivesWayToTheNextOrToNone)
{
    for (const bool withOther : {true, false}) {
        SCOPED_TRACE(withOther);
        // Removes the first round's controller, because ready() would otherwise reuse it with its
        // devices. The second round then starts from an empty list.
        controller.reset();
        make();
        auto scanner = ready();
        auto other = device(QStringLiteral("Scanner B"));
        if (withOther)
            browser->add(other);
        browser->remove(scanner);
        // The grace period is 5 s: at 4.9 s the missing scanner is still selected, and the last
        // 100 ms make it give way.
        scheduler.advance(4900ms);
        EXPECT_EQ(controller->selected(), scanner);
        scheduler.advance(100ms);
        EXPECT_FALSE(controller->scanners().contains(scanner));
        if (withOther) {
            EXPECT_EQ(controller->selected(), other);
            EXPECT_EQ(other->opens, 1);
            scheduler.advance(1s);
            EXPECT_TRUE(controller->isReady());
        } else {
            EXPECT_EQ(controller->selected(), nullptr);
            EXPECT_EQ(controller->status(), QStringLiteral("Kein Scanner gefunden"));
            EXPECT_TRUE(controller->availableSources().isEmpty());
        }
    }
}

TEST_F(ScannerControllerTest, AGivenUpScannerThatBecomesAvailableGetsOneAttemptAndOneRetry)
{
    make();
    auto scanner = device();
    scanner->openAnswer = Answer::fail;
    controller->start();
    browser->add(scanner);
    scheduler.advance(1h);
    ASSERT_TRUE(controller->connectionFailed());
    ASSERT_EQ(scanner->opens, 6);

    scanner->becomeAvailable();
    EXPECT_EQ(scanner->opens, 7);
    // Giving up leaves the count at its end. The sign of life sets it back so that this is attempt
    // 5 of 6, which leaves one retry: opens goes from 6 to 7 at once and to 8 after the retry.
    EXPECT_EQ(controller->status(), QStringLiteral("Verbinde erneut (Versuch 5) …"));
    scheduler.advance(1h);
    EXPECT_EQ(scanner->opens, 8);
    EXPECT_TRUE(controller->connectionFailed());

    // While opening or waiting for a retry it changes nothing.
    scanner->openAnswer = Answer::silent;
    controller->reconnect();
    scanner->becomeAvailable();
    EXPECT_EQ(scanner->opens, 9);
}

TEST_F(ScannerControllerTest, IdleCloseEndsTheSessionOnlyAfterTwoMinutes)
{
    auto scanner = ready();
    controller->suspend();
    scheduler.advance(60s);
    // Coming back stops the idle timer. Without that, the five minutes below would run past the
    // two-minute limit and close a session that is in use.
    controller->start(); // back within the idle time: nothing to reopen
    EXPECT_EQ(scanner->opens, 1);
    EXPECT_TRUE(controller->isReady());
    scheduler.advance(5min);
    EXPECT_EQ(scanner->closes, 0);

    controller->suspend();
    scheduler.advance(119s);
    EXPECT_EQ(scanner->closes, 0);
    scheduler.advance(1s);
    EXPECT_EQ(scanner->closes, 1);
    EXPECT_FALSE(controller->isReady());
    EXPECT_EQ(controller->status(), QStringLiteral("Bereit zum Verbinden"));

    // The three-second pause counts from the close and not from start(). One second has passed
    // before start(), so the request goes out after two more: not yet at 1.9 s, then at 2 s.
    scheduler.advance(1s);
    controller->start();
    EXPECT_EQ(controller->status(), QStringLiteral("Verbinde mit Scanner A …"));
    scheduler.advance(1900ms);
    EXPECT_EQ(scanner->opens, 1);
    scheduler.advance(100ms);
    EXPECT_EQ(scanner->opens, 2);
    scheduler.advance(1s);
    EXPECT_TRUE(controller->isReady());
}

TEST_F(ScannerControllerTest, SwitchingTheSourceStoresItAndSelectsTheUnit)
{
    auto scanner = ready();
    EXPECT_EQ(controller->source(), Source::flatbed);
    controller->setSource(Source::feeder);
    EXPECT_EQ(settings->value(QStringLiteral("scan.source")).toString(), QStringLiteral("feeder"));
    // The controller is not ready until the scanner confirms the unit, so no scan can run on the
    // one that was selected before.
    EXPECT_EQ(controller->status(), QStringLiteral("Wechsle zu Einzug …"));
    EXPECT_FALSE(controller->isReady());
    scheduler.advance(1s);
    EXPECT_EQ(scanner->selects, (QList<Type> {Type::documentFeeder}));
    EXPECT_TRUE(controller->isReady());
    EXPECT_EQ(controller->status(), QStringLiteral("Bereit"));

    controller->setSource(Source::feeder); // unchanged: nothing sent
    EXPECT_EQ(scanner->selects.size(), 1);
}

TEST_F(ScannerControllerTest, TheStoredSourceIsFeederOnlyWhenExactlySo)
{
    for (const auto& [stored, expected] : {std::pair {QStringLiteral("feeder"), Source::feeder},
                                           std::pair {QStringLiteral("Feeder"), Source::flatbed},
                                           std::pair {QString(), Source::flatbed}}) {
        // The source is read when the controller is built, so each value is stored first and a new
        // controller made for it. The comparison is case-sensitive, and anything else here means
        // the flatbed.
        settings->setValue(QStringLiteral("scan.source"), stored);
        make();
        EXPECT_EQ(controller->source(), expected) << stored.toStdString();
    }
}

TEST_F(ScannerControllerTest, AFeederOnlyScannerMovesTheSourceToTheFeeder)
{
    auto scanner = ready({Type::documentFeeder});
    EXPECT_EQ(controller->source(), Source::feeder);
    // The change is stored too, as if the user had made it, because a flatbed source would point
    // to a unit this scanner does not have.
    EXPECT_EQ(settings->value(QStringLiteral("scan.source")).toString(), QStringLiteral("feeder"));
    EXPECT_EQ(controller->availableSources(), QList<Source> {Source::feeder});
    EXPECT_TRUE(scanner->selects.isEmpty()); // the feeder was already selected
}

TEST_F(ScannerControllerTest, AScannerReportingNeitherUnitGetsTheSourceOfItsSelectedUnit)
{
    make();
    auto scanner = device(QStringLiteral("Scanner A"), {});
    // The unit is put in behind the device's empty list of types, so the scanner has a feeder
    // selected without reporting it. The controller must then go by the selected unit instead of
    // showing no source.
    scanner->units[Type::documentFeeder] = std::make_unique<FakeUnit>(Type::documentFeeder);
    scanner->selectedType = Type::documentFeeder;
    controller->start();
    browser->add(scanner);
    scheduler.advance(1s);
    EXPECT_EQ(controller->availableSources(), QList<Source> {Source::feeder});
    EXPECT_TRUE(controller->isReady());
}

// A refused switch leaves the watchdog to end the attempt; "invalid" (the
// platform's code for a request it ignores) changes nothing; a scanner that
// keeps answering with the other unit is asked once more, then it is an error.
TEST_F(ScannerControllerTest, UnitSwitchFailures)
{
    {
        SCOPED_TRACE("refused");
        // The blocks share one settings file, and each stores the feeder as the source. Without
        // clearing it, the next controller would start on the feeder, and
        // setSource(Source::feeder) would change nothing.
        settings->clear();
        make();
        auto scanner = ready();
        scanner->unitAnswer = Answer::fail;
        controller->setSource(Source::feeder);
        scheduler.advance(1s);
        EXPECT_EQ(controller->status(), QStringLiteral("Einzug nicht verfügbar"));
        EXPECT_EQ(controller->lastError(), ScanError::messageFor(ScanError::Case::unsupported));
        EXPECT_FALSE(controller->isReady());
        // Together with the second above this makes 15 s, when the watchdog ends the attempt. It
        // closes the session itself and starts the usual retries.
        scheduler.advance(14s);
        EXPECT_EQ(controller->status(), QStringLiteral("Der Scanner antwortet nicht. Neuer Versuch in 1 s …"));
        EXPECT_EQ(scanner->closes, 1);
    }
    {
        SCOPED_TRACE("ignored");
        settings->clear();
        make();
        auto scanner = ready();
        scanner->unitAnswer = Answer::fail;
        scanner->unitError = ScanError(ScanError::Case::invalid);
        controller->setSource(Source::feeder);
        scheduler.advance(1s);
        EXPECT_EQ(controller->status(), QStringLiteral("Wechsle zu Einzug …"));
        EXPECT_EQ(controller->lastError(), std::nullopt);
    }
    {
        SCOPED_TRACE("wrong unit");
        settings->clear();
        make();
        auto scanner = ready();
        scanner->unitAnswer = Answer::wrongUnit;
        controller->setSource(Source::feeder);
        // A minute is far longer than the watchdog needs, so closes staying at 0 shows that it no
        // longer runs once the wrong unit has been reported as an error. The two selects are the
        // request and its one repetition.
        scheduler.advance(1min);
        EXPECT_EQ(scanner->selects.size(), 2);
        EXPECT_EQ(controller->status(), QStringLiteral("Einzug nicht verfügbar"));
        EXPECT_EQ(controller->lastError(), QStringLiteral("Der Scanner wechselt nicht zum Einzug."));
        EXPECT_FALSE(controller->isReady());
        EXPECT_EQ(scanner->closes, 0);
        // Choosing again asks again.
        scanner->unitAnswer = Answer::succeed;
        controller->setSource(Source::flatbed);
        scheduler.advance(1s);
        EXPECT_TRUE(controller->isReady());
    }
}

struct ResolutionCase {
    qint64 wanted;
    QList<qint64> supported;
    QList<qint64> preferred;
    qint64 expected;
};

TEST(ScannerControllerResolution, TakesTheWantedOrTheNearestLowerOnATie)
{
    // 450 lies 150 from both 300 and 600, and the lower wins; 225 between 150 and 300 gives 150 in
    // the same way. 500 is nearer to 600. The preferred values count when nothing is listed as
    // supported, and with both lists empty the wanted value is passed on.
    const QList<ResolutionCase> cases {
        {300, {150, 300, 600}, {}, 300},
        {450, {150, 300, 600}, {}, 300},
        {225, {150, 300}, {}, 150},
        {500, {150, 300, 600}, {}, 600},
        {300, {}, {200, 400}, 200},
        {300, {}, {}, 300},
    };
    for (const ResolutionCase& c : cases)
        EXPECT_EQ(ScannerController::chooseResolution(c.wanted, c.supported, c.preferred), c.expected) << c.wanted;
}

TEST_F(ScannerControllerTest, ConfiguresTheUnitBeforeEachScan)
{
    auto scanner = ready();
    FakeUnit& flatbed = scanner->unit(Type::flatbed);
    // Sizes are in centimetres. The scan area is the smaller of bed and A4 on each side, so this
    // larger bed is cut to 21 by 29.7, while the 20 by 28 bed below is used in full.
    flatbed.bed = QSizeF(21.6, 35.6);
    controller->setResolution(450);
    controller->setColorMode(ScannerController::ColorMode::gray);
    controller->scan();
    EXPECT_EQ(scanner->scans, 1);
    // The wish for 450 is not passed on as it is: the unit gets 300, the lower of the two values
    // that are equally near.
    EXPECT_EQ(flatbed.currentResolution, 300);
    EXPECT_EQ(flatbed.pixelType, ScannerFunctionalUnit::PixelDataType::gray);
    EXPECT_EQ(flatbed.depth, 8);
    EXPECT_EQ(flatbed.scanArea, QRectF(0, 0, 21, 29.7));
    EXPECT_EQ(controller->status(), QStringLiteral("Scanne …"));
    scanner->completeScan();

    flatbed.bed = QSizeF(20, 28);
    controller->setColorMode(ScannerController::ColorMode::color);
    controller->scan();
    EXPECT_EQ(flatbed.scanArea, QRectF(0, 0, 20, 28));
    EXPECT_EQ(flatbed.pixelType, ScannerFunctionalUnit::PixelDataType::rgb);
    scanner->completeScan();

    // A bed that does not know its size is scanned up to A4, never a negative area.
    flatbed.bed = QSizeF();
    controller->scan();
    EXPECT_EQ(flatbed.scanArea, QRectF(0, 0, 21, 29.7));
    scanner->completeScan();

    controller->setSource(Source::feeder);
    scheduler.advance(1s);
    FakeUnit& feeder = scanner->unit(Type::documentFeeder);
    controller->setDuplex(true);
    controller->scan();
    EXPECT_EQ(controller->status(), QStringLiteral("Zieht Blätter ein …"));
    EXPECT_TRUE(feeder.documentTypeA4);
    EXPECT_EQ(feeder.duplexEnabled, std::nullopt); // no duplex: left as it was
    EXPECT_FALSE(controller->supportsDuplex());
    scanner->completeScan();

    feeder.duplexSupported = true;
    // The duplex support is seen again after a reconnect. The wish set earlier with setDuplex is
    // kept meanwhile, so the next scan switches duplex on without asking for it again.
    controller->reconnect();
    scheduler.advance(5s);
    EXPECT_TRUE(controller->supportsDuplex());
    controller->scan();
    EXPECT_EQ(feeder.duplexEnabled, true);
}

TEST_F(ScannerControllerTest, ScanDoesNothingWithoutAReadyIdleScanner)
{
    make();
    controller->scan(); // no scanner
    auto scanner = device();
    scanner->openAnswer = Answer::silent;
    controller->start();
    browser->add(scanner);
    controller->scan(); // not ready
    EXPECT_EQ(scanner->scans, 0);
    scanner->openAnswer = Answer::succeed;
    controller.reset();
    make();
    auto again = ready();
    controller->scan();
    // Sent while the first scan still runs, since no time has passed. A second request must not
    // reach the device.
    controller->scan(); // already scanning
    EXPECT_EQ(again->scans, 1);
}

// How a scan's end shows, by source, error and pages received. Only an empty
// feeder ends a feeder run normally.
struct EndCase {
    const char* name;
    Source source;
    std::optional<ScanError::Case> error;
    int pages;
    QString status;
    std::optional<QString> lastError;
};

class ScanEnd : public ScannerControllerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ScanEnd, ShowsTheOutcome)
{
    const EndCase& c = GetParam();
    auto scanner = ready();
    controller->setSource(c.source);
    scheduler.advance(1s);
    controller->scan();
    // Pages are delivered before the end of the scan is reported, because the outcome depends on
    // how many have come in.
    for (int i = 0; i < c.pages; ++i)
        scanner->deliverPage(pageFile(QByteArray("page ") + QByteArray::number(i)));
    scanner->completeScan(c.error ? std::optional(ScanError(*c.error)) : std::nullopt);
    // Pages are processed on other threads and may still be under way when the scan ends, so the
    // test waits before counting them.
    waitUntil([&] { return controller->processing() == 0; });
    EXPECT_FALSE(controller->isScanning());
    EXPECT_EQ(controller->status(), c.status);
    EXPECT_EQ(controller->lastError(), c.lastError);
    EXPECT_EQ(controller->pages().size(), c.pages); // pages already scanned stay
}

// The same error means two things at the feeder: noDocuments with 0 pages tells the user that
// there is no paper, while with 2 pages it is the normal end of the stack. A jam or an open cover
// stays a failure even after pages, and a cancelled scan shows no error.
INSTANTIATE_TEST_SUITE_P(
    Controller, ScanEnd,
    ::testing::Values(
        EndCase {"flatbedDone", Source::flatbed, std::nullopt, 1, QStringLiteral("Bereit"), std::nullopt},
        EndCase {"flatbedFailed", Source::flatbed, ScanError::Case::ioError, 0, QStringLiteral("Scan fehlgeschlagen"),
                 ScanError::messageFor(ScanError::Case::ioError)},
        EndCase {"feederEmpty", Source::feeder, ScanError::Case::noDocuments, 0, QStringLiteral("Bereit"),
                 QStringLiteral("Im Einzug liegt kein Papier. Lege die Blätter ein und scanne noch einmal.")},
        EndCase {"feederStackDone", Source::feeder, ScanError::Case::noDocuments, 2, QStringLiteral("Bereit"),
                 std::nullopt},
        EndCase {"feederJamAfterPages", Source::feeder, ScanError::Case::jammed, 2,
                 QStringLiteral("Scan fehlgeschlagen"), ScanError::messageFor(ScanError::Case::jammed)},
        EndCase {"feederCoverOpen", Source::feeder, ScanError::Case::coverOpen, 1,
                 QStringLiteral("Scan fehlgeschlagen"), ScanError::messageFor(ScanError::Case::coverOpen)},
        EndCase {"cancelled", Source::feeder, ScanError::Case::cancelled, 1, QStringLiteral("Bereit"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScannerControllerTest, SuspendDuringAScanCancelsItAndDropsItsLatePages)
{
    auto scanner = ready();
    controller->scan();
    scanner->deliverPage(pageFile("first"));
    waitUntil([&] { return controller->processing() == 0; });
    // Suspending clears the pages at once, but the device still has a scan running that may
    // deliver more. Those pages must neither reach the list nor leave their files behind.
    controller->suspend();
    EXPECT_EQ(scanner->cancels, 1);
    EXPECT_TRUE(controller->pages().isEmpty());
    const QString late = pageFile("late");
    scanner->deliverPage(late); // written before the cancel took effect
    EXPECT_FALSE(QFile::exists(late));
    scheduler.advance(1s); // the cancelled scan ends
    EXPECT_FALSE(controller->isScanning());
    EXPECT_EQ(controller->status(), QStringLiteral("Bereit"));
    // The scan ends with the cancellation the controller asked for itself, so it is not shown as
    // an error.
    EXPECT_EQ(controller->lastError(), std::nullopt);
    EXPECT_EQ(controller->processing(), 0);
    EXPECT_TRUE(controller->pages().isEmpty());
}

TEST_F(ScannerControllerTest, PagesAreProcessedSideBySideArriveInOrderAndBadOnesAreReported)
{
    // The pages below meet only when processed side by side. On one core
    // Qt's pool has a single thread and runs them one after another, so the
    // meeting would wait for ever: the pool gets the threads the controller
    // may use, whatever the machine, as it is the controller under test.
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(std::max(threads, ScannerController::pageWorkers));
    // The pool is shared by the whole process. The guard gives it back its size however the test
    // is left, so later tests run with the usual number of threads.
    const auto restore = qScopeGuard([pool, threads] { pool->setMaxThreadCount(threads); });
    std::atomic<int> running {0};
    std::atomic<int> mostAtOnce {0};
    std::promise<void> firstStarted;
    const std::shared_future<void> firstStartedFuture = firstStarted.get_future().share();
    std::promise<void> secondDone;
    const std::shared_future<void> secondDoneFuture = secondDone.get_future().share();
    // The processor refers to this test's local variables, while the controller outlives them as a
    // member of the fixture. The wait for processing to reach 0 further down is what keeps a
    // worker from using them after they are gone.
    make([&](const QByteArray& data, double dpi) {
        const int now = ++running;
        // Raises the maximum without a lock. If another thread changed it in between, the exchange
        // fails and loads the new value into most, and the loop tries again as long as now is
        // still larger.
        for (int most = mostAtOnce.load(); now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
        }
        // The first two pages meet: the second waits until the first has
        // started, the first until the second is through, so the first
        // finishes after it. Only pages processed side by side get past this.
        if (data == "one") {
            firstStarted.set_value();
            secondDoneFuture.wait();
        }
        if (data == "bad two")
            firstStartedFuture.wait();
        --running;
        if (data == "bad two")
            secondDone.set_value();
        return fakeProcess(data, dpi);
    });
    auto scanner = ready();
    scanner->unit(Type::flatbed).currentResolution = 600;
    controller->setSource(Source::feeder);
    scheduler.advance(1s);
    controller->scan();
    // Set after scan(), because scan() writes the resolution of the unit itself. The flatbed's 600
    // is there to show up if the controller took the value from the wrong unit.
    scanner->unit(Type::documentFeeder).currentResolution = 200;
    scanner->deliverPage(pageFile("one"));
    scanner->deliverPage(pageFile("bad two"));
    // A file that does not exist is treated like one that cannot be read: it counts as being
    // processed, is reported as an error and leaves no page behind.
    scanner->deliverPage(controller->downloadsFolder() + QStringLiteral("/missing.png"));
    scanner->deliverPage(pageFile("four"));
    EXPECT_EQ(controller->processing(), 4);
    waitUntil([&] { return controller->processing() == 0; });
    // The first page is finished after the second and still comes first, so results are put in the
    // order of delivery. The two failed pages are left out and do not hold back the fourth.
    EXPECT_EQ(pageContents(), (QStringList {QStringLiteral("one"), QStringLiteral("four")}));
    EXPECT_EQ(controller->lastError(), QStringLiteral("Eine Seite konnte nicht gelesen werden."));
    // The slow first page held up no one, but nothing overtook it.
    EXPECT_GE(mostAtOnce.load(), 2);
    EXPECT_LE(mostAtOnce.load(), ScannerController::pageWorkers);
    EXPECT_EQ(controller->pages().first().dpi, 200); // the unit's resolution is the fallback
    EXPECT_TRUE(QDir(controller->downloadsFolder()).isEmpty()); // each file is gone once read
}

TEST_F(ScannerControllerTest, SuspendDiscardsPagesStillInProcessing)
{
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // The gate is captured by value, so a worker that is still waiting has its own share of the
    // future, whatever happens to the local variable.
    make([gate](const QByteArray& data, double dpi) {
        gate.wait();
        return fakeProcess(data, dpi);
    });
    auto scanner = ready();
    controller->scan();
    for (const char* content : {"a", "b", "c"})
        scanner->deliverPage(pageFile(content));
    EXPECT_EQ(controller->processing(), 3);
    controller->suspend();
    // The count drops to 0 although the gate is still shut, so discarding does not wait for the
    // workers. Their results come in after release and must then be ignored.
    EXPECT_EQ(controller->processing(), 0);
    release.set_value();
    // The cancelled scan has to end first, because scan() does nothing while another one is
    // running.
    scheduler.advance(1s); // the cancelled scan ends
    controller->scan();
    scanner->deliverPage(pageFile("after"));
    waitUntil([&] { return controller->processing() == 0; });
    EXPECT_EQ(pageContents(), QStringList {QStringLiteral("after")});
    // The discarded page (its file may be gone before it was read) leaves no error.
    EXPECT_EQ(controller->lastError(), std::nullopt);
}

TEST_F(ScannerControllerTest, TheDownloadsFolderIsNewAndPrivate)
{
    make();
    const QString folder = controller->downloadsFolder();
    EXPECT_TRUE(QFileInfo(folder).fileName().startsWith(QStringLiteral("kestrovalen-scan-")));
    // The prefix "kestrovalen-scan-" has 17 characters, so the rest is the bare UUID. It must be
    // in capitals and parse as a valid one.
    const QString uuid = QFileInfo(folder).fileName().mid(17);
    EXPECT_EQ(uuid, uuid.toUpper());
    EXPECT_FALSE(QUuid::fromString(uuid).isNull());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    // The mask cuts off the file type and leaves the permission bits. 0700 lets the owner in and
    // no one else, as scanned pages may be personal.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A second controller gets a folder of its own.
    auto first = std::move(controller);
    make();
    EXPECT_NE(controller->downloadsFolder(), folder);
}

TEST_F(ScannerControllerTest, NoScanStartsWithoutAPrivateFolder)
{
    // The temporary root is a file: no folder can be made under it.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    make(fakeProcess, blocker.fileName());
    EXPECT_TRUE(controller->downloadsFolder().isEmpty());
    // Connecting works without a folder; it is the scan that is refused, before anything is sent
    // to the device, and the reason appears in lastError.
    auto scanner = ready();
    controller->scan();
    EXPECT_EQ(scanner->scans, 0);
    EXPECT_FALSE(controller->isScanning());
    EXPECT_EQ(controller->lastError(), QStringLiteral("Der Ordner für die gescannten Seiten konnte nicht angelegt werden."));

    // A folder that was opened up to others is replaced before scanning.
    make();
    auto other = ready();
    const QString open = controller->downloadsFolder();
    // Opens the folder to other users, as another process might. The next scan must notice this,
    // make a new folder and tell the device about it before pages are written.
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0755), 0);
    controller->scan();
    EXPECT_EQ(other->scans, 1);
    EXPECT_NE(controller->downloadsFolder(), open);
    EXPECT_EQ(other->downloads, controller->downloadsFolder());
    EXPECT_TRUE(ScanFolder::isPrivate(controller->downloadsFolder()));
}

TEST_F(ScannerControllerTest, StopEndsEverythingAndNothingReopens)
{
    auto scanner = ready();
    const QString folder = controller->downloadsFolder();
    controller->scan();
    // Called in the middle of a scan, so the order of cancelling, closing, ending the search and
    // removing the folder has to work with a busy device too.
    controller->stop();
    EXPECT_EQ(scanner->cancels, 1);
    EXPECT_EQ(scanner->closes, 1);
    EXPECT_FALSE(browser->browsing);
    EXPECT_FALSE(QFileInfo::exists(folder));

    scanner->closeByItself();
    scanner->becomeAvailable();
    controller->reconnect();
    auto other = device(QStringLiteral("Scanner B"));
    controller->select(other);
    // An hour is longer than any wait used here, so a timer that had survived the stop would have
    // sent its open request by now.
    scheduler.advance(1h);
    EXPECT_EQ(scanner->opens, 1);
    EXPECT_EQ(other->opens, 0);
    // After the stop a selection is still recorded, but it no longer opens a session.
    EXPECT_EQ(controller->selected(), other);
}

} // namespace
