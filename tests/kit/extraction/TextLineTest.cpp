/*
 * Checks that text lines compare, hash and decode consistently, and that the two text foldings
 * give the expected strings. The line tests go from equality through a hash lookup to JSON, where
 * a written line must read back equal and each malformed input must raise its own error case. The
 * label tests compare inputs with their folded form; a label also trims and collapses blanks,
 * while the search folding leaves double spaces alone.
 */
#include "kit/core/TextFolding.h"
#include "kit/extraction/TextLine.h"
#include "kit/core/DecodingError.h"

#include "support/TestUtil.h"

#include <QHash>

using namespace kestrovalen;
using kestrovalen::test::expectThrow;

TEST(TextLine, EqualityIgnoresSignOfZeroAndComposition)
{
    const TextLine a { u"Gr\u00FC\u00DFe"_qs, 1, 0.0, 0.5, 0.25, 0.125 };
    // Differs from a in two ways that must not count: ü is spelled as u plus U+0308, and x is
    // -0.0.
    const TextLine b { u"Gru\u0308\u00DFe"_qs, 1, -0.0, 0.5, 0.25, 0.125 };
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));

    // QHash compares keys only after their hashes match, so equal lines with different hashes
    // would miss this lookup.
    QHash<TextLine, int> byLine;
    byLine.insert(a, 7);
    EXPECT_EQ(byLine.value(b), 7);

    TextLine other = a;
    other.page = 2;
    EXPECT_FALSE(a == other);
    other = a;
    other.height = 0.126;
    EXPECT_FALSE(a == other);
}

TEST(TextLine, JsonRoundTripAndStrictKeys)
{
    const TextLine line { u"Auszahlung 1.234,56 €"_qs, 3, 0.1, 0.2, 0.5, 0.02 };
    EXPECT_EQ(TextLine::fromJson(line.toJson()), line);

    // Unknown keys are ignored; whole numbers are numbers too.
    EXPECT_EQ(TextLine::fromJson(R"({"text":"a","page":0,"x":0,"y":1,"width":1,"height":1,"extra":[1]})"),
              (TextLine { u"a"_qs, 0, 0, 1, 1, 1 }));

    // A page of 0.5 has the right JSON type but is no whole number, hence corrupted data; "0" for
    // x is a type mismatch. A null text and a missing one are told apart.
    const struct {
        const char* json;
        DecodingError::Case errorCase;
    } bad[] = {
        { R"({"page":0,"x":0,"y":0,"width":1,"height":1})", DecodingError::Case::keyNotFound },
        { R"({"text":"a","page":0.5,"x":0,"y":0,"width":1,"height":1})", DecodingError::Case::dataCorrupted },
        { R"({"text":"a","page":0,"x":"0","y":0,"width":1,"height":1})", DecodingError::Case::typeMismatch },
        { R"({"text":null,"page":0,"x":0,"y":0,"width":1,"height":1})", DecodingError::Case::valueNotFound },
        { R"([1])", DecodingError::Case::typeMismatch },
        { R"({"text":)", DecodingError::Case::dataCorrupted },
    };
    for (const auto& c : bad) {
        const DecodingError error = expectThrow<DecodingError>([&] { (void)TextLine::fromJson(c.json); });
        EXPECT_EQ(error.errorCase(), c.errorCase) << c.json;
    }
}

TEST(NormalizedLabel, FoldsCaseDiacriticsWidthAndSpace)
{
    // A line break after a hyphen turns into a space and the hyphen stays: the halves of a broken
    // word are not joined.
    const struct {
        QString text;
        QString label;
    } cases[] = {
        { u""_qs, u""_qs },
        { u" \t\n "_qs, u""_qs },
        { u"  Straße\tNr. 5 "_qs, u"strasse nr. 5"_qs },
        { u"MÄRZ  2024"_qs, u"marz 2024"_qs },
        { u"Ｌｏｈｎ"_qs, u"lohn"_qs },
        { u"Straße"_qs, u"strasse"_qs },
        { u"STRAẞE"_qs, u"strasse"_qs },
        { u"Cafe\u0301\u00A0Crème"_qs, u"cafe creme"_qs },
        { u"Lohnsteuer-\nBrutto"_qs, u"lohnsteuer- brutto"_qs },
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizedLabel(c.text), c.label) << c.text.toStdString();
}

TEST(NormalizedLabel, SearchFoldingKeepsWidthAndSpacing)
{
    EXPECT_EQ(foldCaseAndDiacritics(u"Müller & Co. GmbH"), u"muller & co. gmbh"_qs);
    EXPECT_EQ(foldCaseAndDiacritics(u"ÉLAN  Überweisung"), u"elan  uberweisung"_qs);
}
