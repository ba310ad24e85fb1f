// Files that would make the reader crash, hang or fill the memory, read
// through the reader process as an import reads them: each is refused with
// its own message, or read within its limits. The budget's clock and cancel
// are also tried on the recogniser itself, where a test can move the clock.
#include "kit/extraction/PDFBuilder.h"
#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/TextRecognizer.h"
#include "kit/reader/Reader.h"

#include "support/HostileFiles.h"
#include "support/RecognitionFixtures.h"
#include "support/TestUtil.h"

#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <semaphore>

using namespace kestrovalen;
using namespace kestrovalen::test;
using namespace std::chrono_literals;

namespace {

const QStringList kStatement {QStringLiteral("Kontoauszug Nr. 3"), QStringLiteral("Sparkasse Elbtal"),
    QStringLiteral("Alter Saldo 1.204,17"), QStringLiteral("Neuer Saldo 1.318,02"), QStringLiteral("Seite 1 von 1")};

RecognizerError::Case failureOf(const QByteArray& pdf, const ReadingBudget& budget = ReadingBudget())
{
    return expectThrow<RecognizerError>([&] { (void)TextRecognizer::read(pdf, 0, budget); }).errorCase();
}

// The file as an import reads it, in a reader process.
TextRecognizer::Reading readByReader(const QByteArray& pdf, qsizetype maxPages = 0)
{
    return Reader::read(pdf, false, maxPages, 0, QStringLiteral("Datei.pdf"), readerTimeStandsStill()).reading;
}

RecognizerError refusalOf(const QByteArray& pdf)
{
    return expectThrow<RecognizerError>([&] { (void)readByReader(pdf); });
}

// A clock that moves one second each time it is read, from any thread: a
// reading's time is then the number of times it looked.
struct TickingClock {
    std::shared_ptr<std::atomic<qint64>> ticks = std::make_shared<std::atomic<qint64>>(0);
    ReadingBudget::Clock clock() const
    {
        return [ticks = ticks] { return std::chrono::steady_clock::time_point(std::chrono::seconds(ticks->fetch_add(1))); };
    }
};

} // namespace

TEST(ReadingLimits, PasswordLockedPdfsAreRefusedForEveryCipherAndOwnerOnlyOnesOpen)
{
    const QByteArray plain = textPdf({kStatement});
    const struct {
        const char* cipher;
        QStringList arguments;
    } locked[] = {
        {"RC4 40", {"geheim", "besitzer", "40"}},
        {"RC4 128", {"geheim", "besitzer", "128", "--use-aes=n"}},
        {"AES 128", {"geheim", "besitzer", "128", "--use-aes=y"}},
        {"AES 256", {"geheim", "besitzer", "256"}},
    };
    for (const auto& row : locked) {
        const QByteArray pdf = qpdfEncrypted(plain, row.arguments);
        ASSERT_FALSE(pdf.isEmpty()) << row.cipher;
        const RecognizerError error = refusalOf(pdf);
        EXPECT_EQ(error.errorCase(), RecognizerError::Case::locked) << row.cipher;
        EXPECT_EQ(error.message(),
            QStringLiteral("Diese PDF-Datei ist mit einem Passwort geschützt. Speichere sie ohne Passwort und "
                           "importiere sie erneut."));
        EXPECT_FALSE(PDFBuilder::compactScan(pdf, 200)) << row.cipher;
    }
    // Only an owner password: anyone may open it, and its text is read.
    const QByteArray ownerOnly = qpdfEncrypted(plain, {"", "besitzer", "256"});
    ASSERT_FALSE(ownerOnly.isEmpty());
    EXPECT_EQ(texts(readByReader(ownerOnly).lines), kStatement);
}

TEST(ReadingLimits, DecompressionBombsAndRunawayPagesAreRefused)
{
    const QByteArray spaces = deflated(QByteArray(1 << 20, ' '), 96);
    const QByteArray paths = deflated("0 0 m 1 1 l S\n", (12 << 20) / 14);
    const struct {
        const char* what;
        QByteArray pdf;
    } cases[] = {
        // White space the reader would skip without ever asking to stop.
        {"content stream", contentPdf(spaces, " /Filter /FlateDecode")},
        {"form run by the page", contentPdf("/Fm1 Do", {}, 1, spaces, " /Filter /FlateDecode")},
        // Small when decoded, but far more operators than any real page runs.
        {"operators", contentPdf(paths, " /Filter /FlateDecode")},
    };
    for (const auto& row : cases) {
        const RecognizerError error = refusalOf(row.pdf);
        EXPECT_EQ(error.errorCase(), RecognizerError::Case::tooComplex) << row.what;
        EXPECT_EQ(error.message(), QStringLiteral("Diese PDF-Datei ist zu aufwendig aufgebaut, um sie zu lesen."));
    }
    // A compressed page of ordinary size is read as ever.
    const QByteArray page = "BT /F1 12 Tf 72 700 Td (Kontoauszug Nr. 3) Tj 0 -20 Td (Alter Saldo) Tj 0 -20 Td "
                            "(Neuer Saldo) Tj 0 -20 Td (Zinsen) Tj 0 -20 Td (Seite 1) Tj ET";
    EXPECT_EQ(texts(readByReader(contentPdf(deflated(page, 1), " /Filter /FlateDecode")).lines),
        (QStringList {"Kontoauszug Nr. 3", "Alter Saldo", "Neuer Saldo", "Zinsen", "Seite 1"}));
}

TEST(ReadingLimits, OnlyTheFirstPagesAreReadWhenAsked)
{
    QList<QStringList> pages;
    for (int page = 0; page < 4; ++page)
        pages << QStringList {QStringLiteral("Seite %1").arg(page + 1), "b", "c", "d", "e"};
    const TextRecognizer::Reading reading = readByReader(textPdf(pages), 2);
    EXPECT_EQ(reading.pageCount, 4);
    EXPECT_EQ(reading.pagesRead, 2);
    EXPECT_EQ(texts(reading.lines), (QStringList {"Seite 1", "b", "c", "d", "e", "Seite 2", "b", "c", "d", "e"}));
    const TextRecognizer::Reading all = readByReader(textPdf(pages));
    EXPECT_EQ(all.pagesRead, 4);
    EXPECT_EQ(all.lines.size(), 20);
}

// Files any viewer opens are read in full, whatever text they hold for their
// bytes, with the words pdftotext reads: a spreadsheet printed to fit on one
// page, a pad of forms that all draw one form, a compressed book, and a
// spreadsheet of twenty such pages, whose text takes more than an answer
// brings and is read on from where the first answer stopped.
TEST(ReadingLimits, FilesAViewerOpensAreReadInFullHoweverMuchTextTheyHold)
{
    const struct {
        const char* name;
        QByteArray pdf;
        qsizetype pages;
        qint64 leastText; // as the application holds it
    } rows[] = {
        {"a spreadsheet printed to fit", documentFixture(QStringLiteral("spreadsheet.pdf")), 1, qint64(900) << 10},
        {"a pad of forms", documentFixture(QStringLiteral("formpad.pdf")), 250, qint64(4) << 20},
        {"a book", documentFixture(QStringLiteral("book.pdf")), 120, qint64(1) << 20},
        {"twenty pages of spreadsheet", spreadsheetPdf(20), 20, qint64(17) << 20},
    };
    for (const auto& row : rows) {
        ASSERT_FALSE(row.pdf.isEmpty()) << row.name;
        const TextRecognizer::Reading reading = readByReader(row.pdf, 500);
        EXPECT_EQ(reading.pagesRead, row.pages) << row.name;
        EXPECT_EQ(reading.pageCount, row.pages) << row.name;
        EXPECT_FALSE(reading.textCut) << row.name;
        EXPECT_GT(heldBytes(reading.lines), row.leastText) << row.name;
        const QStringList words = pdftotextWords(row.pdf);
        EXPECT_GT(words.size(), 7000) << row.name;
        EXPECT_TRUE(sortedWords(joinedText(reading.lines)) == words) << row.name;
    }
}

// What a reader brings of a file's text: whole pages while they fit, and
// where not even the first does, that page's first lines.
TEST(ReadingLimits, TextPastWhatAReadingMayBringIsCutAfterTheLastWholePage)
{
    QList<QStringList> pages;
    for (int page = 0; page < 4; ++page)
        pages << QStringList {QStringLiteral("Seite %1").arg(page + 1), "b", "c", "d", "e"};
    const QByteArray pdf = textPdf(pages);
    const qint64 page = heldBytes(TextRecognizer::read(pdf, 0, 1, ReadingBudget(), {}).lines);
    const struct {
        qint64 textBytes;
        qsizetype pagesRead;
        QStringList lines;
    } rows[] = {
        {4 * page, 4, {}},
        {3 * page - 1, 2, {}},
        {page - 1, 0, {QStringLiteral("Seite 1"), "b", "c", "d"}},
        {0, 0, {}},
    };
    for (const auto& row : rows) {
        const TextRecognizer::Reading reading = TextRecognizer::read(pdf, 0, 0, ReadingBudget(), {}, row.textBytes);
        EXPECT_EQ(reading.pagesRead, row.pagesRead) << row.textBytes;
        EXPECT_EQ(reading.textCut, row.pagesRead < 4) << row.textBytes;
        EXPECT_LE(heldBytes(reading.lines), row.textBytes);
        if (row.pagesRead > 0)
            EXPECT_EQ(reading.lines.size(), 5 * row.pagesRead) << row.textBytes;
        else
            EXPECT_EQ(texts(reading.lines), row.lines) << row.textBytes;
    }
}

TEST(ReadingLimits, AReadingEndsWhenItsTimeIsUpOrItIsCancelled)
{
    const QByteArray scan = imagePdf({textImage(kStatement, 150), textImage(kStatement, 150)}, 150);

    // The whole reading has ten seconds; every look at the clock costs one.
    TickingClock ticking;
    EXPECT_EQ(failureOf(scan, ReadingBudget(10s, std::nullopt, ticking.clock())), RecognizerError::Case::tooSlow);
    // A page that takes longer than its share ends the reading, even with time left for the file.
    EXPECT_EQ(failureOf(scan, ReadingBudget(10h, 10s, ticking.clock())), RecognizerError::Case::tooSlow);
    EXPECT_EQ(texts(TextRecognizer::read(scan, 0, ReadingBudget(10h, 10min, ticking.clock())).lines).size(),
        2 * kStatement.size());

    // The engine itself stops between words: the clock runs out after the budget is made.
    std::atomic<int> looks = 0;
    const ReadingBudget once(1s, std::nullopt, [&] {
        return std::chrono::steady_clock::time_point(std::chrono::hours(looks++ == 0 ? 0 : 1));
    });
    EXPECT_EQ(expectThrow<RecognizerError>([&] { (void)TextRecognizer::recognize(textImage(kStatement), 0, once); })
                  .errorCase(),
        RecognizerError::Case::tooSlow);
    // Made, asked once by the engine, which stopped there, and once by the check after it.
    EXPECT_EQ(looks.load(), 3);

    // Cancelled before it starts.
    const ReadingBudget cancelled;
    cancelled.cancel();
    EXPECT_EQ(failureOf(scan, cancelled), RecognizerError::Case::cancelled);

    // Cancelled from another thread once its first page is under way. The
    // last page waits for the cancel, so the reading cannot end before it
    // however fast the pages go.
    const QByteArray six = imagePdf(QList<QImage>(6, textImage(kStatement, 150)), 150);
    ReadingBudget stop;
    std::binary_semaphore running {0};
    std::binary_semaphore stopped {0};
    std::atomic<int> pages = 0;
    stop.onPage([&] {
        const int page = ++pages;
        if (page == 1)
            running.release();
        if (page == 6)
            stopped.acquire();
    });
    QFuture<RecognizerError::Case> reading = QtConcurrent::run([&] { return failureOf(six, stop); });
    running.acquire();
    stop.cancel();
    stopped.release();
    EXPECT_EQ(reading.result(), RecognizerError::Case::cancelled);
    EXPECT_GE(pages.load(), 1);

    // A reader process is ended on cancel, whenever it comes: this one
    // would never end by itself.
    ReaderLimits hanging;
    hanging.program = QStringLiteral(KESTROVALEN_TEST_READER_BIN);
    ReadingBudget stopReader;
    QFuture<RecognizerError::Case> byReader = QtConcurrent::run([&] {
        return expectThrow<RecognizerError>([&] { (void)Reader::read("READER-HANG", false, 0, 0, {}, hanging, stopReader); })
            .errorCase();
    });
    stopReader.cancel();
    EXPECT_EQ(byReader.result(), RecognizerError::Case::cancelled);

    // The reader cannot see a clock of the caller's: only the application
    // keeps the deadlines then, and on this one they never come.
    ReaderLimits still = readerTimeStandsStill();
    still.perFile = still.perPage = 1ms;
    EXPECT_EQ(texts(Reader::read(textPdf({kStatement}), false, 0, 0, {}, still).reading.lines), kStatement);
}

TEST(ReadingLimits, APageOverThePixelCapIsRecognisedAtTheLargestScaleWithinIt)
{
    // 100 by 100 inches: at the recognition scale it would be 466 million pixels.
    const PlacedPage poster {{QStringLiteral("Mietvertrag"), 720, 1800, Qt::AlignLeft, 400},
        {QStringLiteral("Wohnung"), 720, 3000, Qt::AlignLeft, 400}};
    const QList<TextLine> lines = readByReader(layoutPdf({poster}, QSizeF(7200, 7200))).lines;
    EXPECT_EQ(texts(lines), (QStringList {QStringLiteral("Mietvertrag"), QStringLiteral("Wohnung")}));
}

TEST(ReadingLimits, ALongDocumentIsReadInRangesEachPageOnceAndInOrder)
{
    const auto numbered = [](int page) { return QStringList {QStringLiteral("Seite %1").arg(page + 1)}; };
    QList<QStringList> textPages;
    for (int page = 0; page < 250; ++page)
        textPages << numbered(page) + kStatement.mid(0, 4);
    const QByteArray text = textPdf(textPages);
    // A scan read four pages to a reader.
    const QByteArray scan = scannedBook(9, 200, numbered);
    ReaderLimits fourPages = readerTimeStandsStill();
    fourPages.pagesPerReader = 4;

    const struct {
        const char* name;
        QByteArray pdf;
        qsizetype maxPages;
        qsizetype read;
        qsizetype pageCount;
        ReaderLimits limits;
    } rows[] = {
        {"250 pages of text", text, 0, 250, 250, readerTimeStandsStill()},
        {"the first 150 of them", text, 150, 150, 250, readerTimeStandsStill()},
        {"9 scanned pages", scan, 500, 9, 9, fourPages},
    };
    for (const auto& row : rows) {
        const TextRecognizer::Reading reading
            = Reader::read(row.pdf, false, row.maxPages, 0, QStringLiteral("Buch.pdf"), row.limits).reading;
        EXPECT_EQ(reading.pagesRead, row.read) << row.name;
        EXPECT_EQ(reading.pageCount, row.pageCount) << row.name;
        // Each page's number is read on it, the pages in order.
        QStringList numbers;
        for (const TextLine& line : reading.lines) {
            if (line.text.startsWith(QStringLiteral("Seite"))) {
                EXPECT_EQ(line.text, numbered(int(line.page)).first()) << row.name;
                numbers << line.text;
            }
        }
        ASSERT_EQ(numbers.size(), row.read) << row.name;
        EXPECT_EQ(numbers.last(), numbered(int(row.read - 1)).first()) << row.name;
    }
}
