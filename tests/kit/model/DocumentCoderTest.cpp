/*
 * Fixes the JSON form of a document: the exact bytes written, what is tolerated on reading and
 * what is refused. Most tests start from one document with its optional members set, encode it,
 * and either look at the bytes or change the parsed JSON and decode it again. Since the edits
 * start from valid output, a refusal can be traced to the one change made. Errors are compared by
 * case and by the path to the offending value, so both belong to the behaviour that callers can
 * rely on.
 */
#include "kit/crypto/CryptoError.h"
#include "kit/core/DecodingError.h"
#include "kit/core/JsonCoding_p.h"
#include "kit/model/DocumentCoder.h"

#include "DocumentFixtures.h"
#include "support/TestUtil.h"

#include <nlohmann/json.hpp>

using namespace kestrovalen;
using kestrovalen::test::expectThrow;

namespace {

// The id and times are fixed because the byte comparisons below need the same output in every run.
// Only net carries evidence, so that both the written and the omitted form occur.
Document fullDocument()
{
    Document d = test::makeDocument(DocumentKind::payslip, u"Lohnabrechnung März 2024"_qs);
    d.id = QUuid::fromString(u"6f1c1c3e-0b0e-4b7e-9a55-0d6c3b2f9a01"_qs);
    d.date = QDateTime::fromMSecsSinceEpoch(1709290800000, Qt::UTC);
    d.issuer = u"Müller & Co. GmbH"_qs;
    d.tags = { u"Steuer"_qs, u"2024"_qs };
    d.notes = u"Zeile 1\nZeile 2 \"zitiert\""_qs;
    test::setMoney(d, u"gross"_qs, 325000);
    d.fields.insert(u"net"_qs, Field { FieldValue::money(-5), FieldSource::user, u"Netto -0,05"_qs });
    test::setText(d, u"counting"_qs, u"separate"_qs);
    test::setNumber(d, u"year"_qs, 2024.5);
    // One day before the epoch, so a negative timestamp has to survive as well.
    test::setDate(d, u"startDate"_qs, QDateTime::fromMSecsSinceEpoch(-86400000, Qt::UTC));
    d.text = u"Brutto 3.250,00"_qs;
    d.pageCount = 2;
    d.fileSize = 123456;
    d.contentHash = QString(64, u'a');
    // One millisecond later than the makeDocument times, so that modifiedAt and createdAt can't be
    // swapped unnoticed and no millisecond may be lost.
    d.modifiedAt = QDateTime::fromMSecsSinceEpoch(1700000000001, Qt::UTC);
    return d;
}

nlohmann::json jsonOf(const Document& d)
{
    const QByteArray bytes = DocumentCoder::encode(d);
    return nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

// Goes through a parsed tree, so an edit can produce JSON that encode itself would not write, such
// as an unknown kind or a null title.
QByteArray edited(const Document& d, const std::function<void(nlohmann::json&)>& edit)
{
    nlohmann::json json = jsonOf(d);
    edit(json);
    return QByteArray::fromStdString(json.dump());
}

} // namespace

TEST(DocumentCoder, WritesSortedCompactKeysAndLeavesOutAbsentOnes)
{
    const Document full = fullDocument();
    const QByteArray bytes = DocumentCoder::encode(full);
    EXPECT_FALSE(bytes.contains('\n'));
    EXPECT_TRUE(bytes.startsWith(R"({"contentHash":")"));
    // Also shows the order inside fields: "counting" is inserted after gross and net but comes
    // first.
    EXPECT_TRUE(bytes.contains(R"("createdAt":1700000000000,"date":1709290800000,"fields":{"counting":)"));
    EXPECT_TRUE(bytes.contains(R"("gross":{"source":"extracted","value":{"money":{"_0":325000}}})"));
    EXPECT_TRUE(bytes.contains(R"("net":{"evidence":"Netto -0,05","source":"user","value":{"money":{"_0":-5}}})"));
    EXPECT_TRUE(bytes.contains(R"("startDate":{"source":"extracted","value":{"date":{"_0":-86400000}}})"));
    EXPECT_TRUE(bytes.contains(R"("year":{"source":"extracted","value":{"number":{"_0":2024.5}}})"));
    EXPECT_TRUE(bytes.contains(R"("id":"6F1C1C3E-0B0E-4B7E-9A55-0D6C3B2F9A01")"));
    // The key is 32 bytes of 'k'. Each three bytes "kkk" give "a2tr"; ten such groups leave two
    // bytes, which give "a2s=".
    EXPECT_TRUE(bytes.contains(R"("fileKey":"a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=")"));

    const nlohmann::json parsed = jsonOf(full);
    // nlohmann::json sorts object keys itself, so this list proves which keys exist but not their
    // order in the bytes. The indexOf checks below cover the order.
    std::vector<std::string> keys;
    for (auto it = parsed.begin(); it != parsed.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string> { "contentHash", "createdAt", "date", "fields", "fileKey", "fileSize",
                                                "fileType", "id", "issuer", "kind", "modifiedAt", "notes",
                                                "pageCount", "tags", "text", "title" }));
    EXPECT_LT(bytes.indexOf("\"contentHash\""), bytes.indexOf("\"createdAt\""));
    EXPECT_LT(bytes.indexOf("\"text\":\"Brutto"), bytes.indexOf("\"title\""));

    Document bare = full;
    bare.date.reset();
    bare.issuer.reset();
    bare.contentHash.reset();
    const QByteArray bareBytes = DocumentCoder::encode(bare);
    // Sixteen keys less the three optional ones. They are left out altogether, not written as
    // null.
    EXPECT_EQ(jsonOf(bare).size(), 13u);
    EXPECT_FALSE(bareBytes.contains("null"));
    EXPECT_TRUE(bareBytes.contains(R"("createdAt":1700000000000,"fields":)"));
}

TEST(DocumentCoder, RoundTripsEveryMember)
{
    const Document full = fullDocument();
    EXPECT_EQ(DocumentCoder::decode(DocumentCoder::encode(full)), full);

    Document bare = full;
    bare.date.reset();
    bare.issuer.reset();
    bare.contentHash.reset();
    // Empty fields and tags must come back empty; unlike the optional members they are still
    // written, and a missing "fields" is refused on reading.
    bare.fields.clear();
    bare.tags.clear();
    EXPECT_EQ(DocumentCoder::decode(DocumentCoder::encode(bare)), bare);

    const QList<Document> list { full, bare };
    EXPECT_EQ(DocumentCoder::decodeList(DocumentCoder::encodeList(list)), list);
}

TEST(DocumentCoder, ReadsWhatOtherWritersMayWrite)
{
    const Document full = fullDocument();
    // Lower-case ids, nulls for optionals, unknown keys, fractional
    // milliseconds, a stamp past the last date read (an earlier version
    // carried stamps forward past it).
    const qint64 last = JsonCoding::lastMilliseconds;
    // The value of x has an unknown key beside "number" and is still accepted, because only known
    // cases are counted; two known ones would be refused. Its 3 is a whole number and must read as
    // the number 3. The .4 milliseconds of date are dropped.
    const Document read = DocumentCoder::decode(edited(full, [&](nlohmann::json& j) {
        j["id"] = "6f1c1c3e-0b0e-4b7e-9a55-0d6c3b2f9a01";
        j["modifiedAt"] = last + 5000;
        j["issuer"] = nullptr;
        j["contentHash"] = nullptr;
        j["somethingNew"] = { { "nested", true } };
        j["date"] = 1709290800000.4;
        j["fields"]["x"] = { { "value", { { "number", { { "_0", 3 } } }, { "other", 1 } } }, { "source", "learned" } };
    }));
    EXPECT_EQ(read.id, full.id);
    EXPECT_FALSE(read.issuer);
    EXPECT_FALSE(read.contentHash);
    EXPECT_EQ(read.date, full.date);
    EXPECT_EQ(read.fields.value(u"x"_qs), (Field { FieldValue::number(3), FieldSource::learned, std::nullopt }));
    // A stamp slightly past the limit is pulled back to it. A far larger one, such as 1e300 in the
    // next test, is an error.
    EXPECT_EQ(read.modifiedAt.toMSecsSinceEpoch(), last);
    // Such a date is written as the last one, which every version reads.
    Document beyond = full;
    // Set directly on the document, so this checks that encode applies the limit itself and
    // doesn't rely on decode having done so.
    beyond.modifiedAt = QDateTime::fromMSecsSinceEpoch(last + 5000, Qt::UTC);
    EXPECT_EQ(jsonOf(beyond)["modifiedAt"], last);
}

TEST(DocumentCoder, RefusesWhatIsNoDocument)
{
    const Document full = fullDocument();
    using Case = DecodingError::Case;
    // The path names the container when a key is missing, since there is no value to point to: a
    // missing title gives "", a missing _0 gives the path of "money". For a value that is present
    // but wrong it names the value itself, with array positions as numbers, as in "tags.1". In the
    // edits, nlohmann turns a braced list of pairs into an object, so { { "_0", "x" } } is
    // {"_0":"x"}, while { "a", 1 } is an array.
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        Case errorCase;
        const char* path;
    } cases[] = {
        { "unknown kind", [](auto& j) { j["kind"] = "receipt"; }, Case::dataCorrupted, "kind" },
        { "unknown source", [](auto& j) { j["fields"]["gross"]["source"] = "guessed"; }, Case::dataCorrupted,
          "fields.gross.source" },
        { "missing title", [](auto& j) { j.erase("title"); }, Case::keyNotFound, "" },
        { "null notes", [](auto& j) { j["notes"] = nullptr; }, Case::valueNotFound, "notes" },
        { "missing fields", [](auto& j) { j.erase("fields"); }, Case::keyNotFound, "" },
        { "bad id", [](auto& j) { j["id"] = "not-a-uuid"; }, Case::dataCorrupted, "id" },
        { "date as text", [](auto& j) { j["createdAt"] = "2024-01-01T00:00:00Z"; }, Case::typeMismatch, "createdAt" },
        { "fractional page count", [](auto& j) { j["pageCount"] = 1.5; }, Case::dataCorrupted, "pageCount" },
        { "page count beyond 64 bits", [](auto& j) { j["pageCount"] = 18446744073709551615ull; },
          Case::dataCorrupted, "pageCount" },
        { "tag not text", [](auto& j) { j["tags"] = { "a", 1 }; }, Case::typeMismatch, "tags.1" },
        { "two cases", [](auto& j) { j["fields"]["gross"]["value"]["text"] = { { "_0", "x" } }; }, Case::dataCorrupted,
          "fields.gross.value" },
        { "no case", [](auto& j) { j["fields"]["gross"]["value"] = { { "cents", { { "_0", 1 } } } }; },
          Case::dataCorrupted, "fields.gross.value" },
        { "payload of another type", [](auto& j) { j["fields"]["gross"]["value"]["money"]["_0"] = "325000"; },
          Case::typeMismatch, "fields.gross.value.money._0" },
        { "missing payload", [](auto& j) { j["fields"]["gross"]["value"]["money"] = nlohmann::json::object(); },
          Case::keyNotFound, "fields.gross.value.money" },
        { "file key not Base64", [](auto& j) { j["fileKey"] = "***"; }, Case::dataCorrupted, "fileKey" },
        { "date beyond range", [](auto& j) { j["modifiedAt"] = 1e300; }, Case::dataCorrupted, "modifiedAt" },
    };
    // Each row edits a fresh copy of the same document, so rows don't affect one another. The name
    // is printed on failure because the edit itself can't be.
    for (const auto& c : cases) {
        const QByteArray bytes = edited(full, c.edit);
        const DecodingError error = expectThrow<DecodingError>([&] { (void)DocumentCoder::decode(bytes); });
        EXPECT_EQ(error.errorCase(), c.errorCase) << c.name;
        EXPECT_EQ(error.codingPath(), QString::fromLatin1(c.path)) << c.name;
    }

    const DecodingError twoCases = expectThrow<DecodingError>([&] {
        (void)DocumentCoder::decode(edited(full, [](auto& j) { j["fields"]["gross"]["value"]["date"] = { { "_0", 1 } }; }));
    });
    EXPECT_EQ(twoCases.debugDescription(), u"Invalid number of keys found, expected one."_qs);

    // A number beyond the double range could never be written back.
    const QByteArray infinite = DocumentCoder::encode(full).replace("{\"_0\":2024.5}", "{\"_0\":1e400}");
    // 1e400 had to be put into the bytes as text, because a double in the parsed tree can't hold
    // it.
    EXPECT_THROW((void)DocumentCoder::decode(infinite), DecodingError);

    // "a2tr" is valid Base64 but only three bytes long. The text decodes, and the key then refuses
    // the length, so the error is a CryptoError and not a DecodingError.
    const CryptoError shortKey = expectThrow<CryptoError>(
        [&] { (void)DocumentCoder::decode(edited(full, [](auto& j) { j["fileKey"] = "a2tr"; })); });
    EXPECT_EQ(shortKey.errorCase(), CryptoError::Case::malformed);

    // Covers empty input, a broken literal, a truncated object and a second value after a complete
    // one. "[]" and "\"text\"" are valid JSON, but not objects.
    for (const char* junk : { "", "nul", "[]", "{\"id\":", "\"text\"", "{} {}" })
        EXPECT_THROW((void)DocumentCoder::decode(QByteArray(junk)), DecodingError) << junk;
}
