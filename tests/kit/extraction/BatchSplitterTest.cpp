/*
 * Checks how a stack of scanned pages is cut into documents. marker() reads a page number and
 * perhaps a count from the text lines, startsDocument() weighs that against the previous page, and
 * documents() applies the decision along the batch. There, blank pages are dropped unless their id
 * is listed to be kept, and a user's override by page id outranks the markers. lines() finally
 * joins the text of one document's pages.
 */
#include "kit/extraction/BatchSplitter.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

using Marker = BatchSplitter::Marker;

// Places the texts one below the other, each 0.05 further down, and gives every line page 0.
QList<TextLine> linesOf(const QStringList& texts)
{
    QList<TextLine> lines;
    double y = 0.05;
    for (const QString& text : texts) {
        lines.append(TextLine{text, 0, 0.1, y, 0.5, 0.02});
        y += 0.05;
    }
    return lines;
}

using Page = ScanPage;

// Each page gets a fresh id, because overrides and kept pages are looked up by it.
Page page(const QStringList& texts) { return ScanPage(QUuid::createUuid(), {}, {}, 2480, 3508, 300, linesOf(texts), false); }
Page blank() { return ScanPage(QUuid::createUuid(), {}, {}, 2480, 3508, 300, {}, true); }

// The shape of a split: the number of pages of each document.
QList<qsizetype> shape(const QList<QList<Page>>& documents)
{
    QList<qsizetype> sizes;
    for (const QList<Page>& document : documents)
        sizes.append(document.size());
    return sizes;
}

} // namespace

TEST(BatchSplitterTest, ReadsMarkers)
{
    struct Case {
        QStringList lines;
        std::optional<Marker> expected;
    };
    // Further rules shown here: page numbers start at 1, four digits are too many, a bare pair
    // such as 1/2 counts when it stands alone on its line, and a marker with a count wins over an
    // earlier one without.
    const QList<Case> cases{
        {{"Seite 2 von 3"}, Marker{2, 3}},
        {{"SEITE: 1 / 4"}, Marker{1, 4}},
        {{"Blatt 2"}, Marker{2, std::nullopt}},
        {{"page 3 of 2"}, Marker{3, std::nullopt}},  // count below page: only the uncounted form holds
        {{"Seite 0 von 3"}, std::nullopt},
        {{"Seite 1234"}, std::nullopt},
        {{"- 2 -"}, Marker{2, std::nullopt}},
        {{"1/2"}, Marker{1, 2}},
        {{"Summe 1/2"}, std::nullopt},
        {{"Seite ٢ von ٣"}, std::nullopt},           // Arabic-Indic digits match \d but are no number
        {{"Seite 1", "Lohnabrechnung", "Seite 2 von 2"}, Marker{2, 2}},
        {{"Brutto 3.250,00"}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BatchSplitter::marker(linesOf(c.lines)), c.expected) << c.lines.join(" | ").toStdString();
}

TEST(BatchSplitterTest, DecidesStarts)
{
    struct Case {
        QStringList page;
        std::optional<QStringList> previous;
        bool starts;
    };
    // A page with no predecessor starts, whatever its number. After that, page 1 starts and a
    // higher number continues. Without a marker, the page continues if the one before announced
    // more, as 1 of 2 does; 2 of 2 or a bare 1 announces nothing. A carry-over line continues even
    // after 2 of 2, but not when another word precedes it, and page 1 outweighs a continuation
    // word.
    const QList<Case> cases{
        {{"Seite 2 von 3"}, std::nullopt, true},
        {{"Blatt 2"}, QStringList{"Lohn"}, false},
        {{"Blatt 1"}, QStringList{"Seite 1 von 2"}, true},
        {{"Lohn"}, QStringList{"Seite 1 von 2"}, false},
        {{"Lohn"}, QStringList{"Seite 2 von 2"}, true},
        {{"Lohn"}, QStringList{"Seite 1"}, true},
        {{"ÜBERTRAG 1.234,56"}, QStringList{"Seite 2 von 2"}, false},
        {{"Uebertrag 1.234,56"}, QStringList{"Seite 2 von 2"}, false},
        {{"Fortsetzung", "Seite 1"}, QStringList{"Lohn"}, true},
        {{"Betrag Übertrag"}, QStringList{"Lohn"}, true},
    };
    for (const Case& c : cases) {
        // No previous page must stay distinct from a previous page without lines, so the missing
        // case is passed on as nullopt.
        const std::optional<QList<TextLine>> previous =
            c.previous ? std::optional(linesOf(*c.previous)) : std::nullopt;
        EXPECT_EQ(BatchSplitter::startsDocument(linesOf(c.page), previous), c.starts)
            << c.page.join(" | ").toStdString();
    }
}

TEST(BatchSplitterTest, SplitsBatches)
{
    EXPECT_TRUE(BatchSplitter::documents(QList<Page>{}, {}, {}).isEmpty());
    // Two dropped pages leave no document at all, not an empty one.
    EXPECT_TRUE(BatchSplitter::documents(QList<Page>{blank(), blank()}, {}, {}).isEmpty());

    // Without markers nothing joins the pages, so each becomes a document of its own.
    const QList<Page> plain{page({"A"}), page({"B"}), page({"C"})};
    EXPECT_EQ(shape(BatchSplitter::documents(plain, {}, {})), (QList<qsizetype>{1, 1, 1}));

    const QList<Page> counted{page({"Seite 1 von 3"}), page({"Seite 2 von 3"}), page({"Seite 3 von 3"}),
                              page({"Seite 1 von 2"})};
    const auto documents = BatchSplitter::documents(counted, {}, {});
    EXPECT_EQ(shape(documents), (QList<qsizetype>{3, 1}));
    // The sizes alone do not show which page went where; the id proves that the second document
    // begins with the fourth scan.
    EXPECT_EQ(documents.at(1).at(0).id, counted.at(3).id);

    // A dropped page closes nothing but makes the next page start, whatever it says.
    const Page gap = blank();
    // Taken alone, the third page would continue because of its carry-over line, so a split here
    // can come from nothing but the dropped page.
    const QList<Page> withGap{page({"Seite 1 von 3"}), gap, page({"Übertrag 10,00"})};
    EXPECT_EQ(shape(BatchSplitter::documents(withGap, {}, {})), (QList<qsizetype>{1, 1}));
    // Kept, the blank page continues because the page before announced more.
    EXPECT_EQ(shape(BatchSplitter::documents(withGap, {}, {gap.id})), (QList<qsizetype>{3}));
    // An override of false after the gap joins the document before it.
    EXPECT_EQ(shape(BatchSplitter::documents(withGap, {{withGap.at(2).id, false}}, {})), (QList<qsizetype>{2}));

    // An override of true splits pages that the markers join.
    const QList<Page> joined{page({"Seite 1 von 2"}), page({"Seite 2 von 2"})};
    EXPECT_EQ(shape(BatchSplitter::documents(joined, {{joined.at(1).id, true}}, {})), (QList<qsizetype>{1, 1}));
    // An override of false on the first page is the same as starting.
    EXPECT_EQ(shape(BatchSplitter::documents(plain, {{plain.at(0).id, false}}, {})), (QList<qsizetype>{1, 1, 1}));
}

TEST(BatchSplitterTest, RenumbersLinesOfADocument)
{
    // Both pages are built with page 0 on their lines, so the 1 expected for the last line must
    // come from the page's place in the document. The position on the page stays as scanned.
    const QList<Page> pages{page({"a", "b"}), page({"c"})};
    const QList<TextLine> lines = BatchSplitter::lines(pages);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines.at(0).page, 0);
    EXPECT_EQ(lines.at(1).page, 0);
    EXPECT_EQ(lines.at(2).page, 1);
    EXPECT_EQ(lines.at(2).text, "c");
    EXPECT_EQ(lines.at(2).y, pages.at(1).lines.at(0).y);
}
