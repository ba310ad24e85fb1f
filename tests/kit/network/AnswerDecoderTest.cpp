// The shared answer decoder: dates, required and optional keys, records.

#include "support/TestUtil.h"

#include "kit/core/AnswerDecodingError.h"
#include "kit/crypto/Sha256.h"
#include "kit/network/ChangeSet.h"
#include "kit/network/DeviceSession.h"
#include "kit/network/KestrovalenUser.h"
#include "kit/network/SharedLink.h"
#include "kit/network/WebKeyInfo.h"

using namespace kestrovalen;
using namespace kestrovalen::test;
using DecodeCase = AnswerDecodingError::Case;

namespace {

// The value goes into the JSON as it is. Callers therefore bring their own quotes, and can pass a
// bare number to test the wrong type.
QByteArray sessionWithCreatedAt(const char* createdAt)
{
    return QByteArray(R"({"id":"s","deviceName":"d","createdAt":)") + createdAt
        + R"(,"lastUsedAt":"2025-01-01T00:00:00Z","expiresAt":"2025-01-01T00:00:00Z","current":true})";
}

QDateTime utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

} // namespace

TEST(AnswerDecoder, DatesDropFractionsAndHonourOffsets)
{
    // Fractions are cut and not rounded: 56.999999 seconds stay 56. Offsets are converted to UTC,
    // so 12:34:56 at +01:00 is 11:34:56, and 00:30 at -02:30 is 03:00.
    const struct {
        const char* json;
        QDateTime expected;
    } rows[] = {
        {R"("2025-03-01T12:34:56Z")", utc(2025, 3, 1, 12, 34, 56)},
        {R"("2025-03-01T12:34:56.999999Z")", utc(2025, 3, 1, 12, 34, 56)},
        {R"("2025-03-01T12:34:56.5+01:00")", utc(2025, 3, 1, 11, 34, 56)},
        {R"("2025-03-01T00:30:00-02:30")", utc(2025, 3, 1, 3, 0, 0)},
    };
    for (const auto& row : rows)
        EXPECT_EQ(DeviceSession::fromJson(sessionWithCreatedAt(row.json)).createdAt, row.expected) << row.json;

    // The rejected texts are a date without time, a day that does not exist, a missing zone, a
    // space in place of the "T", an offset without its colon and an empty string.
    for (const char* bad : {R"("2025-03-01")", R"("2025-02-30T00:00:00Z")", R"("2025-03-01T12:34:56")",
             R"("2025-03-01 12:34:56Z")", R"("2025-03-01T12:34:56+0100")", R"("")"}) {
        const auto error = expectThrow<AnswerDecodingError>([&] { (void)DeviceSession::fromJson(sessionWithCreatedAt(bad)); });
        EXPECT_EQ(error.errorCase(), DecodeCase::dataCorrupted) << bad;
        // Cutting the first and last character removes the JSON quotes, so the message must repeat
        // the text exactly as received. For the empty string "date " remains.
        EXPECT_EQ(error.description(), QStringLiteral("date ") + QString::fromUtf8(bad).mid(1).chopped(1));
    }
    // A number is valid JSON of the wrong type, and so a different case from a text that cannot be
    // read as a date.
    const auto number = expectThrow<AnswerDecodingError>([&] { (void)DeviceSession::fromJson(sessionWithCreatedAt("1735689600")); });
    EXPECT_EQ(number.errorCase(), DecodeCase::typeMismatch);
}

TEST(AnswerDecoder, OptionalKeysMissingOrNullAreAbsentAndNeverWritten)
{
    // The unknown key must be ignored, so that a server may add fields without breaking this
    // client.
    const RemoteItem bare = RemoteItem::fromJson(
        R"({"id":"x","revision":7,"blobSize":0,"deleted":false,"updatedAt":1,"unknown":[1,2]})");
    EXPECT_EQ(bare.meta, std::nullopt);
    EXPECT_EQ(bare.blobHash, std::nullopt);
    // An explicit null and a missing key must give equal items, so callers have a single form of
    // "absent" to handle.
    const RemoteItem nulls = RemoteItem::fromJson(
        R"({"id":"x","revision":7,"meta":null,"blobSize":0,"blobHash":null,"deleted":false,"updatedAt":1})");
    EXPECT_EQ(nulls, bare);
    // Absent values are left out and not written as null, and the keys come out in alphabetical
    // order. The comparison is byte for byte, so a change in order would fail it.
    EXPECT_EQ(bare.toJson(), QByteArray(R"({"blobSize":0,"deleted":false,"id":"x","revision":7,"updatedAt":1})"));
    EXPECT_EQ(RemoteItem::fromJson(bare.toJson()), bare);

    const KestrovalenUser user = KestrovalenUser::fromJson(R"({"email":"a@b.de","name":"A","verified":true,"vaultId":null})");
    EXPECT_EQ(user.vaultId, std::nullopt);
    // The search covers the complete text, so it also catches the avatar version, which the input
    // does not mention.
    EXPECT_FALSE(user.toJson().contains("null"));

    const WebKeyInfo key = WebKeyInfo::fromJson(R"({"id":"k","name":"Büro","hasPasskey":false,"createdAt":"2025-01-01T00:00:00Z"})");
    EXPECT_EQ(key.lastUsedAt, std::nullopt);
    EXPECT_EQ(WebKeyInfo::fromJson(key.toJson()), key);
}

TEST(AnswerDecoder, RequiredKeysAndTypesAreEnforced)
{
    // A required key set to null counts as missing. Numbers are not bent to fit: 7.5 and
    // 18446744073709551615, which is beyond a signed 64-bit integer, are type errors, and 0 is not
    // accepted as false. An optional key may be absent but not of the wrong type. Cut-off JSON and
    // a byte that is not valid UTF-8 are corrupt data.
    const struct {
        const char* json;
        DecodeCase expected;
    } rows[] = {
        {R"({"id":"x","revision":7,"blobSize":0,"deleted":false})", DecodeCase::keyNotFound},
        {R"({"id":"x","revision":null,"blobSize":0,"deleted":false,"updatedAt":1})", DecodeCase::keyNotFound},
        {R"({"id":"x","revision":7.5,"blobSize":0,"deleted":false,"updatedAt":1})", DecodeCase::typeMismatch},
        {R"({"id":"x","revision":18446744073709551615,"blobSize":0,"deleted":false,"updatedAt":1})", DecodeCase::typeMismatch},
        {R"({"id":"x","revision":7,"blobSize":0,"deleted":0,"updatedAt":1})", DecodeCase::typeMismatch},
        {R"({"id":"x","revision":7,"meta":5,"blobSize":0,"deleted":false,"updatedAt":1})", DecodeCase::typeMismatch},
        {R"([])", DecodeCase::typeMismatch},
        {R"({"id":"x")", DecodeCase::dataCorrupted},
        {"{\"id\":\"\xff\"}", DecodeCase::dataCorrupted},
    };
    for (const auto& row : rows)
        EXPECT_EQ(expectThrow<AnswerDecodingError>([&] { (void)RemoteItem::fromJson(row.json); }).errorCase(), row.expected)
            << row.json;

    // 64-bit values come through exactly.
    EXPECT_EQ(RemoteItem::fromJson(R"({"id":"x","revision":9007199254740993,"blobSize":0,"deleted":false,"updatedAt":1})").revision,
        9007199254740993LL);
}

TEST(AnswerDecoder, ChangeSetNeedsAllThreeKeys)
{
    EXPECT_TRUE(ChangeSet::fromJson(R"({"items":[],"latest":0,"hasMore":false})").items.empty());
    // Each text leaves out a different key. A missing "hasMore" or "latest" must not quietly turn
    // into a default, since the set would then look complete.
    for (const char* json : {R"({"items":[],"hasMore":false})", R"({"items":[],"latest":0})", R"({"latest":0,"hasMore":false})"})
        expectThrow<AnswerDecodingError>([&] { (void)ChangeSet::fromJson(json); });
}

TEST(AnswerDecoder, SharedLinkRoundTrips)
{
    // The input has both forms of absence, "url" missing and "maxViews" null, and a creation time
    // with a fraction.
    const SharedLink link = SharedLink::fromJson(R"({"id":"l","size":10,"createdAt":"2025-01-01T00:00:00.123Z",
        "expiresAt":"2025-01-08T00:00:00Z","views":0,"live":true,"maxViews":null})");
    EXPECT_EQ(link.url, std::nullopt);
    EXPECT_EQ(link.maxViews, std::nullopt);
    EXPECT_EQ(link.createdAt, utc(2025, 1, 1, 0, 0, 0));
    // The round trip can be exact because the fraction was already dropped on reading, so writing
    // whole seconds loses nothing more.
    EXPECT_EQ(SharedLink::fromJson(link.toJson()), link);
}

TEST(AnswerDecoder, DigestTextIsLowerCaseHex)
{
    // 32 bytes give 64 characters, two for each byte. The comparison respects case, so upper-case
    // digits would fail.
    EXPECT_EQ(Sha256::hex(""), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}
