/*
 * Exercises the archive file format from both ends: ArchiveWriter produces files in a temporary
 * directory, and ArchiveReader has to return the same items or fail with the right ArchiveError.
 * Damage comes in two forms. Raw byte edits break the encryption or the framing, while Opened
 * decrypts an archive with the account's keys and seals chosen records back in, so that the checks
 * behind the decryption are reached too. A writer takes its documents and learned tables first and
 * then finish(); a reader is drained with next() until it returns nothing. The byte offsets used
 * here rest on the layout of magic, header length, header and length-prefixed sealed records.
 */
#include "VaultTestSupport.h"

#include "kit/core/Base64.h"
#include "kit/core/DecodingError.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/EnvelopePieces.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/Sha256.h"
#include "kit/storage/Archive.h"
#include "kit/storage/ArchiveError.h"
#include "kit/storage/ArchiveFormat_p.h"
#include "kit/storage/ArchiveReader.h"
#include "kit/storage/ArchiveWriter.h"
#include "kit/storage/FileError.h"
#include "support/TestUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/stat.h>

using namespace kestrovalen;

namespace {

using Case = ArchiveError::Case;

// A failed open is recorded without stopping the test, and the result is then an empty array.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// The ASSERT macros leave only this function when they fail, so the calling test runs on, though
// it is marked as failed. The bytes are flushed when the QFile goes out of scope, so a reader
// opened after the call sees them.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // Truncating matters because tests reuse one file name for many contents; the tail of a longer
    // earlier file would otherwise survive.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Four bytes, highest first, as used for the header length and the record lengths: 5 becomes 00 00
// 00 05. The buffer may start uninitialized because qToBigEndian fills all four.
QByteArray be32(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

// Every item of an archive, read to the end; throws what the reader throws.
std::vector<ArchiveReader::Item> readAll(const QString& path, const AccountKeys& keys)
{
    // The constructor can already throw, for instance when the keys belong to another account, so
    // callers that expect an error must wrap the whole call.
    ArchiveReader reader(path, keys);
    std::vector<ArchiveReader::Item> items;
    while (auto item = reader.next())
        items.push_back(std::move(*item));
    return items;
}

// The archive error that reading the whole file ends in; fails the test when
// it reads whole or throws something else.
Case readFailure(const QString& path, const AccountKeys& keys)
{
    // Opening and reading both happen inside the lambda, so faults in the header and faults in the
    // records are caught alike.
    return test::expectThrow<ArchiveError>([&] { (void)readAll(path, keys); }).errorCase();
}

// An archive taken apart with the account's keys, so tests can seal records
// of their own choosing into a file the reader must refuse.
struct Opened {
    QByteArray prefix; // magic, header length and header
    Archive::Header header;
    // Goes into the context of the records together with the header and the sequence number, so a
    // record sealed with another hash would not open.
    QString hash;
    // The archive's own key, unwrapped from the header; the account's key only wraps it.
    SymmetricKey key;
    struct Record {
        // First byte of the decrypted record: 1 is a document, 2 a chunk of its file, 3 a learned
        // table and 4 the end record.
        quint8 kind;
        QByteArray payload;
    };
    std::vector<Record> records;
    std::vector<qsizetype> offsets; // where each record starts

    // Parses the file without ArchiveReader, so the tests can look at single records and their
    // places. It expects an intact archive written for the given keys, because the loop treats
    // whatever follows the header as records up to the last byte.
    static Opened from(const QString& path, const AccountKeys& keys)
    {
        Opened opened;
        const QByteArray bytes = readFile(path);
        Archive::File file = Archive::File::openForReading(path);
        auto read = Archive::readHeader(file);
        opened.header = read.header;
        opened.hash = read.hash;
        // The archive ID is part of the context, which ties the wrapped key to this one archive.
        const QByteArray raw = Envelope::open(*Base64::decode(opened.header.wrappedKey), keys.archiveKey(),
            Archive::keyContext(opened.header.archiveID));
        EXPECT_TRUE(SymmetricKey::fromBytes(raw, &opened.key));
        // The 8 magic bytes and the 4 length bytes come before the header, so a header of 300
        // bytes puts the first record at offset 312.
        qsizetype at = 12 + qFromBigEndian<quint32>(bytes.constData() + 8);
        opened.prefix = bytes.left(at);
        // The sequence number is not taken from the file; it is the record's position counted from
        // 0, and it has to match the one used for sealing.
        for (qint64 sequence = 0; at < bytes.size(); ++sequence) {
            const quint32 length = qFromBigEndian<quint32>(bytes.constData() + at);
            const QByteArray plain = Envelope::open(bytes.mid(at + 4, length), opened.key,
                Archive::context(opened.header, opened.hash, sequence));
            opened.offsets.push_back(at);
            // Byte 0 of the plaintext is the kind and the rest is the payload, so this needs a
            // plaintext of at least one byte.
            opened.records.push_back({ quint8(plain.at(0)), plain.mid(1) });
            // The stored length covers the sealed bytes but not its own 4 bytes, which are
            // therefore added here.
            at += 4 + length;
        }
        return opened;
    }

    // Reverses one step of from(): puts the kind in front, seals for the given position and
    // prefixes the sealed length. Any kind and payload are accepted, including ones the reader
    // must refuse.
    QByteArray seal(qint64 sequence, quint8 kind, QByteArrayView payload) const
    {
        QByteArray plain(1, char(kind));
        plain.append(payload);
        const QByteArray sealed = Envelope::seal(plain, key, Archive::context(header, hash, sequence));
        return be32(quint32(sealed.size())) + sealed;
    }

    // The header followed by the given records, each sealed at its new place.
    QByteArray forge(const std::vector<Record>& list) const
    {
        // The header is kept byte for byte, so the stored hash still fits and the new records can
        // be decrypted.
        QByteArray bytes = prefix;
        // Using the list index as the sequence number gives each record a valid seal for its
        // place. A refusal then comes from the contents or the order of the records, not from
        // failed decryption.
        for (size_t i = 0; i < list.size(); ++i)
            bytes += seal(qint64(i), list[i].kind, list[i].payload);
        return bytes;
    }
};

// GoogleTest builds a new fixture for each test, so the tests share neither files nor keys.
class ArchiveFileTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }

    // An archive of the given learned tables only.
    QString writeLearned(const QString& name, const std::vector<Archive::LearnedTable>& tables)
    {
        // The 0 is the number of documents announced in the header; learned tables do not count
        // towards it.
        ArchiveWriter writer(path(name), keys, 0);
        for (const auto& table : tables)
            writer.addLearned(table);
        // Without finish() the writer would discard its temporary file and no archive would appear
        // under the name.
        writer.finish();
        return path(name);
    }

    // Deletes the directory and its contents when the fixture is destroyed.
    QTemporaryDir dir;
    RecoveryKey recovery;
    // Must stay declared after recovery, since members are initialized in declaration order and
    // the keys are built from it.
    AccountKeys keys { recovery };
};

// A document with every optional part set, so the round trip covers them.
Document sampleDocument(const QString& title, std::optional<QString> contentHash = std::nullopt)
{
    Document document = test::makeDocument(title, test::utc(2023, 11, 14), test::utc(2023, 11, 1));
    // The umlaut makes the round trip cover text outside ASCII.
    document.issuer = QStringLiteral("Müller GmbH");
    document.tags = { QStringLiteral("2023"), QStringLiteral("Arbeit") };
    // The amount is in cents: 412'345 stands for the 4.123,45 in the source text.
    document.fields.insert(QStringLiteral("gross"), Field { FieldValue::money(412'345), FieldSource::extracted, QStringLiteral("Gesamtbrutto 4.123,45") });
    document.pageCount = 1;
    document.fileType = QStringLiteral("application/pdf");
    // With no hash given, the writer puts one into the archived record itself, which
    // DocumentsRoundTripInChunks checks.
    document.contentHash = std::move(contentHash);
    return document;
}

// Bytes that differ at every position, so a misplaced chunk shows.
QByteArray patterned(qsizetype size)
{
    // The first term alone would repeat after 256 bytes; the second adds one more after each 4093
    // bytes and breaks that period. Positions 0, 1 and 2 give 0, 131 and 6, and position 4096
    // gives 1 where the first term alone gives 0.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 4093) & 0xff);
    return bytes;
}

// The empty list under "payout" checks that a field without any labels survives the round trip
// instead of being dropped.
const Archive::LearnedTable sampleTable {
    { QStringLiteral("müller gmbh"), { { QStringLiteral("gross"), { QStringLiteral("gesamtbrutto"), QStringLiteral("brutto") } } } },
    { QStringLiteral("acme"), { { QStringLiteral("net"), { QStringLiteral("netto") } }, { QStringLiteral("payout"), {} } } },
};

} // namespace

// Pins the bytes on disk. The archive is not quite without records: it holds one empty learned
// table, followed by the end record.
TEST_F(ArchiveFileTest, EmptyArchiveLayout)
{
    const QString file = writeLearned(QStringLiteral("empty.kestrovalen"), { {} });
    const QByteArray bytes = readFile(file);
    ASSERT_TRUE(bytes.startsWith("KESTARC1"));
    const quint32 headerLength = qFromBigEndian<quint32>(bytes.constData() + 8);
    const QByteArray header = bytes.mid(12, headerLength);
    // The header is compact JSON with its keys in alphabetical order. The wrapped key has 82
    // Base64 characters and two of padding, 84 in all, which decode to 61 bytes.
    static const QRegularExpression shape(QStringLiteral(
        R"(^\{"accountID":"[0-9A-F-]{36}","archiveID":"[0-9A-F-]{36}","createdAt":\d+,"documentCount":0,"format":1,"wrappedKey":"[A-Za-z0-9+/]{82}=="\}$)"));
    EXPECT_TRUE(shape.match(QString::fromUtf8(header)).hasMatch()) << header.toStdString();
    EXPECT_TRUE(header.contains(upperUuid(keys.accountID()).toUtf8()));

    const Opened opened = Opened::from(file, keys);
    ASSERT_EQ(opened.records.size(), 2u);
    EXPECT_EQ(opened.records[0].kind, 3);
    EXPECT_EQ(opened.records[0].payload, "{}");
    EXPECT_EQ(opened.records[1].kind, 4);
    // The end record does not count itself: two records are in the file, and it states one.
    EXPECT_EQ(opened.records[1].payload, R"({"documents":0,"records":1})");

    ArchiveReader reader(file, keys);
    auto first = reader.next();
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<ArchiveReader::LearnedItem>(*first));
    EXPECT_TRUE(std::get<ArchiveReader::LearnedItem>(*first).table.empty());
    EXPECT_FALSE(reader.next());
    // Asking again after the end must give nothing once more, rather than read on or throw.
    EXPECT_FALSE(reader.next());
}

TEST_F(ArchiveFileTest, FileIsPrivateAndTemporaryFileGone)
{
    const QString file = writeLearned(QStringLiteral("a.kestrovalen"), { sampleTable });
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The writer's temporary name begins with a dot, so a leftover would go unnoticed without
    // QDir::Hidden.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("a.kestrovalen") });
}

TEST_F(ArchiveFileTest, LearnedTablesRoundTripInOrder)
{
    const Archive::LearnedTable second { { QStringLiteral("x"), { { QStringLiteral("care"), { QStringLiteral("pv-an") } } } } };
    // The three tables must come back as three items; the reader neither merges them nor skips the
    // empty one.
    const QString file = writeLearned(QStringLiteral("t.kestrovalen"), { sampleTable, second, {} });
    const auto items = readAll(file, keys);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::get<ArchiveReader::LearnedItem>(items[0]).table, sampleTable);
    EXPECT_EQ(std::get<ArchiveReader::LearnedItem>(items[1]).table, second);
    EXPECT_TRUE(std::get<ArchiveReader::LearnedItem>(items[2]).table.empty());
}

TEST_F(ArchiveFileTest, HeaderReadsWithoutKeys)
{
    // The 42 announced documents are not added, and finish() accepts that. The number is free to
    // differ here because only the header is read back.
    ArchiveWriter writer(path(QStringLiteral("h.kestrovalen")), keys, 42);
    const Archive::Header written = writer.header();
    writer.addLearned({});
    writer.finish();
    const Archive::Header header = Archive::header(path(QStringLiteral("h.kestrovalen")));
    EXPECT_EQ(header, written);
    EXPECT_EQ(header.accountID, keys.accountID());
    EXPECT_EQ(header.documentCount, 42);
    EXPECT_EQ(header.format, 1);
    EXPECT_EQ(header.wrappedKey.size(), 84);
    // The creation time comes from the clock, so the check allows a minute either way.
    EXPECT_LE(qAbs(header.createdAt.msecsTo(QDateTime::currentDateTimeUtc())), 60'000);
}

// The header is unauthenticated on its own; the records bind it.
TEST_F(ArchiveFileTest, EditedHeaderReadsButFailsAtFirstRecord)
{
    const QString file = writeLearned(QStringLiteral("e.kestrovalen"), { sampleTable });
    QByteArray bytes = readFile(file);
    // The searched text is 12 characters long, so the index lands on the first digit of the time.
    const qsizetype at = bytes.indexOf("\"createdAt\":") + 12;
    // Swapping one digit for another keeps the JSON valid and the header length right, so nothing
    // but the binding to the records can reveal the change.
    bytes[at] = bytes[at] == '1' ? '2' : '1';
    writeFile(file, bytes);
    EXPECT_NO_THROW((void)Archive::header(file));
    // Construction still succeeds, because the wrapped key is bound to the archive ID and not to
    // the creation time.
    ArchiveReader reader(file, keys);
    EXPECT_EQ(test::expectThrow<ArchiveError>([&] { (void)reader.next(); }).errorCase(), Case::damaged);
}

TEST_F(ArchiveFileTest, OtherAccountNeedsItsRecoveryKey)
{
    const QString file = writeLearned(QStringLiteral("o.kestrovalen"), { sampleTable });
    const AccountKeys stranger { RecoveryKey() };
    // The mismatch shows in the constructor, when the archive key is unwrapped, before any record
    // is asked for.
    EXPECT_EQ(test::expectThrow<ArchiveError>([&] { ArchiveReader reader(file, stranger); }).errorCase(), Case::wrongKey);
    // Keys derived anew from the same recovery key open the archive, so the recovery key is all
    // that has to be kept.
    EXPECT_EQ(readAll(file, AccountKeys(recovery)).size(), 1u);
}

TEST_F(ArchiveFileTest, HeaderFailures)
{
    const QString good = writeLearned(QStringLiteral("g.kestrovalen"), { {} });
    const QByteArray bytes = readFile(good);
    const QByteArray header = bytes.mid(12, qFromBigEndian<quint32>(bytes.constData() + 8));
    const QByteArray rest = bytes.mid(12 + header.size());
    // Recomputes the length for the edited JSON and keeps the original records, so the row tests
    // the header's content and not a broken frame.
    auto withHeader = [&](QByteArray json) { return QByteArray("KESTARC1") + be32(quint32(json.size())) + json + rest; };
    QByteArray otherWrapped = header;
    {
        // A wrapped key of another archive of the same account does not unwrap.
        const QString other = writeLearned(QStringLiteral("g2.kestrovalen"), { {} });
        const QString foreign = Archive::header(other).wrappedKey;
        // Both wrapped keys have 84 characters and are well-formed; only the archive ID they were
        // wrapped for differs.
        otherWrapped.replace(Archive::header(good).wrappedKey.toUtf8(), foreign.toUtf8());
    }

    struct Row {
        const char* name;
        QByteArray file;
        Case expected;
    };
    // Fewer than 8 bytes or another magic means the file is no archive; once the magic is right, a
    // missing or short header counts as damage. The 1 MiB row supplies all the bytes its length
    // promises, so it is not simply a cut file. Formats below 1 are reported like format 2.
    const std::vector<Row> rows {
        { "empty file", {}, Case::notAnArchive },
        { "seven bytes", "KESTARC", Case::notAnArchive },
        { "other magic", "KESTARC2" + bytes.mid(8), Case::notAnArchive },
        { "only magic", "KESTARC1", Case::damaged },
        { "cut in length", "KESTARC1" + be32(5).left(3), Case::damaged },
        { "header length 1 MiB", "KESTARC1" + be32(1'048'576) + QByteArray(1'048'576, ' '), Case::damaged },
        { "cut in header", bytes.left(12 + header.size() - 1), Case::damaged },
        { "format 2", withHeader(QByteArray(header).replace("\"format\":1", "\"format\":2")), Case::newerFormat },
        { "format 0", withHeader(QByteArray(header).replace("\"format\":1", "\"format\":0")), Case::newerFormat },
        { "format -1", withHeader(QByteArray(header).replace("\"format\":1", "\"format\":-1")), Case::newerFormat },
        { "wrapped key not Base64", withHeader(QByteArray(header).replace("=\"}", "*\"}")), Case::damaged },
        { "foreign wrapped key", withHeader(otherWrapped), Case::wrongKey },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(path(QStringLiteral("bad")), row.file);
        EXPECT_EQ(readFailure(path(QStringLiteral("bad")), keys), row.expected);
        // Archive::header() gets no keys and does not unwrap anything, so the rows whose fault
        // lies in the wrapped key are left out here.
        if (row.expected != Case::wrongKey && std::string_view(row.name) != "wrapped key not Base64") {
            const auto error = test::expectThrow<ArchiveError>([&] { (void)Archive::header(path(QStringLiteral("bad"))); });
            EXPECT_EQ(error.errorCase(), row.expected);
        }
    }
}

TEST_F(ArchiveFileTest, ErrorMessages)
{
    const std::pair<Case, const char*> rows[] {
        { Case::notAnArchive, "Diese Datei ist kein Kestrovalen-Archiv." },
        { Case::damaged, "Das Archiv ist beschädigt oder wurde verändert." },
        { Case::incomplete, "Das Archiv ist unvollständig. Vielleicht wurde es nicht ganz kopiert." },
        { Case::newerFormat, "Dieses Archiv stammt aus einer neueren Kestrovalen-Version." },
        { Case::wrongKey, "Dieser Notfallschlüssel passt nicht zu diesem Archiv." },
    };
    // The wording is compared in full because these sentences are meant for the user; changing one
    // means changing this table too.
    for (const auto& [errorCase, text] : rows)
        EXPECT_STREQ(ArchiveError(errorCase).what(), text);
    // Two errors built separately are equal when their cases are.
    EXPECT_EQ(ArchiveError(Case::damaged), ArchiveError(Case::damaged));
    EXPECT_FALSE(ArchiveError(Case::damaged) == ArchiveError(Case::incomplete));
}

TEST_F(ArchiveFileTest, ForgedRecordsAreRefused)
{
    // Gives three records: the sample table, the empty table and the end record, so offsets[2] is
    // where the end record starts.
    const QString file = writeLearned(QStringLiteral("f.kestrovalen"), { sampleTable, {} });
    const Opened opened = Opened::from(file, keys);
    const auto learned = opened.records[0];
    const QByteArray learnedPayload = learned.payload;
    // The keys stand in the opposite order to the writer's; the reader parses them all the same.
    auto end = [](qint64 records, qint64 documents) {
        return Opened::Record { 4, QStringLiteral(R"({"records":%1,"documents":%2})").arg(records).arg(documents).toUtf8() };
    };
    const QByteArray whole = readFile(file);

    struct Row {
        const char* name;
        QByteArray file;
        Case expected;
    };
    // Rows built with forge() carry valid seals and fail on count, kind or order. The last three
    // move the original sealed bytes instead, so a record turns up at a position it was not sealed
    // for and does not decrypt. That is why a removed record reads as damaged, not incomplete: the
    // end record, sealed for position 2, now sits at 1.
    const std::vector<Row> rows {
        { "end record missing", opened.forge({ learned }), Case::incomplete },
        { "no records", opened.prefix, Case::incomplete },
        { "record length 32 MiB + 1", opened.prefix + be32(33'554'433) + QByteArray(64, 'x'), Case::incomplete },
        { "end counts too few records", opened.forge({ learned, end(0, 0) }), Case::incomplete },
        { "end counts documents never read", opened.forge({ learned, end(1, 1) }), Case::incomplete },
        { "kind 0", opened.forge({ { 0, learnedPayload }, end(1, 0) }), Case::damaged },
        { "kind 5", opened.forge({ { 5, learnedPayload }, end(1, 0) }), Case::damaged },
        { "chunk without its document", opened.forge({ { 2, "bytes" }, end(1, 0) }), Case::damaged },
        { "records swapped", opened.prefix + whole.mid(opened.offsets[1], opened.offsets[2] - opened.offsets[1]) + whole.mid(opened.offsets[0], opened.offsets[1] - opened.offsets[0]) + whole.mid(opened.offsets[2]), Case::damaged },
        { "record repeated", whole.left(opened.offsets[1]) + whole.mid(opened.offsets[0], opened.offsets[1] - opened.offsets[0]) + whole.mid(opened.offsets[1]), Case::damaged },
        { "record removed", whole.left(opened.offsets[1]) + whole.mid(opened.offsets[2]), Case::damaged },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(path(QStringLiteral("bad")), row.file);
        EXPECT_EQ(readFailure(path(QStringLiteral("bad")), keys), row.expected);
    }

    // An empty plaintext is refused; the reader must not read a kind byte that is not there.
    QByteArray emptyRecord = opened.prefix;
    // The seal itself is valid for position 0, so decryption succeeds and the refusal has to come
    // from a check of the plaintext's length.
    const QByteArray sealed = Envelope::seal({}, opened.key, Archive::context(opened.header, opened.hash, 0));
    emptyRecord += be32(quint32(sealed.size())) + sealed;
    writeFile(path(QStringLiteral("bad")), emptyRecord);
    EXPECT_EQ(readFailure(path(QStringLiteral("bad")), keys), Case::damaged);
}

TEST_F(ArchiveFileTest, BytesAfterTheEndRecordAreIgnored)
{
    const QString file = writeLearned(QStringLiteral("x.kestrovalen"), { sampleTable });
    // The reader stops at the end record and does not look at what follows, so appended bytes
    // cause no error.
    writeFile(file, readFile(file) + "trailing garbage");
    EXPECT_EQ(readAll(file, keys).size(), 1u);
}

TEST_F(ArchiveFileTest, FailureIsSticky)
{
    const QString file = writeLearned(QStringLiteral("s.kestrovalen"), { sampleTable, sampleTable });
    const Opened opened = Opened::from(file, keys);
    QByteArray bytes = readFile(file);
    // Skips the 4 length bytes and changes one bit at index 16 of the sealed record. The framing
    // stays intact, and the second record can still be found.
    bytes[opened.offsets[0] + 20] = char(bytes[opened.offsets[0] + 20] ^ 1);
    writeFile(file, bytes);
    ArchiveReader reader(file, keys);
    EXPECT_EQ(test::expectThrow<ArchiveError>([&] { (void)reader.next(); }).errorCase(), Case::damaged);
    // The next record would open on its own; a broken reader must not go on.
    EXPECT_EQ(test::expectThrow<ArchiveError>([&] { (void)reader.next(); }).errorCase(), Case::damaged);
}

TEST_F(ArchiveFileTest, AbandonedWriterLeavesNothing)
{
    const QString destination = path(QStringLiteral("keep.kestrovalen"));
    writeFile(destination, "the previous archive");
    QString temp;
    {
        // The inner scope destroys the writer without finish(), which is the case under test: its
        // temporary file must go, and the file at the destination must stay as it was.
        ArchiveWriter writer(destination, keys, 1);
        temp = writer.temporaryPath();
        EXPECT_TRUE(QFileInfo(temp).fileName().startsWith(QStringLiteral(".keep.kestrovalen.")));
        EXPECT_TRUE(temp.endsWith(upperUuid(writer.header().archiveID) + QStringLiteral(".part")));
        EXPECT_TRUE(QFile::exists(temp));
        writer.addLearned(sampleTable);
    }
    EXPECT_FALSE(QFile::exists(temp));
    EXPECT_EQ(readFile(destination), "the previous archive");

    // Two writers may have the same destination open at once, since the archive ID in the
    // temporary name keeps their files apart.
    ArchiveWriter first(destination, keys, 0);
    ArchiveWriter second(destination, keys, 0);
    EXPECT_NE(first.temporaryPath(), second.temporaryPath());
}

TEST_F(ArchiveFileTest, UnwritableDestinationIsAPermissionError)
{
    const QString destination = path(QStringLiteral("missing/a.kestrovalen"));
    // The parent directory does not exist. The writer reports this as EACCES, and names the
    // destination rather than its temporary file.
    const auto error = test::expectThrow<FileError>([&] { ArchiveWriter writer(destination, keys, 0); });
    EXPECT_EQ(error.systemError(), EACCES);
    EXPECT_EQ(error.path(), destination);
}

TEST_F(ArchiveFileTest, DocumentsRoundTripInChunks)
{
    constexpr qsizetype mib4 = Archive::chunkSize;
    struct Row {
        qsizetype size;
        std::vector<qsizetype> chunks;
    };
    // Sizes on both sides of the chunk limit. An empty file has no chunk at all, rather than one
    // empty chunk, and 2 * mib4 + 7 bytes split into two full chunks and a last one of 7.
    const std::vector<Row> rows {
        { 0, {} },
        { 1, { 1 } },
        { mib4, { mib4 } },
        { mib4 + 1, { mib4, 1 } },
        { 2 * mib4 + 7, { mib4, mib4, 7 } },
    };
    std::vector<Document> documents;
    std::vector<QByteArray> files;
    const QString file = path(QStringLiteral("d.kestrovalen"));
    {
        ArchiveWriter writer(file, keys, qint64(rows.size()));
        for (const Row& row : rows) {
            files.push_back(patterned(row.size));
            // Every second document comes with its hash, as the vault stores them.
            const bool hashed = documents.size() % 2 == 1;
            // The file is already in the list and the document is not yet, so the size still
            // equals this document's index: 1 and 3 get a hash, while 0, 2 and 4 leave it to the
            // writer.
            documents.push_back(sampleDocument(QString::number(row.size), hashed ? std::optional(Sha256::hex(files.back())) : std::nullopt));
            writer.add(documents.back(), files.back());
            EXPECT_EQ(documents.back().contentHash.has_value(), hashed) << "the caller's document is unchanged";
            // Puts the table between the second and third document, to show that the two kinds of
            // item may alternate. The expected kinds below insert it at i == 1 to match.
            if (documents.size() == 2)
                writer.addLearned(sampleTable);
        }
        writer.finish();
    }

    const Opened opened = Opened::from(file, keys);
    std::vector<quint8> expectedKinds;
    std::vector<qsizetype> chunkSizes, expectedChunkSizes;
    for (size_t i = 0; i < rows.size(); ++i) {
        expectedKinds.push_back(1);
        for (const qsizetype size : rows[i].chunks) {
            expectedKinds.push_back(2);
            expectedChunkSizes.push_back(size);
        }
        if (i == 1)
            expectedKinds.push_back(3);
    }
    expectedKinds.push_back(4);
    std::vector<quint8> kinds;
    for (const auto& record : opened.records) {
        kinds.push_back(record.kind);
        if (record.kind == 2)
            chunkSizes.push_back(record.payload.size());
    }
    EXPECT_EQ(kinds, expectedKinds);
    EXPECT_EQ(chunkSizes, expectedChunkSizes);
    // Document 0 was added without a hash, so this prefix shows that the writer filled one in. The
    // keys are again in alphabetical order.
    EXPECT_TRUE(opened.records[0].payload.startsWith(R"({"chunks":0,"document":{"contentHash":")"));
    // Five documents, seven chunks and one table make 13 records before the end record, which is
    // left out of its own count.
    EXPECT_EQ(opened.records.back().payload,
        QStringLiteral(R"({"documents":5,"records":%1})").arg(opened.records.size() - 1).toUtf8());

    const auto items = readAll(file, keys);
    // Chunks are joined into their document's file and are not items of their own, so five
    // documents and one table give six items.
    ASSERT_EQ(items.size(), rows.size() + 1);
    size_t document = 0;
    for (const auto& item : items) {
        if (std::holds_alternative<ArchiveReader::LearnedItem>(item)) {
            EXPECT_EQ(document, 2u);
            EXPECT_EQ(std::get<ArchiveReader::LearnedItem>(item).table, sampleTable);
            continue;
        }
        const auto& read = std::get<ArchiveReader::DocumentItem>(item);
        Document expected = documents[document];
        // The archived copy has a hash even where the caller's document had none.
        expected.contentHash = Sha256::hex(files[document]);
        EXPECT_EQ(read.document, expected);
        EXPECT_EQ(read.file, files[document]);
        ++document;
    }
    EXPECT_EQ(document, rows.size());
}

// The reader takes the next records while a document's hash is still being
// computed: empty documents in a row, and a learned table right after one,
// still come back whole and in their order.
TEST_F(ArchiveFileTest, EmptyDocumentsInARowReadInOrder)
{
    const std::vector<QByteArray> files { "a", "", "", patterned(Archive::chunkSize + 1), "" };
    const QString file = path(QStringLiteral("e.kestrovalen"));
    std::vector<Document> documents;
    {
        ArchiveWriter writer(file, keys, qint64(files.size()));
        for (const QByteArray& content : files) {
            // The title is the document's index, because the list has not grown yet when it is
            // read; the loop below turns it back into an index.
            documents.push_back(sampleDocument(QString::number(documents.size()), Sha256::hex(content)));
            writer.add(documents.back(), content);
            // Both tables directly follow an empty document, at index 1 and at index 4, the last
            // one.
            if (documents.size() == 2 || documents.size() == files.size())
                writer.addLearned(sampleTable);
        }
        writer.finish();
    }
    const auto items = readAll(file, keys);
    std::vector<QString> order;
    for (const auto& item : items) {
        if (std::holds_alternative<ArchiveReader::LearnedItem>(item)) {
            EXPECT_EQ(std::get<ArchiveReader::LearnedItem>(item).table, sampleTable);
            order.push_back(QStringLiteral("gelernt"));
            continue;
        }
        const auto& read = std::get<ArchiveReader::DocumentItem>(item);
        const size_t index = size_t(read.document.title.toInt());
        ASSERT_LT(index, files.size());
        EXPECT_EQ(read.document, documents[index]);
        EXPECT_EQ(read.file, files[index]);
        order.push_back(read.document.title);
    }
    // Comparing the order separately catches items that come back intact but in the wrong place.
    EXPECT_EQ(order, (std::vector<QString> { QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("gelernt"), QStringLiteral("2"),
                         QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("gelernt") }));
}

TEST_F(ArchiveFileTest, ForgedDocumentsAreRefused)
{
    const QString file = path(QStringLiteral("fd.kestrovalen"));
    const QByteArray content = patterned(100);
    {
        ArchiveWriter writer(file, keys, 1);
        writer.add(sampleDocument(QStringLiteral("a")), content);
        writer.finish();
    }
    const Opened opened = Opened::from(file, keys);
    const auto document = opened.records[0];
    const auto chunk = opened.records[1];
    // The 100 bytes of content fit in one chunk, so the original record says 1. Including the
    // opening brace in the search limits the edit to the start of the JSON.
    auto withChunks = [&](qint64 chunks) {
        QByteArray json = document.payload;
        json.replace("{\"chunks\":1,", QStringLiteral("{\"chunks\":%1,").arg(chunks).toUtf8());
        return Opened::Record { 1, json };
    };
    const Opened::Record learned { 3, "{}" };
    auto end = [](qint64 records, qint64 documents) {
        return Opened::Record { 4, QStringLiteral(R"({"records":%1,"documents":%2})").arg(records).arg(documents).toUtf8() };
    };
    QByteArray otherHash = document.payload;
    // The searched text is 15 characters long with the opening quote of the value, so the index
    // lands on the first hex digit. The writer has added this hash, as the sample had none.
    const qsizetype at = otherHash.indexOf("\"contentHash\":\"") + 15;
    otherHash[at] = otherHash[at] == 'a' ? 'b' : 'a';

    struct Row {
        const char* name;
        std::vector<Opened::Record> records;
        Case expected;
    };
    // The end counts fit the records listed except in the row that claims a document too many, so
    // the other refusals must come from the hash, the chunk order or the missing end. The row
    // announcing 10^12 chunks has to end as a cut file, so the reader cannot depend on the
    // announced count being real.
    const std::vector<Row> rows {
        { "content hash differs", { { 1, otherHash }, chunk, end(2, 1) }, Case::damaged },
        { "chunk list interrupted", { withChunks(2), chunk, learned, chunk, end(4, 1) }, Case::damaged },
        { "chunk missing before the end", { withChunks(2), chunk, end(2, 1) }, Case::damaged },
        { "negative chunk count", { withChunks(-1), end(1, 1) }, Case::damaged },
        { "extra chunk", { document, chunk, chunk, end(3, 1) }, Case::damaged },
        { "end counts a document too many", { document, chunk, end(2, 2) }, Case::incomplete },
        { "end record cut off", { document, chunk }, Case::incomplete },
        { "many chunks announced, file ends", { withChunks(1'000'000'000'000), chunk }, Case::incomplete },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(path(QStringLiteral("bad")), opened.forge(row.records));
        EXPECT_EQ(readFailure(path(QStringLiteral("bad")), keys), row.expected);
    }

    // A sink that checks the content hash itself gets the file; the reader
    // leaves the check to it.
    {
        // Uses the row with the differing content hash, which must therefore stay first in the
        // table.
        writeFile(path(QStringLiteral("bad")), opened.forge(rows.front().records));
        ArchiveReader reader(path(QStringLiteral("bad")), keys);
        QByteArray received;
        // Returning true from the first callback hands the hash check to the sink, so the forged
        // hash no longer stops the reader and the content arrives unchanged.
        reader.setFileSink({ [](const Document&) { return true; }, [&](QByteArrayView piece) { received.append(piece); } });
        EXPECT_TRUE(reader.next());
        EXPECT_FALSE(reader.next());
        EXPECT_EQ(received, content);
    }

    // Undecodable payloads fail with the decoder's own error.
    for (const quint8 kind : { 1, 3, 4 }) {
        // The unfinished JSON is sealed correctly for position 0, so it gets past decryption and
        // fails in parsing. Kind 2 is left out because its payload is raw file bytes with nothing
        // to decode.
        writeFile(path(QStringLiteral("bad")), opened.forge({ { kind, "[1,2" } }));
        test::expectThrow<DecodingError>([&] { (void)readAll(path(QStringLiteral("bad")), keys); });
    }
}

// Every prefix of an archive and every single changed byte is refused with
// the error of the place it sits in; none reads as whole.
TEST_F(ArchiveFileTest, EveryCutAndEveryFlippedByteIsRefused)
{
    const QString file = path(QStringLiteral("c.kestrovalen"));
    {
        ArchiveWriter writer(file, keys, 2);
        // The contents are kept small because the loops below rewrite and reread the archive once
        // for each of its bytes, so the cost grows with the square of its size.
        writer.add(sampleDocument(QStringLiteral("a")), patterned(300));
        writer.addLearned(sampleTable);
        writer.add(sampleDocument(QStringLiteral("b")), {});
        writer.finish();
    }
    const QByteArray whole = readFile(file);
    const qsizetype headerEnd = Opened::from(file, keys).prefix.size();
    const QString bad = path(QStringLiteral("bad"));

    for (qsizetype cut = 0; cut < whole.size(); ++cut) {
        writeFile(bad, whole.left(cut));
        // Below 8 bytes the magic is cut. From 8 up to the end of the header the header is cut. At
        // headerEnd itself the header is whole but the end record is missing, so the archive
        // counts as incomplete.
        const Case expected = cut < 8 ? Case::notAnArchive : cut < headerEnd ? Case::damaged : Case::incomplete;
        ASSERT_EQ(readFailure(bad, keys), expected) << "cut at " << cut;
    }

    for (qsizetype at = 0; at < whole.size(); ++at) {
        QByteArray bytes = whole;
        // The flipped bit moves with the offset, so all eight positions get their turn: offset 10
        // flips bit 2.
        bytes[at] = char(bytes[at] ^ (1 << (at % 8)));
        writeFile(bad, bytes);
        if (at < headerEnd) {
            // Header faults show as archive or decoding errors, depending on the byte.
            try {
                (void)readAll(bad, keys);
                // Reached only when readAll returns without throwing.
                ADD_FAILURE() << "flipped header byte " << at << " read as whole";
            } catch (const ArchiveError&) {
            } catch (const DecodingError&) {
            }
        } else {
            // A flip in a length field can make the record seem to run past the end of the file,
            // which reads as incomplete; a flip in sealed bytes fails decryption and reads as
            // damaged.
            const Case error = readFailure(bad, keys);
            ASSERT_TRUE(error == Case::damaged || error == Case::incomplete) << "flipped byte " << at;
        }
    }
}

TEST_F(ArchiveFileTest, CutsInsideLargeDocumentsAreIncomplete)
{
    const QString file = path(QStringLiteral("l.kestrovalen"));
    {
        ArchiveWriter writer(file, keys, 1);
        writer.add(sampleDocument(QStringLiteral("big")), patterned(Archive::chunkSize + 5));
        writer.finish();
    }
    const QByteArray whole = readFile(file);
    const Opened opened = Opened::from(file, keys);
    // Content of chunkSize + 5 bytes makes two chunks, so the records are the document, chunk,
    // chunk and end, at offsets 0 to 3.
    const qsizetype firstChunk = opened.offsets[1], secondChunk = opened.offsets[2], endRecord = opened.offsets[3];
    // The cuts fall inside a length field, in the middle of a chunk, exactly between two records
    // and just before the last byte. At endRecord all the content is there, and only the missing
    // end record gives the cut away.
    for (const qsizetype cut : { firstChunk + 2, firstChunk + 4 + Archive::chunkSize / 2, secondChunk, secondChunk + 3, endRecord, whole.size() - 1 }) {
        writeFile(path(QStringLiteral("bad")), whole.left(cut));
        EXPECT_EQ(readFailure(path(QStringLiteral("bad")), keys), Case::incomplete) << cut;
    }
}

// A large record is opened in slices; a byte changed in any of them, or in
// its tag, still fails the whole record.
TEST_F(ArchiveFileTest, AFlippedByteAnywhereInALargeChunkIsDamaged)
{
    const QString file = path(QStringLiteral("f.kestrovalen"));
    {
        ArchiveWriter writer(file, keys, 1);
        writer.add(sampleDocument(QStringLiteral("big")), patterned(Archive::chunkSize));
        writer.finish();
    }
    const QByteArray whole = readFile(file);
    const Opened opened = Opened::from(file, keys);
    // First encrypted byte of the chunk, after the 4 length bytes and the envelope's head.
    const qsizetype body = opened.offsets[1] + 4 + Envelope::headSize;
    // The tag fills the last bytes of the chunk's record, directly before the end record starts.
    const qsizetype tag = opened.offsets[2] - Envelope::tagSize;
    // 256 << 10 is 262,144, so the second and third offsets are the neighbouring bytes on either
    // side of the 256 KiB mark. The last two are the final encrypted byte and one inside the tag.
    for (const qsizetype at : { body, body + (256 << 10) - 1, body + (256 << 10), body + Archive::chunkSize / 2, tag - 1, tag + 3 }) {
        QByteArray bytes = whole;
        bytes[at] = char(bytes[at] ^ 0x20);
        writeFile(path(QStringLiteral("bad")), bytes);
        EXPECT_EQ(readFailure(path(QStringLiteral("bad")), keys), Case::damaged) << at;
    }
}

TEST_F(ArchiveFileTest, RecordTooLargeForReadersFailsTheWriter)
{
    const QString destination = path(QStringLiteral("huge.kestrovalen"));
    ArchiveWriter writer(destination, keys, 1);
    Document document = sampleDocument(QStringLiteral("huge"));
    // The text alone is as long as a record may be, so the kind byte and the rest of the JSON push
    // it over the limit.
    document.text = QString(int(Archive::maxRecordLength), QLatin1Char('x'));
    EXPECT_EQ(test::expectThrow<FileError>([&] { writer.add(document, "file"); }).systemError(), EFBIG);
    // The writer keeps its failure: finish() repeats the same error instead of completing an
    // archive that lacks the document.
    EXPECT_EQ(test::expectThrow<FileError>([&] { writer.finish(); }).systemError(), EFBIG);
    EXPECT_FALSE(QFile::exists(destination));
}

// A document streamed in pieces of any size makes the same records as one
// added whole, and a reader with a sink gets the file back in pieces.
TEST_F(ArchiveFileTest, StreamedDocumentsMatchWholeOnesAndReadBackInPieces)
{
    const QByteArray bytes = patterned(2 * Archive::chunkSize + 5);
    const Document document = sampleDocument(QStringLiteral("gestreamt"), Sha256::hex(bytes));
    const QString whole = path(QStringLiteral("whole.kestrovalen"));
    const QString streamed = path(QStringLiteral("streamed.kestrovalen"));
    {
        ArchiveWriter writer(whole, keys, 1);
        writer.add(document, bytes);
        writer.finish();
    }
    {
        ArchiveWriter writer(streamed, keys, 1);
        writer.beginDocument(document, bytes.size());
        // The piece sizes run 1, 10, 73, 514 and so on, unrelated to the chunk size. The offset
        // moves on before the size grows, so it advances by the piece just added, and std::min
        // trims the last piece to what is left.
        for (qsizetype at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 7 + 3)
            writer.addPiece(QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)));
        writer.endDocument();
        writer.finish();
    }
    const Opened a = Opened::from(whole, keys);
    const Opened b = Opened::from(streamed, keys);
    ASSERT_EQ(a.records.size(), b.records.size());
    // The payloads are compared after decryption, because the two archives have their own IDs and
    // keys and their sealed bytes differ.
    for (size_t i = 0; i < a.records.size(); ++i) {
        EXPECT_EQ(a.records[i].kind, b.records[i].kind);
        EXPECT_EQ(a.records[i].payload, b.records[i].payload);
    }

    ArchiveReader reader(streamed, keys);
    QByteArray received;
    std::optional<Document> begun;
    reader.setFileSink({
        [&](const Document& d) {
            begun = d;
            // With false the hash check stays with the reader, which still passes the pieces on.
            return false;
        },
        [&](QByteArrayView piece) { received.append(piece); },
    });
    auto item = reader.next();
    ASSERT_TRUE(item);
    const auto& read = std::get<ArchiveReader::DocumentItem>(*item);
    // The file went to the sink, so the item carries only the document.
    EXPECT_TRUE(read.file.isEmpty());
    EXPECT_EQ(read.document, document);
    EXPECT_EQ(begun, document);
    EXPECT_EQ(received, bytes);
    EXPECT_FALSE(reader.next());

    // Pieces that do not add up to the declared size fail the writer.
    ArchiveWriter shortWriter(path(QStringLiteral("short.kestrovalen")), keys, 1);
    shortWriter.beginDocument(document, 10);
    shortWriter.addPiece("12345");
    // Too few bytes can only be noticed when the document is ended, here with 5 of 10. The failure
    // then sticks, and finish() throws as well.
    EXPECT_THROW(shortWriter.endDocument(), std::logic_error);
    EXPECT_THROW(shortWriter.finish(), std::logic_error);
    ArchiveWriter longWriter(path(QStringLiteral("long.kestrovalen")), keys, 1);
    longWriter.beginDocument(document, 3);
    // Too many bytes are refused as soon as the piece arrives, 5 where 3 were declared, without
    // waiting for endDocument().
    EXPECT_THROW(longWriter.addPiece("12345"), std::logic_error);
}
