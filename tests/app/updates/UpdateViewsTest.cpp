/*
 * Runs the settings tab and the update banner over one shared Updater and checks that their texts
 * and visible widgets agree with its state. A test publishes a release on the local test server,
 * builds both views with open(), then clicks buttons or calls check(). The updater reports through
 * stateChanged, and settle() waits until it rests before the widgets are read. Decisions such as
 * putting a version off go through the settings, which the tests also read or write directly. The
 * first test needs none of this, since it calls the views' static text and visibility functions.
 */
#include "UpdatesRig.h"

#include "app/look/AsyncButton.h"
#include "app/settings/UpdateSettings.h"
#include "app/shell/UpdateBanner.h"

#include <QCheckBox>
#include <QLabel>
#include <QScopeGuard>

using namespace kestrovalen;
using namespace kestrovalen::updates_test;

namespace {

// The tab and the banner over one updater, as the application shows them.
class UpdateViews : public Updates {
protected:
    // Takes over the updater and builds both views on its raw pointer, so the updater has to be in
    // place first. Nothing here starts a check. The helpers below dereference these members, so a
    // test calls open() before using them.
    void open(std::unique_ptr<Updater> made)
    {
        updater = std::move(made);
        tab = std::make_unique<UpdateSettings>(updater.get());
        tab->show();
        host = std::make_unique<QWidget>();
        host->resize(900, 600);
        banner = new UpdateBanner(updater.get(), host.get());
        banner->setAnimated(false);
        host->show();
    }
    // findChild() gives null unless both the object name and the type match, and the callers use
    // the result unchecked. A button can be fetched as QWidget when just its visibility matters.
    template<typename T> T* inTab(const char* name) { return tab->findChild<T*>(QLatin1String(name)); }
    template<typename T> T* onBanner(const char* name) { return banner->findChild<T*>(QLatin1String(name)); }
    QString text(const char* name) { return inTab<QLabel>(name)->text(); }
    // isVisibleTo() asks whether the widget would show if its window did. The result therefore
    // depends on what the views hide themselves, not on whether the platform has really put the
    // window on screen.
    bool shown(QWidget* widget) { return widget->isVisibleTo(widget->window()); }
    void press(QAbstractButton* button)
    {
        // A click on a disabled button does nothing, so this fails here instead of at some later
        // expectation. The assertion leaves press() alone; the calling test goes on.
        ASSERT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // What `look` gives each time the updater starts a check; an answer can
    // come back before check() returns.
    std::shared_ptr<QStringList> whileChecking(std::function<QString()> look)
    {
        // The list is shared because the slot and the test both hold it. Qt calls slots in the
        // order they were connected, so look() runs after direct slots the views connected in
        // open() and reads what those have drawn.
        auto seen = std::make_shared<QStringList>();
        QObject::connect(updater.get(), &Updater::stateChanged, tab.get(), [this, seen, look] {
            if (updater->state() == Updater::State::checking)
                seen->append(look());
        });
        return seen;
    }
    void check()
    {
        ASSERT_TRUE(finish(updater->check()));
        // Delivers events still queued when the check's future ends, before a test reads the
        // widgets.
        QCoreApplication::processEvents();
    }
    // Until the updater rests and the buttons' own runs are over.
    void settle()
    {
        // The state alone is not enough: it can already be failed while the button that started
        // the work is still finishing its own run. A button that is still running could not be
        // relied on for the next press.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const Updater::State state = updater->state();
            return (state == Updater::State::idle || state == Updater::State::failed)
                && !inTab<AsyncButton>("installButton")->isRunning() && !inTab<AsyncButton>("checkButton")->isRunning();
        }, networkWait));
        QCoreApplication::processEvents();
    }

    // Members are destroyed in reverse order: host with its child banner, then the tab, then the
    // updater. Keep the updater first, or the views would be left pointing at a destroyed object.
    std::unique_ptr<Updater> updater;
    std::unique_ptr<UpdateSettings> tab;
    std::unique_ptr<QWidget> host;
    UpdateBanner* banner = nullptr;
};

} // namespace

TEST(UpdateTexts, StatusAndBannerLines)
{
    // The time in German form whatever the process locale.
    const QLocale before;
    // An American locale would write 14:05 as 2:05 PM, so the expected text below fails if the
    // process locale is used. The guard puts the old default back for later tests in the same
    // process.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    const QDateTime at(QDate(2026, 5, 15), QTime(14, 5));
    EXPECT_EQ(UpdateSettings::status(Updater::State::idle, {}), u"Noch nicht geprüft");
    // A running check wins over the time of the last one: a valid time is passed and does not
    // appear.
    EXPECT_EQ(UpdateSettings::status(Updater::State::checking, at), u"Wird geprüft …");
    EXPECT_EQ(UpdateSettings::status(Updater::State::idle, at), u"Aktuell · geprüft 14:05");
    EXPECT_EQ(UpdateSettings::footer(QStringLiteral("cloud.example")),
              u"Kestrovalen fragt dafür nur cloud.example nach der neuesten Version. Eine neue Version wird nur "
              u"installiert, wenn ihre Signatur zum Schlüssel von Kestrovalen passt.");
    EXPECT_EQ(UpdateBanner::statusLine(Updater::State::checking, {}), u"Signatur geprüft, signiert von Kestrovalen.");
    EXPECT_EQ(UpdateBanner::statusLine(Updater::State::installing, {}), u"Wird installiert, Kestrovalen startet neu …");

    using S = Updater::State;
    EXPECT_FALSE(UpdateBanner::shows(false, {}, {}, S::idle));
    EXPECT_TRUE(UpdateBanner::shows(true, QStringLiteral("2.1"), {}, S::idle));
    // Putting off 2.1 hides the offer of 2.1 while idle. The loop shows that the other four states
    // override that, and the last line that 2.2 is not covered by it.
    EXPECT_FALSE(UpdateBanner::shows(true, QStringLiteral("2.1"), QStringLiteral("2.1"), S::idle));
    for (const S state : {S::checking, S::downloading, S::installing, S::failed})
        EXPECT_TRUE(UpdateBanner::shows(true, QStringLiteral("2.1"), QStringLiteral("2.1"), state));
    EXPECT_TRUE(UpdateBanner::shows(true, QStringLiteral("2.2"), QStringLiteral("2.1"), S::idle));
}

TEST_F(UpdateViews, TheCheckButtonAsksTheFeedAndTheOfferReplacesIt)
{
    // The release is on the server before the views exist, so the unchecked state read below shows
    // that opening them asks nothing.
    publish();
    open(makeUpdater());
    // The version the build gave the program, not one the test chose.
    EXPECT_EQ(text("installed"), QStringLiteral("Kestrovalen " KESTROVALEN_PROJECT_VERSION));
    EXPECT_EQ(text("stateTitle"), u"Stand");
    EXPECT_EQ(text("state"), u"Noch nicht geprüft");
    // The footer is searched by its text among the tab's labels. The expected text takes the host
    // alone, so the scheme and port of the server's address must not appear in it.
    bool footer = false;
    for (const QLabel* label : tab->findChildren<QLabel*>())
        footer |= label->text() == UpdateSettings::footer(QUrl(server.baseUrl()).host());
    EXPECT_TRUE(footer);
    EXPECT_FALSE(shown(inTab<QWidget>("installButton")));
    EXPECT_FALSE(shown(banner));

    // Connected before the click, since the checking state may be over by the time press()
    // returns.
    const auto seen = whileChecking([&] { return text("state"); });
    press(inTab<AsyncButton>("checkButton"));
    settle();
    // Comparing the whole list also counts: a second check, or a second signal during the same
    // one, would add an entry.
    EXPECT_EQ(*seen, QStringList {QStringLiteral("Wird geprüft …")});
    EXPECT_TRUE(updater->lastCheck().isValid());
    EXPECT_EQ(text("stateTitle"), u"Neu");
    EXPECT_EQ(text("state"), QStringLiteral("Kestrovalen ") + later());
    EXPECT_TRUE(shown(inTab<QWidget>("installButton")));
    EXPECT_FALSE(shown(inTab<QWidget>("checkButton")));
    EXPECT_TRUE(shown(banner));
    EXPECT_EQ(onBanner<QLabel>("headline")->text(), QStringLiteral("Kestrovalen %1 ist da").arg(later()));
}

TEST_F(UpdateViews, NothingToCheckInDemoModeAndTheSwitchOnlyStoresTheSetting)
{
    Updater::Environment demo = environment();
    demo.demo = true;
    open(std::make_unique<Updater>(settings, clock, scheduler, demo));
    EXPECT_FALSE(inTab<QWidget>("checkButton")->isEnabled());
    // The dim button says why.
    EXPECT_TRUE(shown(inTab<QWidget>("noUpdates")));
    EXPECT_EQ(text("noUpdates"), u"Im Demo-Modus sucht Kestrovalen nicht nach Updates.");

    auto* automatic = inTab<QCheckBox>("automatic");
    EXPECT_TRUE(automatic->isChecked());
    QTest::mouseClick(automatic, Qt::LeftButton);
    // toBool() gives false for a missing value too. That the switch really took effect shows in
    // automatic(), which follows the box in both directions.
    EXPECT_EQ(settings.value(QStringLiteral("updates.auto")).toBool(), false);
    EXPECT_FALSE(updater->automatic());
    EXPECT_EQ(updater->state(), Updater::State::idle);
    QTest::mouseClick(automatic, Qt::LeftButton);
    EXPECT_TRUE(updater->automatic());
}

TEST_F(UpdateViews, AFailedInstallShowsInBothAndLaterClearsIt)
{
    // A download that does not match its checksum: the installation fails.
    publishByHand(later(), Sha256::hex("something else"), key);
    open(makeUpdater());
    // The check still makes an offer, because the entry is signed with the right key. The wrong
    // hash comes to light once the file has been downloaded.
    check();
    ASSERT_TRUE(shown(banner));

    press(inTab<AsyncButton>("installButton"));
    settle();
    ASSERT_EQ(updater->state(), Updater::State::failed);
    const QString message = QStringLiteral("Die geladene Datei stimmt nicht mit der Prüfsumme überein.");
    EXPECT_TRUE(shown(inTab<QWidget>("failure")));
    EXPECT_EQ(text("failure"), message);
    EXPECT_EQ(onBanner<QLabel>("status")->text(), message);
    EXPECT_EQ(readFile(program()), oldProgram);

    // "Später" clears the failure in both and puts this version off.
    press(onBanner<QPushButton>("laterButton"));
    // Read without waiting: the click itself has to bring the updater back to idle.
    EXPECT_EQ(updater->state(), Updater::State::idle);
    EXPECT_EQ(settings.value(QStringLiteral("updates.dismissed")).toString(), later());
    EXPECT_FALSE(shown(inTab<QWidget>("failure")));
    EXPECT_FALSE(shown(banner));
    // The tab still offers the release.
    EXPECT_TRUE(shown(inTab<QWidget>("installButton")));

    // An installation started from the tab brings the banner back.
    press(inTab<AsyncButton>("installButton"));
    // This version was put off, but that hides the banner just while idle. The first look comes
    // right after the click, the second after the same wrong hash has failed the installation
    // again.
    EXPECT_TRUE(shown(banner));
    settle();
    EXPECT_TRUE(shown(banner));
}

// Installed meanwhile by another start: the refusal is what both say, the
// banner no longer offers the release, and the tab names the version the
// refusal compared with.
TEST_F(UpdateViews, ARefusedReleaseIsNamedAndNoLongerOffered)
{
    publish();
    open(makeUpdater());
    check();
    EXPECT_FALSE(shown(inTab<QWidget>("highestInstalled")));
    EXPECT_FALSE(shown(inTab<QWidget>("noUpdates")));
    // Written after the check on purpose. Had it been there before, the check would have offered
    // nothing and there would be no install button to press.
    settings.setValue(QStringLiteral("updates.installed"), later());
    press(onBanner<AsyncButton>("installButton"));
    settle();
    ASSERT_TRUE(updater->refused());
    const QString message
        = QStringLiteral("Die angebotene Version ist nicht neuer als die installierte. Sie wurde nicht installiert.");
    // The banner stays although the offer is gone, because it still has the refusal to report. Its
    // install button goes, and the remaining button merely closes it.
    EXPECT_TRUE(shown(banner));
    EXPECT_EQ(onBanner<QLabel>("headline")->text(), QStringLiteral("Kestrovalen %1 nicht installiert").arg(later()));
    EXPECT_EQ(onBanner<QLabel>("status")->text(), message);
    EXPECT_FALSE(shown(onBanner<QWidget>("installButton")));
    EXPECT_EQ(onBanner<QPushButton>("laterButton")->text(), u"Schließen");

    // With the offer withdrawn, the tab swaps back from the install button to the check button.
    EXPECT_EQ(text("stateTitle"), u"Stand");
    EXPECT_FALSE(shown(inTab<QWidget>("installButton")));
    EXPECT_TRUE(shown(inTab<QWidget>("checkButton")));
    EXPECT_TRUE(shown(inTab<QWidget>("highestInstalled")));
    EXPECT_EQ(text("highestInstalled"), QStringLiteral("Kestrovalen ") + later());
    EXPECT_EQ(text("failure"), message);

    press(onBanner<QPushButton>("laterButton"));
    EXPECT_FALSE(shown(banner));
    EXPECT_FALSE(shown(inTab<QWidget>("failure")));
}

TEST_F(UpdateViews, APutOffVersionShowsOnlyWhileACheckRunsAndANewerOneShowsAgain)
{
    publish(later(1));
    open(makeUpdater());
    check();
    press(onBanner<QPushButton>("laterButton"));
    ASSERT_FALSE(shown(banner));

    // A hidden banner is recorded as an empty string, so the list differs from the expected one if
    // the banner is missing during the check.
    const auto seen = whileChecking([&] { return shown(banner) ? QStringLiteral("shown") : QString(); });
    (void)updater->check();
    settle();
    EXPECT_EQ(*seen, QStringList {QStringLiteral("shown")});
    // Finding the same version again does not undo the putting off.
    EXPECT_FALSE(shown(banner));

    // The stored version is later(1), so later(2) does not match it and is offered without any
    // setting being cleared.
    publish(later(2));
    check();
    EXPECT_TRUE(shown(banner));
    EXPECT_EQ(onBanner<QLabel>("headline")->text(), QStringLiteral("Kestrovalen %1 ist da").arg(later(2)));
}
