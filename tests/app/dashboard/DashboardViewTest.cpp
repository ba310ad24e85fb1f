/*
 * Drives the overview and the payslip dashboard as real widgets over an in-memory archive and
 * checks what a user would read and click. Most tests follow one path: build documents, hand them
 * to the fixture, which starts a model on a fixed clock and waits until it is ready, then create a
 * view on that model and look up its children by type or object name. Clicks on documents end in
 * the fixture's list of opened ids, while navigation shows up in the model's own state. Expected
 * texts are German, and the amounts follow from the percentages in the fixtures header.
 */
#include "DashboardFixtures.h"
#include "ModelTestSupport.h"

#include "app/dashboard/Charts.h"
#include "app/dashboard/DashboardParts.h"
#include "app/dashboard/Figures.h"
#include "app/dashboard/PayslipDashboard.h"
#include "app/dashboard/StatTile.h"
#include "app/library/DeadlinesCard.h"
#include "app/library/DocumentGrid.h"
#include "app/library/OverviewView.h"
#include "app/look/EmptyLibrary.h"
#include "app/model/AppModel.h"
#include "app/model/Demo.h"
#include "kit/model/Payslips.h"

#include <QAbstractButton>
#include <QGraphicsTextItem>
#include <QValueAxis>
#include <QLabel>
#include <QLocale>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// A household on 15 May 2026: payslips January to March of this year and
// November and December of last year (April is missing), a contract ending
// within the horizon, an identity card expiring beyond it, and a wage-tax
// certificate for 2025.
QList<Document> household(const QDateTime& now)
{
    // Order matters to the tests: the payslips take indexes 0 to 4, the contract 5, the identity
    // card 6 and the certificate 7. The last three are created three, two and one days before now,
    // which makes them the newest of the eight.
    QList<Document> documents;
    documents << fullPayslip(2025, 11, 380000) << fullPayslip(2025, 12, 380000);
    for (int month = 1; month <= 3; ++month)
        documents << fullPayslip(2026, month, month == 3 ? 420000 : 400000);
    documents << formDocument(DocumentKind::contract, QStringLiteral("arbeitsvertrag"), QStringLiteral("Arbeitsvertrag"),
                              {{QStringLiteral("endDate"), FieldValue::date(berlin(2026, 6, 30))}}, now.addDays(-3));
    documents << formDocument(DocumentKind::identity, QStringLiteral("ausweis"), QStringLiteral("Personalausweis"),
                              {{QStringLiteral("expires"), FieldValue::date(berlin(2027, 3, 1))}}, now.addDays(-2));
    // The tax of 114000 cents is what the two 2025 payslips add up to: 15 % of 380000 is 57000,
    // twice. Changing either gross above breaks the match that the dashboard test expects.
    Document certificate = formDocument(DocumentKind::tax, QStringLiteral("lohnsteuerbescheinigung"),
                                        QStringLiteral("Lohnsteuerbescheinigung 2025"),
                                        {{QStringLiteral("year"), FieldValue::number(2025)}, {QStringLiteral("incomeTax"), FieldValue::money(114000)}},
                                        now.addDays(-1));
    // The same employer name as the payslips' default, so that certificate and payslips belong
    // together.
    certificate.issuer = QStringLiteral("Nordlicht GmbH");
    documents << certificate;
    return documents;
}

// Runs a model over the given documents and records which ones a view asks to open. Declare it
// before the views: they are then destroyed first, while the model and the list they use still
// exist.
struct Fixture {
    ModelRig rig;
    // Declared after the rig whose services it is built from, so it is destroyed before it.
    std::unique_ptr<AppModel> model;
    QList<QUuid> opened;

    explicit Fixture(QList<Document> documents)
    {
        // The clock is set before the model starts, so that nothing is worked out from another
        // day. Greeting, deadlines and missing months all depend on this date.
        rig.clock.set(berlin(2026, 5, 15, 10, 30));
        AppServices services = rig.services();
        services.demo.active = true;
        // The lambda holds its own copy of the list, so it stays valid after the constructor's
        // parameter is gone.
        services.demo.documents = [documents] { return documents; };
        model = std::make_unique<AppModel>(services);
        model->start();
        // Tests read documents and build views right after construction, so the constructor waits
        // here for the ready phase.
        waitUntil([&] { return model->phase() == AppModel::Phase::ready; });
    }
    OpenDocument open()
    {
        // The callback captures this, so it may not outlive the fixture.
        return [this](const QUuid& id) { opened << id; };
    }
};

// Collects the texts of all labels below root with the given object name, hidden ones included.
// Callers use value(0) on the result, which yields an empty string if no label matches, so the
// comparison fails without reading past the end.
QStringList texts(QWidget* root, const QString& name)
{
    QStringList result;
    for (QLabel* label : root->findChildren<QLabel*>(name))
        result << label->text();
    return result;
}

} // namespace

TEST(OverviewView, ShowsBannerDeadlinesTilesAndRecent)
{
    // Figures read German on an English desktop too.
    const QLocale before;
    // Set before the view is built, so that every text it formats is made under the English
    // default. The guard puts the old locale back on every way out, including the early return of
    // a failed ASSERT, since the default is shared by the whole process.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    Fixture f(household(berlin(2026, 5, 15)));
    OverviewView view(f.model.get(), f.open());
    view.resize(1000, 900);
    view.show();

    // On 15 May with the reminder on day 28, April is the month asked for.
    EXPECT_EQ(texts(&view, QStringLiteral("bannerTitle")), QStringList {QStringLiteral("Lohnabrechnung April 2026 fehlt noch")});
    // Five payslips, the contract, the identity card and the certificate make eight. A no-break
    // space joins number and noun, so a plain space here would not match.
    EXPECT_EQ(texts(&view, QStringLiteral("count")).value(0), QStringLiteral("8\u00A0Dokumente, alle Ende-zu-Ende verschlüsselt."));
    EXPECT_EQ(texts(&view, QStringLiteral("greeting")).value(0), Figures::greeting(f.rig.clock.now()));

    // The contract end within 180 days; the identity card beyond it is left out.
    auto* deadlines = view.findChild<DeadlinesCard*>();
    ASSERT_TRUE(deadlines);
    EXPECT_EQ(deadlines->rowCount(), 1);
    // From 15 May to 30 June: 16 days left in May plus 30 in June.
    EXPECT_EQ(texts(deadlines, QStringLiteral("relative")), QStringList {QStringLiteral("in 46 Tagen")});
    auto* row = deadlines->findChild<QAbstractButton*>(QStringLiteral("deadline"));
    ASSERT_TRUE(row);
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_EQ(f.opened.size(), 1);
    // Index 5 is the contract in the order that household() builds.
    EXPECT_EQ(f.opened.first(), f.model->documents().at(5).id);

    const QList<StatTile*> tiles = view.findChildren<StatTile*>();
    ASSERT_EQ(tiles.size(), 3);
    EXPECT_EQ(tiles.at(0)->title(), QStringLiteral("Netto März 2026"));
    // March against February: net is 66 % of gross, so 277200 cents follow 264000, a rise of 5 %.
    EXPECT_EQ(tiles.at(0)->deltaText(), QStringLiteral("+5,0\u00A0%"));
    EXPECT_EQ(tiles.at(1)->title(), QStringLiteral("Brutto 2026 bisher"));
    // Only this year's three payslips count: 4.000, 4.000 and 4.200 €. The two of 2025 stay out.
    EXPECT_EQ(tiles.at(1)->value(), QStringLiteral("12.200\u00A0€"));
    EXPECT_EQ(tiles.at(2)->title(), QStringLiteral("Abgaben 2026 bisher"));
    // With payslips in the current year the note under the tile is a single space, not an empty
    // string.
    EXPECT_EQ(tiles.at(2)->deltaText(), QStringLiteral(" "));

    auto* chart = view.findChild<IncomeChart*>();
    ASSERT_TRUE(chart);
    // All five payslips are plotted, so the chart reaches back across the turn of the year, unlike
    // the yearly tiles.
    EXPECT_EQ(chart->grossPoints(), 5);
    // The six newest documents as library cards, newest first; a click opens one.
    auto* recent = view.findChild<DocumentGrid*>(QStringLiteral("recentDocuments"));
    ASSERT_TRUE(recent);
    // The cards are compared with the function that picks the newest documents; the title check
    // further down pins the order independently, as the certificate is the last one created.
    const QList<Document> newest = Figures::recent(f.model->documents());
    ASSERT_EQ(newest.size(), 6);
    ASSERT_EQ(recent->listModel()->rowCount(), 6);
    for (int row = 0; row < 6; ++row)
        EXPECT_EQ(recent->listModel()->document(row).id, newest.at(row).id);
    EXPECT_EQ(recent->listModel()->document(0).title, QStringLiteral("Lohnsteuerbescheinigung 2025"));
    // The grid is as tall as its cards: the page scrolls, not the grid.
    EXPECT_EQ(recent->verticalScrollBar()->maximum(), 0);
    // Emptied so that the earlier click on the deadline does not count towards the next check.
    f.opened.clear();
    // An item view receives mouse events on its viewport, and visualRect() gives viewport
    // coordinates, so the click has to go there and not to the grid itself. Row 1 is the identity
    // card.
    QTest::mouseClick(recent->viewport(), Qt::LeftButton, {}, recent->visualRect(recent->listModel()->index(1)).center());
    ASSERT_EQ(f.opened.size(), 1);
    EXPECT_EQ(f.opened.first(), newest.at(1).id);

    QTest::mouseClick(view.findChild<QAbstractButton*>(QStringLiteral("allPayslips")), Qt::LeftButton);
    EXPECT_EQ(f.model->selection(), SidebarItem::ofKind(DocumentKind::payslip));
}

// Payslips of May 2023 and of July to September 2025 from another employer:
// September is compared with August only, the lines break over the empty
// months, and the month labels fit, with the year where it changes.
TEST(OverviewView, ComparesOnlyNeighbouringMonthsAndBreaksTheLineOverAGap)
{
    const QString other = QStringLiteral("Muster Logistik GmbH");
    Fixture f({fullPayslip(2023, 5, 400000), fullPayslip(2025, 7, 300000, other), fullPayslip(2025, 8, 300000, other),
        fullPayslip(2025, 9, 330000, other)});
    OverviewView view(f.model.get(), f.open());
    view.resize(1000, 900);
    view.show();
    // Labels are only laid out reliably in a window that is on screen, and this test reads them as
    // drawn.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const QList<StatTile*> tiles = view.findChildren<StatTile*>();
    ASSERT_FALSE(tiles.isEmpty());
    EXPECT_EQ(tiles.at(0)->title(), QStringLiteral("Netto September 2025"));
    // August to September goes from 300000 to 330000 gross; net is a fixed share, so it rises by
    // the same 10 %. May 2023 with its 400000 plays no part.
    EXPECT_EQ(tiles.at(0)->deltaText(), QStringLiteral("+10,0\u00A0%"));

    auto* chart = view.findChild<IncomeChart*>();
    ASSERT_TRUE(chart);
    // Gross and net each: one line for May 2023, one for July to September.
    int lines = 0;
    // Only line series are counted, each comparison adding 0 or 1, so that series of other types
    // on the same chart do not disturb the number.
    for (QAbstractSeries* series : chart->chart()->series())
        lines += series->type() == QAbstractSeries::SeriesTypeLine;
    EXPECT_EQ(lines, 4);
    // A month that stands alone still has its point, although it has no neighbour to be joined to.
    EXPECT_EQ(chart->grossPoints(), 4);

    // Wide or narrow, no label is cut, and each year is named once it starts.
    for (const int width : {1000, 520}) {
        SCOPED_TRACE(width);
        view.resize(width, 900);
        // Lets the resize and the layout it triggers run before the labels are read; otherwise the
        // second round could still see those of the wide chart.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        const QStringList labels = chart->monthLabels();
        ASSERT_FALSE(labels.isEmpty());
        EXPECT_EQ(labels.first(), QStringLiteral("Mai 2023"));
        // The year 2024 has no payslip at all, yet the axis runs through it and has to name it
        // exactly once.
        EXPECT_TRUE(labels.filter(QStringLiteral("2024")).size() == 1) << labels.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(labels.filter(QStringLiteral("2025")).size() == 1) << labels.join(QLatin1Char('|')).toStdString();
        QStringList drawn;
        for (QGraphicsItem* item : chart->scene()->items()) {
            // The scene holds items of other kinds too, for which the cast gives null. Zero-width
            // spaces are removed because they are invisible but would make equal-looking texts
            // differ.
            if (auto* text = dynamic_cast<QGraphicsTextItem*>(item); text && text->isVisible())
                drawn << text->toPlainText().remove(QChar(0x200B));
        }
        // The comparison is with whole strings, so a label that was shortened when drawn is not
        // found.
        for (const QString& label : labels)
            EXPECT_TRUE(drawn.contains(label)) << label.toStdString() << " drawn as " << drawn.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(drawn.filter(QStringLiteral("…")).isEmpty()) << drawn.join(QLatin1Char('|')).toStdString();
    }
}

// Payslips of 2023 and 2024 only, on 15 May 2026: the yearly tiles show 2024
// and say that 2026 has none, rather than "Brutto 2026 bisher 0 €".
TEST(OverviewView, PayslipsOfEarlierYearsOnlyShowTheirLastYear)
{
    Fixture f({fullPayslip(2023, 11, 380000), fullPayslip(2024, 2, 400000), fullPayslip(2024, 3, 420000)});
    OverviewView view(f.model.get(), f.open());
    view.resize(1000, 900);
    view.show();
    const QList<StatTile*> tiles = view.findChildren<StatTile*>();
    ASSERT_EQ(tiles.size(), 3);
    EXPECT_EQ(tiles.at(0)->title(), QStringLiteral("Netto März 2024"));
    EXPECT_EQ(tiles.at(1)->title(), QStringLiteral("Brutto 2024"));
    // February and March 2024 make 4.000 plus 4.200 €; November 2023 belongs to an earlier year
    // and is not added.
    EXPECT_EQ(tiles.at(1)->value(), QStringLiteral("8.200\u00A0€"));
    EXPECT_EQ(tiles.at(2)->title(), QStringLiteral("Abgaben 2024"));
    EXPECT_NE(tiles.at(2)->value(), QStringLiteral("0\u00A0€"));
    // Starts at the second tile, because the first one shows a month's net and not a year's sum.
    for (StatTile* tile : tiles.mid(1))
        EXPECT_EQ(tile->deltaText(), QStringLiteral("Aus 2026 noch keine Lohnabrechnung"));
}

TEST(OverviewView, OneDocumentIsCountedInTheSingular)
{
    Fixture f({fullPayslip(2026, 3, 400000)});
    OverviewView view(f.model.get(), f.open());
    view.resize(1000, 800);
    view.show();
    EXPECT_EQ(texts(&view, QStringLiteral("count")).value(0), QStringLiteral("1\u00A0Dokument, alle Ende-zu-Ende verschlüsselt."));
}

TEST(OverviewView, EmptyArchiveShowsOnlyGreetingDeadlinesAndInvitation)
{
    Fixture f({});
    OverviewView view(f.model.get(), f.open());
    view.resize(1000, 800);
    view.show();
    // Nothing to call encrypted yet: the line says what is so.
    EXPECT_EQ(texts(&view, QStringLiteral("count")).value(0),
        QStringLiteral("Noch keine Dokumente. Was du hinzufügst, wird Ende-zu-Ende verschlüsselt."));
    EXPECT_TRUE(texts(&view, QStringLiteral("bannerTitle")).isEmpty());
    EXPECT_TRUE(view.findChildren<StatTile*>().isEmpty());
    EXPECT_FALSE(view.findChild<IncomeChart*>());
    // The card exists even without deadlines and is merely hidden, whereas the tiles, chart and
    // grid are not created at all.
    EXPECT_FALSE(view.findChild<DeadlinesCard*>()->isVisible());
    auto* empty = view.findChild<EmptyLibrary*>();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->searching());
    EXPECT_EQ(texts(&view, QStringLiteral("emptyHeading")), QStringList {QStringLiteral("Noch leer hier")});
    // Asks whether the button would show once the view does, so the answer does not depend on the
    // window being on screen.
    EXPECT_TRUE(view.findChild<QAbstractButton*>(QStringLiteral("emptyScan"))->isVisibleTo(&view));
    EXPECT_TRUE(view.findChild<QAbstractButton*>(QStringLiteral("emptyImport"))->isVisibleTo(&view));
    EXPECT_FALSE(view.findChild<DocumentGrid*>());
}

TEST(PayslipDashboard, ChartsHaveOnePointOrBarPerMonthAndHoverSelects)
{
    Fixture f(household(berlin(2026, 5, 15)));
    PayslipDashboard dashboard(f.model.get(), f.open());
    dashboard.resize(1100, 1600);
    dashboard.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dashboard));
    EXPECT_EQ(dashboard.year(), 2026);
    // January to March are recorded. The count is out of all twelve months, not just those that
    // have passed.
    EXPECT_EQ(texts(&dashboard, QStringLiteral("coverage")).value(0), QStringLiteral("3 von 12 Monaten erfasst"));

    auto* income = dashboard.findChild<IncomeChart*>();
    ASSERT_TRUE(income);
    EXPECT_EQ(income->grossPoints(), 3);
    EXPECT_EQ(income->netPoints(), 3);
    EXPECT_EQ(dashboard.findChild<BreakdownChart*>()->bars(), 3);
    // One sector for each deduction that fullPayslip() fills in: income tax, health, pension and
    // care.
    EXPECT_EQ(dashboard.findChild<DeductionDonut*>()->sectors(), 4);
    EXPECT_EQ(dashboard.findChild<MonthTable*>()->rows().size(), 3);
    EXPECT_EQ(dashboard.findChildren<StatTile*>().size(), 4);

    // Hovering February picks February's payslip; leaving clears it.
    const auto slips = Payslips::monthly(f.model->documents()).summaries;
    // The summaries run from oldest to newest across years: November, December, January, then
    // February at index 3.
    const PayslipSummary& february = slips.at(3);
    // The move goes to the viewport at the position the chart itself reports, so the test needs no
    // pixel values of its own. It relies on the window being exposed.
    QTest::mouseMove(income->viewport(), income->positionOf(february));
    ASSERT_TRUE(income->selected());
    EXPECT_EQ(income->selected()->id, february.id);
    income->clearSelection();
    EXPECT_FALSE(income->selected());

    // The strip: a recorded month opens its payslip, a missing past month opens the scanner, a future one is disabled.
    auto* strip = dashboard.findChild<MonthStrip*>();
    // Cells are addressed by month number, so 2 is February, 4 the missing April and 6 June, which
    // is still ahead on 15 May.
    QTest::mouseClick(strip->cell(2), Qt::LeftButton);
    ASSERT_EQ(f.opened.size(), 1);
    EXPECT_EQ(f.opened.first(), february.id);
    // Return opens a month as a click does, for keyboard and screen-reader users.
    strip->cell(2)->setFocus();
    QTest::keyClick(strip->cell(2), Qt::Key_Return);
    ASSERT_EQ(f.opened.size(), 2);
    EXPECT_EQ(f.opened.last(), february.id);
    QTest::mouseClick(strip->cell(4), Qt::LeftButton);
    EXPECT_TRUE(f.model->showScanner());
    EXPECT_FALSE(strip->cell(6)->isEnabled());

    // Last year: its certificate is reconciled in a banner.
    dashboard.setYear(2025);
    // Looked up only after the year has changed, since the certificate is for 2025 and the
    // dashboard opened on 2026.
    auto* banner = dashboard.findChild<CertificateBanner*>();
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->title(), QStringLiteral("Lohnsteuerbescheinigung 2025 · Nordlicht GmbH"));
    EXPECT_TRUE(banner->matches()) << banner->verdict().toStdString();
    // November and December each withheld 57000 cents, which equals the 114000 on the certificate.
    EXPECT_EQ(banner->verdict(), QStringLiteral("Stimmt mit deinen 2 Abrechnungen überein."));
}

TEST(PayslipDashboard, TwoEmployersInAMonthGetASegmentEachAndCorrectionsGoBelowZero)
{
    // The charts are built straight from summaries, without a model. January has two payslips from
    // different employers, and February has one with negative amounts and no social insurance.
    const QList<PayslipSummary> slips {
        summary(fullPayslip(2026, 1, 400000, QStringLiteral("Minijob KG"))),
        summary(fullPayslip(2026, 1, 120000, QStringLiteral("Nordlicht GmbH"))),
        summary(payslip(2026, 2, {{PayslipField::gross, -50000}, {PayslipField::net, -30000}, {PayslipField::incomeTax, -20000}})),
    };
    // Gives the lower end of the vertical axis. Without a value axis it gives 0, which fails the
    // checks for -500 below instead of crashing.
    const auto lowest = [](QChartView& view) {
        const QList<QAbstractAxis*> axes = view.chart()->axes(Qt::Vertical);
        auto* axis = axes.isEmpty() ? nullptr : qobject_cast<QValueAxis*>(axes.first());
        return axis ? axis->min() : 0.0;
    };
    BreakdownChart breakdown(slips);
    // Net, social insurance and taxes of each employer.
    EXPECT_EQ(breakdown.segments(0), 6);
    // The correction's net and taxes, drawn below the zero line.
    EXPECT_EQ(breakdown.segments(1), 2);
    // Net of -300 € and taxes of -200 € stack downwards to -500 €. The axis counts in euros while
    // the summaries hold cents.
    EXPECT_LE(lowest(breakdown), -500.0);
    // The amounts on its axis have German digit groups, whatever the
    // process locale.
    const QLocale before;
    // Changed after the chart was built but before it is first shown; the labels are read after
    // that.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    breakdown.resize(600, 300);
    breakdown.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&breakdown));
    QStringList labels;
    for (QGraphicsItem* item : breakdown.scene()->items()) {
        if (auto* text = dynamic_cast<QGraphicsTextItem*>(item))
            labels << text->toPlainText();
    }
    // The second check catches an axis that also draws the number without digit groups; the joined
    // list in the message shows what was there.
    EXPECT_TRUE(labels.contains(QStringLiteral("4.000"))) << labels.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(labels.contains(QStringLiteral("4000"))) << labels.join(QLatin1Char('|')).toStdString();
    IncomeChart income(slips, 240);
    // Points go by payslip, so January's two count separately and make three in all, while the
    // breakdown has one bar for the month.
    EXPECT_EQ(income.grossPoints(), 3);
    EXPECT_LE(lowest(income), -500.0);
}

TEST(PayslipDashboard, EmptyYearShowsStripAndInvitationOnly)
{
    Fixture f({});
    PayslipDashboard dashboard(f.model.get(), f.open());
    dashboard.resize(1100, 900);
    dashboard.show();
    EXPECT_EQ(texts(&dashboard, QStringLiteral("coverage")).value(0), QStringLiteral("0 von 12 Monaten erfasst"));
    // Year buttons are found by the pattern of their object names. Without any payslip there is
    // still one to choose.
    EXPECT_EQ(dashboard.findChildren<QAbstractButton*>(QRegularExpression(QStringLiteral("^year\\d+$"))).size(), 1);
    EXPECT_TRUE(dashboard.findChild<MonthStrip*>());
    EXPECT_FALSE(dashboard.findChild<IncomeChart*>());
    EXPECT_TRUE(dashboard.findChildren<StatTile*>().isEmpty());
    ASSERT_TRUE(dashboard.findChild<EmptyLibrary*>());
    EXPECT_EQ(texts(&dashboard, QStringLiteral("emptyHeading")), QStringList {QStringLiteral("Noch leer hier")});
}

TEST(DemoArchive, OverviewAndDashboardShowEveryPayslipMonthAndDeadline)
{
    // One instant serves the demo documents and equals the time the fixture sets on its clock, so
    // that dates relative to now agree on both sides.
    const QDateTime now = berlin(2026, 5, 15, 10, 30);
    Fixture f(Demo::documents(now));
    OverviewView overview(f.model.get(), f.open());
    overview.resize(1200, 900);
    overview.show();
    EXPECT_EQ(overview.findChildren<StatTile*>().size(), 3);
    // Demo contents may change, so the expected number is worked out from the same documents and
    // clock. The next check keeps this one from passing with zero on both sides.
    EXPECT_EQ(overview.findChild<DeadlinesCard*>()->rowCount(),
              Figures::upcomingDeadlines(f.model->documents(), f.rig.clock.now()).size());
    EXPECT_GE(overview.findChild<DeadlinesCard*>()->rowCount(), 1);

    PayslipDashboard dashboard(f.model.get(), f.open());
    dashboard.resize(1200, 1600);
    dashboard.show();
    const auto summaries = Payslips::monthly(f.model->documents()).summaries;
    // Uses the year the dashboard has opened on, so the test does not have to know which one the
    // demo data leads to.
    const auto slips = Figures::slipsOf(summaries, dashboard.year());
    // A set, because a month with two payslips is still one bar, while the income chart has a
    // point for each payslip.
    QSet<int> months;
    for (const PayslipSummary& s : slips)
        months << Calendar::month(s.month);
    // Without this the two comparisons below could hold for a year with nothing in it.
    ASSERT_FALSE(slips.isEmpty());
    EXPECT_EQ(dashboard.findChild<IncomeChart*>()->grossPoints(), slips.size());
    EXPECT_EQ(dashboard.findChild<BreakdownChart*>()->bars(), months.size());
}
