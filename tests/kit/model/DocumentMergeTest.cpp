#include "kit/model/DocumentMerge.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <functional>

using namespace kestrovalen;

namespace {

QDateTime at(int minute)
{
    return QDateTime(QDate(2025, 3, 1), QTime(10, minute), Qt::UTC);
}

// The server's time at these merges.
const QDateTime serverNow = at(59);

Field money(qint64 cents)
{
    return Field { FieldValue::money(cents), FieldSource::user, std::nullopt };
}

Document base()
{
    Document document;
    document.id = QUuid::createUuid();
    document.title = QStringLiteral("Lohnabrechnung");
    document.notes = QStringLiteral("alt");
    document.tags = { QStringLiteral("Arbeit") };
    document.fields.insert(QStringLiteral("net"), money(100));
    document.fields.insert(QStringLiteral("gross"), money(200));
    document.fileSize = 10;
    document.contentHash = QStringLiteral("aa");
    document.createdAt = at(0);
    document.modifiedAt = at(0);
    return document;
}

} // namespace

// Each side's change stays, a value of the form by its key; where both
// changed one field, the later change wins, and both computers, each
// merging the other's description into its own, come to the same.
TEST(DocumentMerge, KeepsEachSidesChangesAndTheLaterOfTwo)
{
    using Change = std::function<void(Document&)>;
    struct Row {
        const char* name;
        Change here;
        Change there;
        Change expected; // applied to the base
    };
    const Row rows[] = {
        { "different fields",
            [](Document& d) { d.title = QStringLiteral("hier"); },
            [](Document& d) { d.notes = QStringLiteral("dort"); },
            [](Document& d) {
                d.title = QStringLiteral("hier");
                d.notes = QStringLiteral("dort");
            } },
        { "values of the form by their key",
            [](Document& d) { d.fields.insert(QStringLiteral("net"), money(101)); },
            [](Document& d) {
                d.fields.remove(QStringLiteral("gross"));
                d.fields.insert(QStringLiteral("tax"), money(7));
            },
            [](Document& d) {
                d.fields.insert(QStringLiteral("net"), money(101));
                d.fields.remove(QStringLiteral("gross"));
                d.fields.insert(QStringLiteral("tax"), money(7));
            } },
        { "the same field, the later there",
            [](Document& d) { d.title = QStringLiteral("früher"); },
            [](Document& d) { d.title = QStringLiteral("später"); },
            [](Document& d) { d.title = QStringLiteral("später"); } },
        { "the same change on both",
            [](Document& d) { d.tags = { QStringLiteral("Steuer") }; },
            [](Document& d) { d.tags = { QStringLiteral("Steuer") }; },
            [](Document& d) { d.tags = { QStringLiteral("Steuer") }; } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Document was = base();
        Document here = was;
        row.here(here);
        here.modifiedAt = at(1);
        Document there = was;
        row.there(there);
        there.modifiedAt = at(2);
        there.fileSize = 20;
        there.contentHash = QStringLiteral("bb");
        Document expected = was;
        row.expected(expected);
        expected.modifiedAt = at(2);

        const Document mergedHere = mergedDescription(was, here, there, serverNow);
        EXPECT_EQ(mergedHere, withFileOf(expected, here)) << "the file stays the caller's";
        EXPECT_EQ(withFileOf(mergedDescription(was, there, here, serverNow), here), mergedHere);
    }
}

// Two changes of one field made at the same moment, or both stamped by clocks
// far ahead (which count as the server's time): both computers pick the same
// one.
TEST(DocumentMerge, ATieEndsAlikeOnBothComputers)
{
    const struct {
        QDateTime here;
        QDateTime there;
        QDateTime merged;
    } rows[] = {
        { at(5), at(5), at(5) },
        { serverNow.addDays(1), serverNow.addYears(1), serverNow },
    };
    for (const auto& row : rows) {
        const Document was = base();
        Document here = was;
        here.title = QStringLiteral("A");
        here.modifiedAt = row.here;
        Document there = was;
        there.title = QStringLiteral("B");
        there.modifiedAt = row.there;
        const Document one = mergedDescription(was, here, there, serverNow);
        const Document other = mergedDescription(was, there, here, serverNow);
        EXPECT_EQ(one.title, other.title);
        EXPECT_EQ(one.modifiedAt, row.merged);
    }
}

// A stamp from a clock far ahead counts as the server's time: it decides a
// field as that time would, and the merged stamp carries it no further. One a
// little ahead (a clock that differs within reason) is taken as it is.
TEST(DocumentMerge, AStampFarAheadCountsAsTheServersTime)
{
    const Document was = base();
    Document here = was;
    here.title = QStringLiteral("hier");
    here.modifiedAt = at(58);
    Document there = was;
    there.notes = QStringLiteral("dort");
    there.modifiedAt = serverNow.addYears(1);
    const Document merged = mergedDescription(was, here, there, serverNow);
    EXPECT_EQ(merged.title, QStringLiteral("hier"));
    EXPECT_EQ(merged.notes, QStringLiteral("dort"));
    EXPECT_EQ(merged.modifiedAt, serverNow);

    there.title = QStringLiteral("dort");
    there.modifiedAt = serverNow.addSecs(60);
    const Document within = mergedDescription(was, here, there, serverNow);
    EXPECT_EQ(within.title, QStringLiteral("dort"));
    EXPECT_EQ(within.modifiedAt, serverNow.addSecs(60));
}
