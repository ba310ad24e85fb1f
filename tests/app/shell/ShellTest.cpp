/*
 * Checks the main window and its parts against an in-memory model: which screen, menus, title,
 * sidebar rows and sync texts follow from the model's state. Tests that need a ready model build a
 * DemoRig and call start(), which takes the model past its opening phase without an account. Views
 * are then driven through the model's selection and search or through their own entry points, and
 * the result is read back from the view or the model. The rules for routing, sidebar rows, sync
 * texts and the return lock are called directly with plain values, so they need no window.
 */
#include "ModelTestSupport.h"
#include "WidgetTestSupport.h"

#include "app/model/AppModel.h"
#include "app/shell/MainView.h"
#include "app/shell/MainWindow.h"
#include "app/shell/RootView.h"
#include "app/shell/Sidebar.h"
#include "app/shell/StatusViews.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// Every date is noon on 1 March of the given year, in a fixed time zone, so a document stays in
// its year whatever zone the test machine uses.
Document document(DocumentKind kind, const QString& title, int year = 2025)
{
    Document d;
    d.id = QUuid::createUuid();
    d.kind = kind;
    d.title = title;
    d.date = QDateTime(QDate(year, 3, 1), QTime(12, 0), QTimeZone("Europe/Berlin"));
    d.createdAt = *d.date;
    d.modifiedAt = *d.date;
    return d;
}

// A model in demo mode shows the given documents without an account.
struct DemoRig {
    explicit DemoRig(QList<Document> documents = {})
    {
        AppServices services = rig.services();
        services.demo.active = true;
        // The closure holds its own copy of the list, so it can be called after the constructor's
        // argument is gone.
        services.demo.documents = [documents] { return documents; };
        model = std::make_unique<AppModel>(services);
    }
    // Declared before the model because members are destroyed in reverse order: the model goes
    // first, while the rig whose services it was built from still exists.
    ModelRig rig;
    std::unique_ptr<AppModel> model;
};

} // namespace

TEST(Shell, PhasesShowTheirScreens)
{
    DemoRig demo;
    RootView root(demo.model.get());
    EXPECT_EQ(root.currentScreen()->metaObject()->className(), QByteArray("kestrovalen::AuroraBackground"));
    demo.model->start();
    EXPECT_TRUE(qobject_cast<MainView*>(root.currentScreen()));
}

TEST(Shell, MenusFollowPhaseArchiveTaskDocumentsAndTheLockSetting)
{
    DemoRig demo({document(DocumentKind::payslip, QStringLiteral("Lohn"), 2025),
        document(DocumentKind::tax, QStringLiteral("Bescheid"), 2024)});
    MainWindow window(demo.model.get());
    EXPECT_FALSE(action(window, QStringLiteral("Scannen …"))->isEnabled());
    demo.model->start();
    EXPECT_TRUE(action(window, QStringLiteral("Scannen …"))->isEnabled());
    EXPECT_TRUE(action(window, QStringLiteral("Archiv exportieren …"))->isEnabled());
    QMenu* years = window.findChild<QMenu*>(QStringLiteral("taxYearMenu"));
    ASSERT_TRUE(years);
    EXPECT_TRUE(years->isEnabled());
    QStringList titles;
    for (QAction* a : years->actions())
        titles << a->text();
    // The two documents are dated 2025 and 2024, so the menu has one entry for each of their
    // years, newest first.
    EXPECT_EQ(titles, (QStringList {QStringLiteral("2025"), QStringLiteral("2024")}));
    // "Sperren" needs the lock setting even when ready.
    EXPECT_FALSE(action(window, QStringLiteral("Sperren"))->isEnabled());
    demo.rig.settings.setValue(QStringLiteral("lock.enabled"), true);
    // The phase has not changed here; the signal is emitted by hand so that the window works out
    // its actions again with the new setting.
    Q_EMIT demo.model->phaseChanged();
    EXPECT_TRUE(action(window, QStringLiteral("Sperren"))->isEnabled());
}

TEST(Shell, TheWindowIsNamedAfterWhatItShows)
{
    const Document contract = document(DocumentKind::contract, QStringLiteral("Arbeitsvertrag Musterwerk"));
    DemoRig demo({contract});
    MainWindow window(demo.model.get());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Kestrovalen"));
    demo.model->start();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Übersicht"));
    // With no document open the title is that of the selection; an open document's title takes its
    // place until the selection changes.
    demo.model->setSelection(SidebarItem::ofKind(DocumentKind::contract));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Verträge"));
    auto* main = qobject_cast<MainView*>(window.rootView()->currentScreen());
    ASSERT_TRUE(main);
    main->openDocument(contract.id);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Arbeitsvertrag Musterwerk"));
    demo.model->setSelection(SidebarItem::ofKind(DocumentKind::payslip));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Lohnabrechnungen"));
}

TEST(Shell, ReturnLockCountsFromTheFirstInactiveMomentAndIsStrict)
{
    const QDateTime ten(QDate(2026, 3, 2), QTime(10, 0));
    struct Case {
        qint64 awayMs;
        qint64 timeout;
        bool locks;
    };
    // The timeout is in minutes, the time away in milliseconds. With 5 minutes the limit is
    // 300,000 ms: exactly that long does not lock, 300,001 ms does. A timeout of 0 follows the
    // same strict comparison, so 1 ms away locks and 0 ms does not.
    const QList<Case> cases {
        {5 * 60'000, 5, false},
        {5 * 60'000 + 1, 5, true},
        {1, 0, true},
        {0, 0, false},
    };
    for (const Case& c : cases) {
        ReturnLock lock;
        lock.inactive(ten);
        EXPECT_EQ(lock.active(ten.addMSecs(c.awayMs), c.timeout), c.locks) << c.awayMs << " " << c.timeout;
        // Coming back ends the absence whether or not it led to a lock, so the next one is counted
        // afresh.
        EXPECT_FALSE(lock.isAway());
    }
    ReturnLock counted;
    counted.inactive(ten);
    // A second inactive() must not restart the count. From 10:00 to 10:06 is 360 s, over the 300 s
    // limit; counted from 10:02 it would be 240 s and would not lock.
    counted.inactive(ten.addSecs(120)); // background after inactive: still from 10:00
    EXPECT_TRUE(counted.active(ten.addSecs(360), 5));
    ReturnLock never;
    // Without an earlier inactive() there is no absence to measure, so even a timeout of 0 does
    // not lock.
    EXPECT_FALSE(never.active(ten, 0));
}

TEST(Shell, SearchMovesTheOverviewToAllDocumentsAndRoutesThePayslipKind)
{
    // Payslips have a dashboard of their own only while the search is empty; a search text turns
    // them into an ordinary list. Without a selection the route stays the overview even with a
    // search text, which is why the selection itself has to move, as checked below.
    EXPECT_EQ(MainView::route(SidebarItem::ofKind(DocumentKind::payslip), QString(), {}), MainView::Route::dashboard);
    EXPECT_EQ(MainView::route(SidebarItem::ofKind(DocumentKind::payslip), QStringLiteral("x"), {}),
        MainView::Route::library);
    EXPECT_EQ(MainView::route(std::nullopt, QStringLiteral("x"), {}), MainView::Route::overview);

    DemoRig demo;
    demo.model->start();
    MainView view(demo.model.get());
    demo.model->setSearch(QStringLiteral("L"));
    EXPECT_EQ(demo.model->selection(), SidebarItem::all());
    // Clearing the search does not lead back to the overview; the selection stays where the search
    // put it.
    demo.model->setSearch(QString());
    EXPECT_EQ(demo.model->selection(), SidebarItem::all());
}

TEST(Shell, OpeningADocumentPushesAndANewSelectionPops)
{
    DemoRig demo;
    demo.model->start();
    MainView view(demo.model.get());
    // The ids belong to no document in the model: opening only adds to the path, and the new
    // selection below empties it entirely, not just by one step.
    view.openDocument(QUuid::createUuid());
    view.openDocument(QUuid::createUuid());
    EXPECT_EQ(view.path().size(), 2);
    demo.model->setSelection(SidebarItem::all());
    EXPECT_TRUE(view.path().isEmpty());
}

TEST(Shell, ADropOfThreeFilesIsOneImportInOrder)
{
    DemoRig demo;
    demo.model->start();
    MainView view(demo.model.get());
    QSignalSpy dropped(&view, &MainView::filesDropped);
    // The second URL is not a local file and must be left out, while the others keep their order.
    // The PNG stays, so the choice is not limited to PDFs.
    const QList<QUrl> urls {QUrl::fromLocalFile(QStringLiteral("/tmp/a.pdf")), QUrl(QStringLiteral("https://x.example/b.pdf")),
        QUrl::fromLocalFile(QStringLiteral("/tmp/c.pdf")), QUrl::fromLocalFile(QStringLiteral("/tmp/d.png"))};
    QMimeData data;
    data.setUrls(urls);
    view.drop(&data);
    // One signal for the whole drop, not one per file. It has to be an ASSERT because the next
    // line reads the first emission.
    ASSERT_EQ(dropped.count(), 1);
    const auto files = dropped.first().first().value<QList<QUrl>>();
    EXPECT_EQ(files, (QList<QUrl> {urls[0], urls[2], urls[3]}));
}

TEST(Shell, SidebarShowsKindsWithDocumentsAndAlwaysPayslips)
{
    const auto empty = Sidebar::rows({});
    QStringList titles;
    for (const auto& row : empty)
        titles << row.title;
    EXPECT_EQ(titles, (QStringList {QStringLiteral("Übersicht"), QStringLiteral("Alle Dokumente"),
                          QStringLiteral("Ablage"), QStringLiteral("Lohnabrechnungen")}));
    const auto some = Sidebar::rows({document(DocumentKind::invoice, QStringLiteral("R")),
        document(DocumentKind::identity, QStringLiteral("A")), document(DocumentKind::invoice, QStringLiteral("R2"))});
    // Four fixed rows plus one for each further kind present: the two invoices share a row, the
    // identity document adds another, making six. The indexes below rely on this size.
    ASSERT_EQ(some.size(), 6);
    EXPECT_EQ(some[4].title, QStringLiteral("Rechnungen"));
    EXPECT_EQ(some[4].count, 2);
    EXPECT_EQ(some[5].title, QStringLiteral("Ausweise"));
    // Row 1 is "Alle Dokumente", which counts across kinds: two invoices and one identity
    // document.
    EXPECT_EQ(some[1].count, 3);
}

TEST(Shell, SyncIndicatorTextsAndOverlayTitle)
{
    // The current time is passed in, so the relative text does not depend on the clock: a last
    // sync 300 s earlier reads as 5 minutes.
    const QDateTime now(QDate(2026, 3, 2), QTime(10, 0));
    EXPECT_EQ(SyncIndicator::look(SyncState::idle(), std::nullopt, 0, now).title, QStringLiteral("Synchronisiert"));
    EXPECT_EQ(SyncIndicator::look(SyncState::offline(), std::nullopt, 3, now).title,
        QStringLiteral("Offline · 3 ausstehend"));
    EXPECT_EQ(SyncIndicator::look(SyncState::offline(), std::nullopt, 0, now).title, QStringLiteral("Offline"));
    const auto failed = SyncIndicator::look(SyncState::error(QStringLiteral("Kaputt")), std::nullopt, 0, now);
    EXPECT_EQ(failed.title, QStringLiteral("Sync-Fehler"));
    EXPECT_EQ(failed.toolTip, QStringLiteral("Kaputt"));
    EXPECT_EQ(SyncIndicator::look(SyncState::idle(), now.addSecs(-300), 0, now).title, QStringLiteral("vor 5 Minuten"));
    // Stopped where the account's server no longer keeps it: no failure to
    // try again, and the window's notice says why.
    const auto stopped = SyncIndicator::look(SyncState::error(QStringLiteral("Umgezogen")), std::nullopt, 0, now, true);
    EXPECT_EQ(stopped.title, QStringLiteral("Sync angehalten"));
    EXPECT_EQ(stopped.toolTip, QStringLiteral("Umgezogen"));
    EXPECT_EQ(RecognizingOverlay::title(1), QStringLiteral("Dokument wird gelesen …"));
    EXPECT_EQ(RecognizingOverlay::title(3), QStringLiteral("3 Dokumente werden gelesen …"));
}

TEST(Shell, FilesOpenedFromOutsideAreTakenOnlyWhenReady)
{
    ModelRig rig;
    // The model is never started, so it is not ready when the file arrives. The file is dropped
    // rather than kept for later: no signal is sent and nothing is left pending.
    AppModel model(rig.services());
    RootView root(&model);
    QSignalSpy imports(&model, &AppModel::pendingImportsChanged);
    root.openFiles({QStringLiteral(KESTROVALEN_FIXTURES "/payslips/README.md")});
    EXPECT_EQ(imports.count(), 0);
    EXPECT_EQ(model.pendingImports(), 0);
}
