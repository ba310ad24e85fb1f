/*
 * Checks the library screen from its text helpers up to whole views and a card's menu. The early
 * tests call static functions of the card, heading and filter bar on hand-made documents and
 * compare exact German strings. The widget tests start a model on a demo document list through
 * DemoRig, build a view on it, then change search or filters through the model or the view's own
 * controls and read the result back from the grid, the labels and the model. Since parts of a view
 * are refreshed by posted events, several steps run the event loop before looking. The last test
 * works on a real vault, with dialog answers queued before each menu action.
 */
#include "../model/ModelFixture.h"

#include "app/library/DocumentCard.h"
#include "app/library/DocumentGrid.h"
#include "app/library/FilterBar.h"
#include "app/library/LibraryView.h"
#include "app/library/OverviewView.h"
#include "app/look/EmptyLibrary.h"
#include "app/model/AppModel.h"
#include "kit/storage/Vault.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// The default hour is noon, which falls on the same calendar day in UTC, so a date made here does
// not shift by a day unless a test picks a late or early hour.
QDateTime berlin(int year, int month, int day, int hour = 12)
{
    return QDateTime(QDate(year, month, day), QTime(hour, 0), QTimeZone("Europe/Berlin"));
}

// Each call draws a new id, but a copy of the result keeps it. Without a date, createdAt falls
// back to 1 June 2024, so tests that depend on the creation year of an undated document set it
// themselves.
Document document(DocumentKind kind, const QString& title, std::optional<QDateTime> date = berlin(2025, 3, 1),
                  std::optional<QString> issuer = std::nullopt)
{
    Document d;
    d.id = QUuid::createUuid();
    d.kind = kind;
    d.title = title;
    d.date = date;
    d.issuer = issuer;
    d.createdAt = date.value_or(berlin(2024, 6, 1));
    d.modifiedAt = d.createdAt;
    return d;
}

// Date and issuer are the same for each payslip made here, so two of them compete for one month
// and differ in when they were created. The net amount is in cents: 250000 is shown as 2.500,00 €.
Document payslip(const QString& title, const QDateTime& created, qint64 net = 250000)
{
    Document d = document(DocumentKind::payslip, title, berlin(2025, 3, 1), QStringLiteral("Muster GmbH"));
    d.createdAt = created;
    d.fields.insert(QStringLiteral("net"), Field {FieldValue::money(net), FieldSource::extracted, std::nullopt});
    return d;
}

// Runs an AppModel in demo mode on a fixed list of documents. The provider lambda holds its own
// copy of the list, so it stays valid after the constructor's argument is gone. Services are
// filled in before the model is built from them and started.
struct DemoRig {
    explicit DemoRig(QList<Document> documents = {})
    {
        AppServices services = rig.services();
        services.demo.active = true;
        services.demo.documents = [documents] { return documents; };
        services.dialogs = &dialogs;
        model = std::make_unique<AppModel>(services);
        model->start();
    }
    ModelRig rig;
    ScriptedDialogs dialogs;
    // Declared last so that it is destroyed first: the services it was built from point at dialogs
    // and come from rig, which must both still exist while the model shuts down.
    std::unique_ptr<AppModel> model;
};

// A label that does not exist yields a marker text, so the comparison fails with a readable
// message instead of a null pointer crash.
QString labelText(QWidget& root, const char* name)
{
    auto* label = root.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing>");
}

} // namespace

TEST(DocumentCardTexts, SubtitleJoinsDateAndIssuer)
{
    struct Case {
        std::optional<QDateTime> date;
        std::optional<QString> issuer;
        QString expected;
    };
    // The separator depends on whether an issuer is set, not on whether it has text, which is why
    // the empty one leaves a trailing " · ". In the last case 23:30 UTC on 31 December is 00:30 on
    // 1 January in Berlin, so the day, month and year all change.
    const QList<Case> cases {
        {berlin(2025, 3, 5), QStringLiteral("Stadtwerke"), QStringLiteral("5. März 2025 · Stadtwerke")},
        {berlin(2025, 12, 24), std::nullopt, QStringLiteral("24. Dez. 2025")},
        {std::nullopt, QStringLiteral("Stadtwerke"), QStringLiteral("Stadtwerke")},
        // An empty issuer still counts.
        {berlin(2025, 1, 2), QString(), QStringLiteral("2. Jan. 2025 · ")},
        {std::nullopt, std::nullopt, QString()},
        // Late on New Year's Eve in UTC is already January in Berlin.
        {QDateTime(QDate(2024, 12, 31), QTime(23, 30), QTimeZone::utc()), std::nullopt, QStringLiteral("1. Jan. 2025")},
    };
    for (const Case& c : cases) {
        Document d = document(DocumentKind::invoice, QStringLiteral("R"), c.date, c.issuer);
        EXPECT_EQ(DocumentCard::subtitle(d), c.expected);
    }
}

TEST(DocumentCardTexts, ReplacedOnlyForTheOlderPayslipOfAMonth)
{
    // Same month, same issuer, created one day apart: creation time alone decides here that A
    // gives way to B.
    Document earlier = payslip(QStringLiteral("A"), berlin(2025, 4, 1));
    Document later = payslip(QStringLiteral("B"), berlin(2025, 4, 2));
    EXPECT_TRUE(DocumentCard::replaced(earlier, QList {earlier, later}));
    EXPECT_FALSE(DocumentCard::replaced(later, QList {earlier, later}));

    // Counted separately: neither is replaced.
    Document separate = DocumentCard::replaced(earlier, QList {earlier, later}) ? earlier : later;
    // The copy was taken from the payslip that counts as replaced, so the added field is what
    // changes the outcome. The lists below hold this copy in place of the original.
    separate.fields.insert(QStringLiteral("counting"),
                           Field {FieldValue::text(QStringLiteral("separate")), FieldSource::user, std::nullopt});
    EXPECT_FALSE(DocumentCard::replaced(separate, QList {separate, later}));
    EXPECT_FALSE(DocumentCard::replaced(later, QList {separate, later}));

    // A correction is newer whatever its creation time.
    Document correction = earlier;
    // The word in the recognised text reverses the order: created on 1 April, this payslip now
    // replaces the one created on 2 April.
    correction.text = QStringLiteral("Korrekturabrechnung März");
    EXPECT_FALSE(DocumentCard::replaced(correction, QList {correction, later}));
    EXPECT_TRUE(DocumentCard::replaced(later, QList {correction, later}));

    // Undated payslips and other kinds are never replaced.
    Document undatedA = earlier;
    // Both lose their date but keep their creation times, which shows that a creation time does
    // not stand in for the missing month here.
    undatedA.date.reset();
    Document undatedB = later;
    undatedB.date.reset();
    EXPECT_FALSE(DocumentCard::replaced(undatedA, QList {undatedA, undatedB}));
    Document invoice = earlier;
    // The copy keeps its net field although its kind changes, so the badge expected below follows
    // from the field and not from the kind. An invoice without that field has no badge.
    invoice.kind = DocumentKind::invoice;
    EXPECT_FALSE(DocumentCard::replaced(invoice, QList {invoice, later}));
    EXPECT_EQ(DocumentCard::netBadge(invoice), QStringLiteral("2.500,00\u00a0€"));
    EXPECT_EQ(DocumentCard::netBadge(document(DocumentKind::invoice, QStringLiteral("x"))), std::nullopt);
}

TEST(DocumentCardTexts, DeleteTitleKeepsQuotesInside)
{
    // The straight quotes in the title must come through unchanged inside the German quotation
    // marks that the question puts around it.
    Document d = document(DocumentKind::other, QStringLiteral("Der \"große\" Vertrag"));
    EXPECT_EQ(DocumentCard::deleteTitle(d), QStringLiteral("„Der \"große\" Vertrag“ löschen?"));
}

TEST(LibraryTexts, HeadingAndCountLine)
{
    // An empty search gives the section's title; otherwise the search text is quoted as typed,
    // with its blanks. In the count line just 1 takes the singular, and a no-break space keeps
    // number and noun on one line.
    EXPECT_EQ(LibraryView::heading(QStringLiteral("Alle Dokumente"), QString()), QStringLiteral("Alle Dokumente"));
    EXPECT_EQ(LibraryView::heading(QStringLiteral("Alle Dokumente"), QStringLiteral(" miete ")),
              QStringLiteral("Suche: „ miete “"));
    EXPECT_EQ(LibraryView::countLine(0), QStringLiteral("0\u00A0Dokumente"));
    EXPECT_EQ(LibraryView::countLine(1), QStringLiteral("1\u00A0Dokument"));
    EXPECT_EQ(LibraryView::countLine(2), QStringLiteral("2\u00A0Dokumente"));
    EXPECT_EQ(EmptyLibrary::heading(true), QStringLiteral("Nichts gefunden"));
    EXPECT_EQ(EmptyLibrary::heading(false), QStringLiteral("Noch leer hier"));
    EXPECT_EQ(EmptyLibrary::symbol(true), QStringLiteral("magnifyingglass"));
    EXPECT_EQ(EmptyLibrary::symbol(false), QStringLiteral("tray"));
}

TEST(FilterBarOptions, OfferedValuesAndWhenTheBarShows)
{
    // Has no date, so its year has to come from createdAt: 2023 is in the expected years for that
    // reason.
    Document undated = document(DocumentKind::invoice, QStringLiteral("a"), std::nullopt, QStringLiteral("zeta"));
    undated.createdAt = berlin(2023, 5, 1);
    Document b = document(DocumentKind::invoice, QStringLiteral("b"), berlin(2025, 1, 1), QStringLiteral("Ärzte"));
    Document c = document(DocumentKind::invoice, QStringLiteral("c"), berlin(2024, 1, 1), QStringLiteral("Bank"));
    Document d = document(DocumentKind::invoice, QStringLiteral("d"), berlin(2025, 2, 1), QStringLiteral("1und1"));
    // Decomposed "Ä" is the same issuer as the composed one.
    Document e = document(DocumentKind::invoice, QStringLiteral("e"), berlin(2025, 2, 1),
                          QStringLiteral("A\u0308rzte"));
    b.tags = {QStringLiteral("wohnung"), QStringLiteral("Auto")};
    c.tags = {QStringLiteral("wohnung")};
    Document contract = document(DocumentKind::contract, QStringLiteral("v"), berlin(2020, 1, 1), QStringLiteral("X"));
    const QList<Document> all {undated, b, c, d, e, contract};

    const FilterBar::Options invoices = FilterBar::offered(all, DocumentKind::invoice);
    // Years run from newest to oldest, without the contract's 2020, because only invoices are
    // asked for. 2025 appears once although several invoices share it.
    EXPECT_EQ(invoices.years, (QList<qint64> {2025, 2024, 2023}));
    // Five invoices give four issuers, as both spellings of "Ärzte" fall together. It sorts after
    // "zeta", so the order is not that of a German dictionary.
    EXPECT_EQ(invoices.issuers, (QStringList {QStringLiteral("1und1"), QStringLiteral("Bank"), QStringLiteral("zeta"),
                                              QStringLiteral("Ärzte")}));
    EXPECT_EQ(invoices.tags, (QStringList {QStringLiteral("Auto"), QStringLiteral("wohnung")}));
    // Without a kind the contract counts too, which moves the oldest year from 2023 to 2020.
    EXPECT_EQ(FilterBar::offered(all, std::nullopt).years.first(), 2025);
    EXPECT_EQ(FilterBar::offered(all, std::nullopt).years.last(), 2020);

    struct Case {
        FilterBar::Options options;
        bool shows;
    };
    // The bar is worth showing once there is a choice: a second year, a second issuer, or a single
    // tag. One year with one issuer or none would narrow nothing.
    const QList<Case> cases {
        {{{2025}, {QStringLiteral("A")}, {}}, false},
        {{{2025}, {}, {}}, false},
        {{{2025, 2024}, {QStringLiteral("A")}, {}}, true},
        {{{2025}, {QStringLiteral("A"), QStringLiteral("B")}, {}}, true},
        {{{2025}, {QStringLiteral("A")}, {QStringLiteral("t")}}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FilterBar::shows(c.options), c.shows);
    EXPECT_EQ(FilterBar::chipLabel(QStringLiteral("Jahr"), QStringLiteral("2024")), QStringLiteral("Jahr: 2024"));
    EXPECT_EQ(FilterBar::chipLabel(QStringLiteral("Jahr"), std::nullopt), QStringLiteral("Jahr"));
}

TEST(LibraryViewWidget, SearchAndFiltersNarrowTheGrid)
{
    Document rent = document(DocumentKind::contract, QStringLiteral("Mietvertrag"), berlin(2024, 2, 1),
                             QStringLiteral("Hausverwaltung"));
    rent.tags = {QStringLiteral("wohnung")};
    Document phone = document(DocumentKind::contract, QStringLiteral("Handyvertrag"), berlin(2025, 2, 1),
                              QStringLiteral("Funk AG"));
    Document bill = document(DocumentKind::invoice, QStringLiteral("Stromrechnung"), berlin(2025, 3, 1));
    DemoRig demo({rent, phone, bill});
    LibraryView view(demo.model.get(), QStringLiteral("Verträge"), DocumentKind::contract, {});
    // The view gets its kind in the constructor, but the model's selection is separate and has to
    // be set to the same kind for both to agree on the documents.
    demo.model->setSelection(SidebarItem::ofKind(DocumentKind::contract));
    QCoreApplication::processEvents();
    DocumentGrid* grid = view.grid();
    EXPECT_EQ(grid->listModel()->rowCount(), 2);
    EXPECT_EQ(labelText(view, "libraryCount"), QStringLiteral("2\u00A0Dokumente"));
    // Newest first: the contract of February 2025 comes before the one of February 2024, although
    // it was passed in second.
    EXPECT_EQ(grid->listModel()->document(0).title, QStringLiteral("Handyvertrag"));

    demo.model->setSearch(QStringLiteral("miet"));
    EXPECT_EQ(grid->listModel()->rowCount(), 1);
    EXPECT_EQ(labelText(view, "libraryHeading"), QStringLiteral("Suche: „miet“"));
    EXPECT_EQ(labelText(view, "libraryCount"), QStringLiteral("1\u00A0Dokument"));

    demo.model->setSearch(QStringLiteral("gibtsnicht"));
    auto* empty = view.findChild<EmptyLibrary*>();
    ASSERT_TRUE(empty);
    // The view is never shown in this test, so isVisible() would be false for each child.
    // isVisibleTo() asks whether the child would appear if the view did.
    EXPECT_TRUE(empty->isVisibleTo(&view));
    EXPECT_TRUE(empty->searching());
    EXPECT_FALSE(view.findChild<QPushButton*>(QStringLiteral("emptyScan"))->isVisibleTo(&view));
    EXPECT_EQ(labelText(view, "libraryCount"), QStringLiteral("0\u00A0Dokumente"));

    // A filter that hides everything while not searching: the plain empty state with its buttons.
    demo.model->setSearch(QString());
    demo.model->setFilterTag(QStringLiteral("wohnung"));
    QCoreApplication::processEvents();
    EXPECT_EQ(grid->listModel()->rowCount(), 1);
    // Filters add up: the tag leaves the rental contract of 2024, and the year 2025 then excludes
    // that one as well, which leaves the grid empty without a search.
    demo.model->setFilterYear(2025);
    QCoreApplication::processEvents();
    EXPECT_FALSE(empty->searching());
    EXPECT_TRUE(view.findChild<QPushButton*>(QStringLiteral("emptyScan"))->isVisibleTo(&view));
    EXPECT_EQ(labelText(view, "emptyHeading"), QStringLiteral("Noch leer hier"));

    // "Zurücksetzen" clears every filter.
    auto* reset = view.findChild<QPushButton*>(QStringLiteral("filterReset"));
    ASSERT_TRUE(reset);
    // Goes through the button rather than the model, so the wiring from the bar to the model is
    // covered too. Both contracts are back because tag and year are cleared together.
    reset->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(demo.model->hasFilter());
    EXPECT_EQ(grid->listModel()->rowCount(), 2);
}

// Views that build their controls anew as the archive or a filter changes:
// the control the keyboard was on is built anew too, and it has the
// keyboard again, not nothing (a year chosen from its chip's menu, the
// overview's link as a sync brings a document).
TEST(LibraryViewWidget, AControlBuiltAnewUnderTheKeyboardKeepsIt)
{
    Document rent = document(DocumentKind::contract, QStringLiteral("Mietvertrag"), berlin(2024, 2, 1),
                             QStringLiteral("Hausverwaltung"));
    Document phone = document(DocumentKind::contract, QStringLiteral("Handyvertrag"), berlin(2025, 2, 1),
                              QStringLiteral("Funk AG"));
    DemoRig demo({rent, phone});
    // Old and new controls share an object name, and a replaced one may still be a child until its
    // deferred deletion runs. Taking the first visible match avoids picking up the old one.
    const auto shown = [](QWidget* view, const QString& name) -> QWidget* {
        for (QWidget* found : view->findChildren<QWidget*>(name)) {
            if (found->isVisible())
                return found;
        }
        return nullptr;
    };
    LibraryView library(demo.model.get(), QStringLiteral("Verträge"), DocumentKind::contract, {});
    OverviewView overview(demo.model.get(), {});
    // Each row names a view, the control that gets the focus and a change that makes the view
    // rebuild it. The overview's row emits the signal by hand, so its documents stay the same and
    // the signal alone causes the rebuild.
    const struct {
        QWidget* view;
        const char* control;
        std::function<void()> change;
    } rows[] = {
        {&library, "chip:Jahr", [&] {
             auto* chip = qobject_cast<QPushButton*>(shown(&library, QStringLiteral("chip:Jahr")));
             chip->menu()->actions().constFirst()->trigger();
         }},
        {&overview, "showAll", [&] { Q_EMIT demo.model->documentsChanged(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.control);
        row.view->resize(1000, 800);
        row.view->show();
        // QApplication::focusWidget() reports a widget only in the active window, so the view must
        // be shown and activated before setFocus() can be checked.
        row.view->activateWindow();
        runPendingEvents();
        QWidget* before = shown(row.view, QString::fromUtf8(row.control));
        ASSERT_NE(before, nullptr);
        before->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), before);
        row.change();
        runPendingEvents();
        QWidget* after = shown(row.view, QString::fromUtf8(row.control));
        ASSERT_NE(after, nullptr);
        // The old control may already be deleted at this point, so its pointer is compared but
        // must not be dereferenced.
        EXPECT_NE(after, before) << "built anew";
        EXPECT_EQ(QApplication::focusWidget(), after)
            << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
        // Takes this window away before the next row activates its own, so the two do not compete
        // for the focus.
        row.view->hide();
    }
}

TEST(LibraryViewWidget, FiltersMatchEitherNormalFormAndShowAmpersands)
{
    // Issuer and tag written decomposed (u + combining diaeresis), as some
    // recognised or pasted text is; the bar offers them composed.
    const QString decomposed = QStringLiteral("Mu\u0308ller & Co");
    const QString composed = QStringLiteral("M\u00fcller & Co");
    Document letter = document(DocumentKind::other, QStringLiteral("Brief"), berlin(2025, 2, 1), decomposed);
    letter.tags = {QStringLiteral("gru\u0308n")};
    Document other = document(DocumentKind::other, QStringLiteral("Notiz"), berlin(2025, 3, 1),
                              QStringLiteral("Amt"));
    DemoRig demo({letter, other});
    LibraryView view(demo.model.get(), QStringLiteral("Sonstiges"), DocumentKind::other, {});
    demo.model->setSelection(SidebarItem::ofKind(DocumentKind::other));
    QCoreApplication::processEvents();

    auto* chip = view.findChild<QPushButton*>(QStringLiteral("chip:Absender"));
    ASSERT_TRUE(chip);
    QAction* offered = nullptr;
    // Looks for the first letter only, which is the same in both normal forms. The exact spelling
    // is left to the comparison after the loop, so a wrong form fails there with both texts shown.
    for (QAction* action : chip->menu()->actions()) {
        if (action->text().startsWith(QStringLiteral("M")))
            offered = action;
    }
    ASSERT_TRUE(offered);
    // Shown with its ampersand: "&&" is how a button or menu writes one.
    EXPECT_EQ(offered->text(), QStringLiteral("M\u00fcller && Co"));
    offered->trigger();
    // The filter holds the issuer itself, composed and with a single ampersand, not the menu's
    // escaped text. It still has to find the letter, whose own issuer is decomposed.
    EXPECT_EQ(demo.model->filterIssuer(), composed);
    EXPECT_EQ(demo.model->visibleDocuments().size(), 1);
    // The bar was built anew; the old chips may wait for their deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The earlier pointer must not be used after the deferred deletions have run, so the chip is
    // looked up again.
    chip = view.findChild<QPushButton*>(QStringLiteral("chip:Absender"));
    ASSERT_TRUE(chip);
    EXPECT_EQ(chip->text(), QStringLiteral("Absender: M\u00fcller && Co"));

    // Clears the issuer first, so that the tag alone decides whether the letter is found. The
    // filter is written with a composed ü, the letter's tag with a combining one.
    demo.model->setFilterIssuer(std::nullopt);
    demo.model->setFilterTag(QStringLiteral("gr\u00fcn"));
    ASSERT_EQ(demo.model->visibleDocuments().size(), 1);
    EXPECT_EQ(demo.model->visibleDocuments().first().id, letter.id);
}

TEST(LibraryViewWidget, TenThousandDocumentsArePaintedNotBuilt)
{
    QList<Document> many;
    many.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
        // The remainders spread kinds, dates and issuers evenly, and days stop at 28 so that each
        // date exists in February too. For i = 9999 this gives a payslip of 4 April 2024 from
        // "Absender 39".
        Document d = document(i % 3 == 0 ? DocumentKind::payslip : DocumentKind::invoice,
                              QStringLiteral("Dokument %1").arg(i), berlin(2000 + i % 25, 1 + i % 12, 1 + i % 28),
                              QStringLiteral("Absender %1").arg(i % 40));
        many << d;
    }
    DemoRig demo(many);
    LibraryView view(demo.model.get(), QStringLiteral("Alle Dokumente"), std::nullopt, {});
    view.resize(1000, 800);
    view.show();
    QCoreApplication::processEvents();
    DocumentGrid* grid = view.grid();
    EXPECT_EQ(grid->listModel()->rowCount(), 10000);
    // Cards are painted by one delegate: no widget per card.
    EXPECT_LT(view.findChildren<QWidget*>().size(), 200);

    QList<qsizetype> requests;
    int seen = 0;
    // The lookup never has a thumbnail to offer, so each painted card has to ask for one through
    // the second function. That is why the number of requests can be compared with the number of
    // paints.
    grid->listModel()->setThumbnails([](const QUuid&) { return std::nullopt; },
                                     [&seen](const Document&) { ++seen; });
    // Drops the paints made while the view was first shown. repaint() then draws at once, without
    // waiting for the event loop, so the counter can be read on the next line.
    grid->delegate()->resetPaints();
    grid->viewport()->repaint();
    const qint64 firstScreen = grid->delegate()->paints();
    EXPECT_GT(firstScreen, 0);
    EXPECT_LT(firstScreen, 60);
    EXPECT_EQ(seen, firstScreen);
    // Scrolling to the end paints only what comes into view.
    grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum());
    grid->viewport()->repaint();
    // The counters are not reset after the first screen, so this limit covers both screens
    // together, out of 10000 cards.
    EXPECT_LT(grid->delegate()->paints(), 150);
    EXPECT_LT(seen, 150);
    const QModelIndex last = grid->listModel()->index(9999);
    // Confirms that the scroll range really reaches the last row; otherwise the low paint count
    // could come from not having scrolled far enough.
    EXPECT_TRUE(grid->viewport()->rect().intersects(grid->visualRect(last)));

    // A keystroke that leaves the same documents shown keeps the grid's rows;
    // one that narrows them shows the model's visible documents in order.
    QSignalSpy resets(grid->listModel(), &QAbstractItemModel::modelReset);
    // Each title begins with "Dokument", so this search matches the whole list and, as case is
    // ignored, changes nothing that is shown.
    demo.model->setSearch(QStringLiteral("dokument"));
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(grid->listModel()->rowCount(), 10000);
    // The titles containing this text are number 999 and numbers 9990 to 9999. The check for more
    // than one result makes sure that the comparison of the order below has something to compare.
    demo.model->setSearch(QStringLiteral("dokument 999"));
    EXPECT_EQ(resets.size(), 1);
    const QList<Document> expected = demo.model->visibleDocuments();
    ASSERT_EQ(grid->listModel()->rowCount(), expected.size());
    EXPECT_GT(expected.size(), 1);
    for (int row = 0; row < expected.size(); ++row)
        EXPECT_EQ(grid->listModel()->document(row).id, expected.at(row).id);
    demo.model->setSearch({});
    EXPECT_EQ(grid->listModel()->rowCount(), 10000);
}

TEST(LibraryViewWidget, GridColumnsStayBetween180And240Points)
{
    struct Case {
        int available;
        int width;
    };
    // The widths fit a gap of 20 between columns. For 1000, five columns need at least 5 × 180 +
    // 80 = 980, and (1000 − 80) / 5 = 184. For 300, two columns would need 380, so one remains and
    // is capped at 240. Below 180 the minimum wins, even if the column is then wider than the
    // space.
    const QList<Case> cases {{100, 180}, {180, 180}, {239, 239}, {300, 240}, {400, 190}, {1000, 184}, {1100, 204}};
    for (const Case& c : cases)
        EXPECT_EQ(DocumentGrid::columnWidth(c.available), c.width) << c.available;
}

// Adds nothing to OperationsTest; it gives these tests a group name of their own while they use
// its account, model and scripted dialogs.
class LibraryOnVault : public OperationsTest {};

TEST_F(LibraryOnVault, CardMenuExportsADecryptedCopyAndDeletesOnlyAfterConfirmation)
{
    const auto created = createAccount();
    Document d = document(DocumentKind::invoice, QStringLiteral("Rechnung/Juni"));
    // From here on the test uses the document that the vault returns, and its id, for the menu and
    // the lookups.
    const Document stored = created.vault->add(d, "%PDF-1.4 geheim");
    auto model = startedModel();
    ASSERT_TRUE(model->document(stored.id));
    QUuid opened;
    QWidget parent;
    QMenu* menu = DocumentCard::makeMenu(model.get(), [&opened](const QUuid& id) { opened = id; }, stored, &parent);
    // Finds a menu entry by its exact visible text, so a changed label makes this return null.
    const auto action = [menu](const QString& text) -> QAction* {
        for (QAction* a : menu->actions()) {
            if (a->text() == text)
                return a;
        }
        return nullptr;
    };
    ASSERT_TRUE(action(QStringLiteral("Öffnen")));
    action(QStringLiteral("Öffnen"))->trigger();
    EXPECT_EQ(opened, stored.id);

    const QString target = m_files.filePath(QStringLiteral("kopie.pdf"));
    // The answer has to be queued before the action is triggered, since the scripted dialog takes
    // the place of a user. The export may finish later, hence the wait for the file.
    m_dialogs.saves.push_back(target);
    action(QStringLiteral("Exportieren …"))->trigger();
    waitUntil([&] { return QFile::exists(target); });
    QFile copy(target);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray("%PDF-1.4 geheim"));
    // The slash in the title cannot be part of a file name, so the suggestion has a hyphen there
    // and ends in ".pdf".
    EXPECT_EQ(m_dialogs.suggested.last(), QStringLiteral("Rechnung-Juni.pdf"));

    action(QStringLiteral("Per Link teilen …"))->trigger();
    EXPECT_EQ(model->shareSelection(), (QSet<QUuid> {stored.id}));

    // Cancelled: asked, nothing deleted.
    m_dialogs.confirms.push_back(false);
    action(QStringLiteral("Löschen …"))->trigger();
    // Unlike the suggested file name, the question shows the title unchanged, slash included.
    EXPECT_EQ(m_dialogs.asked.last(), QStringLiteral("„Rechnung/Juni“ löschen?"));
    EXPECT_EQ(m_dialogs.messages.last(), DocumentCard::deleteMessage);
    // Lets pending events run first, so that a deletion started in spite of the refusal has a
    // chance to show up in the check.
    QCoreApplication::processEvents();
    EXPECT_TRUE(model->document(stored.id));

    m_dialogs.confirms.push_back(true);
    action(QStringLiteral("Löschen …"))->trigger();
    // Deletion is not expected to be complete when trigger() returns, so the test waits until the
    // model no longer knows the document.
    waitUntil([&] { return !model->document(stored.id); });
}
