/*
 * Exercises Document through its public calls: typed field lookups, the form marker, the term
 * search and the table of kinds. The first tests write fields with the fixture setters and read
 * them back through lookups that answer nothing when the stored type differs. The later ones pin
 * the search rules on a single document, then require SearchIndex to give the same answers for a
 * list. Both search paths have to change together, since the last test compares them directly.
 */
#include "kit/model/Document.h"
#include "kit/model/SearchIndex.h"

#include "DocumentFixtures.h"
#include "support/TestUtil.h"

using namespace kestrovalen;

TEST(Document, TypedLookupsGiveOnlyTheirOwnCase)
{
    Document d = test::makeDocument(DocumentKind::payslip);
    test::setMoney(d, u"net"_qs, 190000);
    // Digits stored as text stay text: "325000" is not parsed, so the money lookup for gross finds
    // nothing.
    test::setText(d, u"gross"_qs, u"325000"_qs);
    test::setNumber(d, u"year"_qs, 2024);
    test::setDate(d, u"expires"_qs, test::berlinDate(2030, 1, 1));

    EXPECT_EQ(d.money(u"net"_qs), 190000);
    EXPECT_FALSE(d.money(u"gross"_qs));
    EXPECT_FALSE(d.money(u"missing"_qs));
    EXPECT_EQ(d.number(u"year"_qs), 2024.0);
    // The number lookup doesn't convert money either, although 190000 would fit a double.
    EXPECT_FALSE(d.number(u"net"_qs));
    EXPECT_EQ(d.dateField(u"expires"_qs), test::berlinDate(2030, 1, 1));
    EXPECT_FALSE(d.dateField(u"gross"_qs));
}

TEST(Document, FormComesOnlyFromAnExactRawValue)
{
    Document d = test::makeDocument(DocumentKind::identity);
    EXPECT_FALSE(d.form());
    test::setText(d, Document::formKey, u"ausweis"_qs);
    EXPECT_EQ(d.form(), DocumentForm::identity);
    // Raw values are compared with case, so the capital A is enough to lose the form.
    test::setText(d, Document::formKey, u"Ausweis"_qs);
    EXPECT_FALSE(d.form());
    // Setting money under the same key replaces the text, and a form is read from text alone.
    test::setMoney(d, Document::formKey, 1);
    EXPECT_FALSE(d.form());
}

TEST(Document, SearchMatchesEveryTermIgnoringCaseAndDiacritics)
{
    Document contract = test::makeDocument(DocumentKind::contract, u"Arbeitsvertrag"_qs);
    contract.issuer = u"Müller GmbH"_qs;
    contract.tags = { u"Steuer"_qs, u"Wichtig"_qs };
    contract.notes = u"Original im Ordner"_qs;
    contract.text = u"Kündigungsfrist drei Monate"_qs;

    // A search without terms matches. Otherwise each term must occur somewhere, even inside a
    // word, and different terms may hit different parts: for "gmbh vertrag" the first is in the
    // issuer and the second in the title "Arbeitsvertrag".
    const struct {
        const char16_t* search;
        bool matches;
    } cases[] = {
        { u"", true },
        { u" \t\n", true },
        { u"muller vertrag", true },
        { u"  MÜLLER   vertrag  ", true },
        { u"kundigungsfrist", true },
        { u"steuer wichtig ordner", true },
        { u"gmbh vertrag", true },
        { u"muller rechnung", false },
        // Terms never span two parts of the text.
        { u"gmbhvertrag", false },
        { u"wichtig original", true },
        { u"wichtigoriginal", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(contract.matches(QStringView(c.search)), c.matches) << QString::fromUtf16(c.search).toStdString();

    Document anonymous = test::makeDocument(DocumentKind::other, u"Quittung"_qs);
    EXPECT_TRUE(anonymous.matches(u"dokument quittung"));
}

TEST(Document, KindsHaveTheirTexts)
{
    EXPECT_EQ(DocumentKind::allCases().size(), 8);
    EXPECT_EQ(DocumentKind::allCases().first(), DocumentKind::payslip);
    EXPECT_EQ(DocumentKind::allCases().last(), DocumentKind::other);
    EXPECT_EQ(DocumentKind(DocumentKind::certificate).title(), u"Zeugnisse & Urkunden"_qs);
    EXPECT_EQ(DocumentKind(DocumentKind::tax).singular(), u"Steuerdokument"_qs);
    for (const DocumentKind kind : DocumentKind::allCases()) {
        // The raw value has to survive a round trip, so a kind can be restored from its stored
        // text.
        EXPECT_EQ(DocumentKind::fromRawValue(kind.rawValue()), kind);
        EXPECT_EQ(kind.hasExtractor(), kind == DocumentKind::payslip);
    }
    EXPECT_FALSE(DocumentKind::fromRawValue(u"Payslip"));
}

TEST(Document, SearchIndexAgreesWithMatches)
{
    Document a = test::makeDocument(DocumentKind::contract, u"Arbeitsvertrag"_qs);
    a.issuer = u"Müller GmbH"_qs;
    Document b = test::makeDocument(DocumentKind::payslip, u"Lohnabrechnung März"_qs);
    b.text = u"Überweisung 2.610,48"_qs;
    Document c = test::makeDocument(DocumentKind::other, u"Quittung"_qs);
    c.tags = { u"Müller"_qs };
    const QList<Document> documents { a, b, c };
    const SearchIndex index(documents);
    for (const char16_t* search : { u"", u"muller", u"MÜLLER vertrag", u"uberweisung marz", u"dokument", u"nichts" }) {
        // The expected result is built by asking each document in turn, which gives list positions
        // in ascending order.
        QList<qsizetype> expected;
        for (qsizetype i = 0; i < documents.size(); ++i) {
            if (documents[i].matches(QStringView(search)))
                expected.append(i);
        }
        EXPECT_EQ(index.matching(QStringView(search)), expected) << QString::fromUtf16(search).toStdString();
    }
    // A fixed answer guards against both paths failing alike: document 0 has the name as issuer,
    // document 2 as a tag.
    EXPECT_EQ(index.matching(u"muller"), (QList<qsizetype> { 0, 2 }));
}
