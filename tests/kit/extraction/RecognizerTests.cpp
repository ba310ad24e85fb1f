/*
 * Tests how PDFs and page images become TextLine values, whose boxes are shares of the page
 * measured from its top left. Small steps such as choosing a reading, finding a page's tilt and
 * straightening a box are tested without an engine. Whole documents are tested too: a page with
 * five embedded lines is read from its text layer, a page with four is rendered and recognised.
 * The tests draw their pages themselves, so words and positions are compared with what was drawn.
 * Further tests cover refused input, pages that cannot be rendered and concurrent calls.
 */
#include "kit/extraction/ImageDecoding_p.h"
#include "kit/extraction/PayslipExtractor.h"
#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognitionEngines_p.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/TextRecognizer.h"

#include "support/HostileFiles.h"
#include "support/RecognitionFixtures.h"
#include "support/TestUtil.h"

#include <QBuffer>
#include <QtConcurrent/QtConcurrentRun>

#include <poppler-qt6.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>

using namespace kestrovalen;
using namespace kestrovalen::test;
using Quad = TextRecognizer::Quad;

namespace {

// Serves both as the text to draw and as the truth for the recognised lines. Tests compare the
// number of lines with this list's, so each entry has to fit on one drawn line.
const QStringList kPayslip{
    QStringLiteral("Gehaltsabrechnung für März 2024"),
    QStringLiteral("Personalnummer 4711 Steuerklasse 1"),
    QStringLiteral("Bruttobezüge 3.250,00 EUR"),
    QStringLiteral("Lohnsteuer 412,16 EUR"),
    QStringLiteral("Solidaritätszuschlag 0,00 EUR"),
    QStringLiteral("Krankenversicherung 263,25 EUR"),
    QStringLiteral("Nettobezüge 2.184,31 EUR"),
    QStringLiteral("Überweisung auf Konto DE12 5001 0517 0648 4898 90"),
};

// A quad of a line whose top edge runs `length` pixels at `angle`.
Quad tiltedQuad(double angle, double length = 400, QPointF origin = QPointF(100, 500))
{
    const QPointF along(std::cos(angle) * length, std::sin(angle) * length);
    const QPointF down(std::sin(angle) * 40, -std::cos(angle) * 40);
    return Quad{origin, origin + along, origin + down, origin + along + down};
}

} // namespace

TEST(RecognizerReading, TakesTheFirstCleanReading)
{
    const QString roman = QStringLiteral("\u2160nhaber");
    // Readings stand in order of preference: a later one is taken when those before it hold a
    // character outside the allowed set. A tab does not spoil a reading, and nullopt is expected
    // just for an empty list.
    const struct {
        QStringList readings;
        std::optional<QString> expected;
    } cases[] = {
        {{QStringLiteral("Nettobezüge 2.184,31 €"), QStringLiteral("x")}, QStringLiteral("Nettobezüge 2.184,31 €")},
        {{roman, QStringLiteral("Inhaber")}, QStringLiteral("Inhaber")},
        {{QStringLiteral("a\tb"), QStringLiteral("\u201Cquoted\u201D")}, QStringLiteral("a\tb")},
        // a base letter with a combining accent is not clean
        {{QStringLiteral("Cafe\u0301"), QStringLiteral("Café")}, QStringLiteral("Café")},
        {{QString(), QStringLiteral("later")}, QString()},
        {{}, std::nullopt},
    };
    for (const auto& row : cases)
        EXPECT_EQ(TextRecognizer::bestReading(row.readings), row.expected) << row.readings.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(TextRecognizer::allowed().size(), 135);
}

TEST(RecognizerQuad, TiltIsTheMedianOfLongLinesWithinLimits)
{
    auto quads = [](std::initializer_list<double> angles) {
        std::vector<Quad> result;
        for (double angle : angles)
            result.push_back(tiltedQuad(angle));
        return result;
    };
    EXPECT_EQ(Quad::tilt(quads({0.05, 0.05, 0.05, 0.05})), 0);
    // Five lines are enough where four were not. Sorted they are 0.03, 0.04, 0.05, 0.05, 0.06, and
    // the middle one counts; their mean would be 0.046.
    EXPECT_NEAR(Quad::tilt(quads({0.05, 0.04, 0.06, 0.05, 0.03})), 0.05, 1e-12);
    // With an even number the upper of the two middle values is taken: 0.03 out of 0.02 and 0.03,
    // not 0.025.
    EXPECT_NEAR(Quad::tilt(quads({-0.01, 0.01, 0.02, 0.03, 0.04, 0.05})), 0.03, 1e-12);
    EXPECT_EQ(Quad::tilt(quads({0.002, 0.002, 0.002, 0.002, 0.002})), 0);
    // 0.2 rad is about 11.5° and lies beyond the upper limit. Such a tilt is dropped altogether,
    // not cut down to the limit.
    EXPECT_EQ(Quad::tilt(quads({0.2, 0.2, 0.2, 0.2, 0.2})), 0);

    // lines of 60 pixels or less take no part
    std::vector<Quad> mixed = quads({0.05, 0.05, 0.05, 0.05});
    // Ten more lines at the same angle would lift the number well past five if they were counted.
    for (int i = 0; i < 10; ++i)
        mixed.push_back(tiltedQuad(0.05, 60));
    EXPECT_EQ(Quad::tilt(mixed), 0);
    mixed.push_back(tiltedQuad(0.05, 61));
    EXPECT_NEAR(Quad::tilt(mixed), 0.05, 1e-12);
}

TEST(RecognizerQuad, LineIsTheStraightenedBoxFromTheTop)
{
    // On a page of 1000 × 1000 the top edge at 900 lies 100 below the page's top, so y is 100 /
    // 1000 = 0.1. Width and height are 400 / 1000 and 40 / 1000.
    const Quad quad{QPointF(100, 900), QPointF(500, 900), QPointF(100, 860), QPointF(500, 860)};
    const TextLine line = quad.line(QStringLiteral("Netto"), 3, 0, QSizeF(1000, 1000));
    EXPECT_EQ(line.text, QStringLiteral("Netto"));
    EXPECT_EQ(line.page, 3);
    EXPECT_NEAR(line.x, 0.1, 1e-12);
    EXPECT_NEAR(line.y, 0.1, 1e-12);
    EXPECT_NEAR(line.width, 0.4, 1e-12);
    EXPECT_NEAR(line.height, 0.04, 1e-12);

    // a line turned by the tilt comes back level: its box is as tall as the line
    const double angle = 0.05;
    // The turn goes round the middle of the page, the point that line() has to turn back around.
    // With another centre the height would still come out right but y would be off, so both are
    // checked.
    const QPointF centre(500, 500);
    auto turn = [&](QPointF p) {
        const QPointF d = p - centre;
        return centre + QPointF(std::cos(angle) * d.x() - std::sin(angle) * d.y(),
                                std::sin(angle) * d.x() + std::cos(angle) * d.y());
    };
    const Quad turned{turn(quad.tl), turn(quad.tr), turn(quad.bl), turn(quad.br)};
    const TextLine level = turned.line(QString(), 0, angle, QSizeF(1000, 1000));
    EXPECT_NEAR(level.height, 0.04, 1e-9);
    EXPECT_NEAR(level.y, 0.1, 1e-9);
    // Without the tilt, the upright box round the turned line is 400 · sin 0.05 + 40 · cos 0.05 ≈
    // 60 pixels tall, or 0.06 of the page.
    EXPECT_GT(turned.line(QString(), 0, 0, QSizeF(1000, 1000)).height, 0.05);
}

TEST(RecognizerPdf, EmbeddedTextIsReadWithoutRecognition)
{
    QList<QStringList> pages;
    for (int page = 0; page < 3; ++page) {
        QStringList lines;
        for (int i = 0; i < 5; ++i)
            lines.append(QStringLiteral("Seite %1 Zeile %2 Straße").arg(page).arg(i));
        pages.append(lines);
    }
    // Invisible text renders as a blank page, so any line found can only
    // have come from the text layer.
    const QList<TextLine> lines = TextRecognizer::lines(textPdf(pages, /*invisible=*/true));
    ASSERT_EQ(lines.size(), 15);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const TextLine& line = lines[i];
        EXPECT_EQ(line.text, QStringLiteral("Seite %1 Zeile %2 Straße").arg(i / 5).arg(i % 5));
        EXPECT_EQ(line.page, i / 5);
        EXPECT_NEAR(line.x, kPdfLeft / kA4Points.width(), 0.005);
        // the box sits around its baseline: 12 pt text, baseline inside the box
        const double baseline = (kPdfFirstBaseline + kPdfLineStep * double(i % 5)) / kA4Points.height();
        EXPECT_LT(line.y, baseline);
        EXPECT_GT(line.y + line.height, baseline);
        EXPECT_NEAR(line.height, 12 / kA4Points.height(), 6 / kA4Points.height());
    }
}

TEST(RecognizerPdf, PagesWithFewEmbeddedLinesAreRecognisedInstead)
{
    const QStringList four{QStringLiteral("eins"), QStringLiteral("zwei"), QStringLiteral("drei"), QStringLiteral("vier")};
    const QStringList five = four + QStringList{QStringLiteral("fünf")};
    // The choice is made page by page, and just the middle page reaches five lines. Its number
    // must stay 1 although the page before it yields nothing.
    const QList<TextLine> lines = TextRecognizer::lines(textPdf({four, five, four}, /*invisible=*/true));
    // the pages of four invisible lines render blank and recognise nothing
    EXPECT_EQ(texts(lines), five);
    for (const TextLine& line : lines)
        EXPECT_EQ(line.page, 1);
}

TEST(RecognizerPdf, RecognisesScannedPagesInPageOrder)
{
    QList<QImage> images;
    QList<QStringList> truths;
    for (int page = 0; page < 3; ++page) {
        QStringList truth = kPayslip;
        truth.prepend(QStringLiteral("Blatt %1 von 3").arg(page + 1));
        truths.append(truth);
        images.append(textImage(truth, 200));
    }
    const QList<TextLine> lines = TextRecognizer::lines(imagePdf(images, 200));
    qint64 lastPage = 0;
    // Lines are gathered by their page number and not by position, because recognition may find
    // more or fewer lines than were drawn. The order of the whole list is checked separately
    // below.
    for (int page = 0; page < 3; ++page) {
        QList<TextLine> ofPage;
        for (const TextLine& line : lines)
            if (line.page == page)
                ofPage.append(line);
        const double accuracy = wordAccuracy(truths[page], ofPage);
        std::printf("page %d word accuracy %.3f\n", page, accuracy);
        EXPECT_GE(accuracy, 0.9) << texts(ofPage).join(QLatin1Char('\n')).toStdString();
    }
    for (const TextLine& line : lines) {
        EXPECT_GE(line.page, lastPage);
        lastPage = line.page;
    }
}

TEST(RecognizerImage, RecognisesTextAndItsPlace)
{
    const QList<TextLine> lines = TextRecognizer::recognize(textImage(kPayslip), 7);
    const double accuracy = wordAccuracy(kPayslip, lines);
    std::printf("word accuracy %.3f\n", accuracy);
    EXPECT_GE(accuracy, 0.9) << texts(lines).join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(lines.size(), kPayslip.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const TextLine& line = lines[i];
        EXPECT_EQ(line.page, 7);
        // drawn one inch in, first baseline 12 pt below, one line per 24 pt
        EXPECT_NEAR(line.x, 1 / 8.27, 0.01);
        // In points on a page 11.69 · 72 ≈ 842 tall: the first baseline is at 84, a share of about
        // 0.1, and the eighth at 252, about 0.3.
        const double baseline = (72 + 12 + 24 * double(i)) / (11.69 * 72);
        EXPECT_LT(line.y, baseline);
        EXPECT_NEAR(line.y + line.height, baseline, 0.006);
    }
}

TEST(RecognizerImage, APhotoThatStatesAScreensResolutionIsReadAtAPagesDensity)
{
    // A phone's photo of a letter states 72 dpi: as a page 1.4 m tall it
    // would be read at the engine's largest size. Made to fit A4, it is read
    // as an A4 scan, with no more pixels than the same photo at 300 dpi.
    const auto pixels = [](QSizeF points) {
        const QSize size = TextRecognizer::recognitionSize(points);
        return qint64(size.width()) * size.height();
    };
    const QSize photo(3024, 4032);
    // Taken at its word, 72 dpi would make the photo 4032 / 72 = 56 inches tall; at 300 dpi it is
    // 4032 / 300 = 13.44 inches.
    const qint64 atScreen = pixels(detail::pageSize(photo, {72, 72}));
    EXPECT_LE(atScreen, pixels(detail::pageSize(photo, {300, 300})));
    EXPECT_LE(atScreen, pixels(kA4Points) * 101 / 100);
    // An A4 page is read at 300 dpi.
    EXPECT_NEAR(pixels(kA4Points), 2480.0 * 3508, 2480.0 * 3508 * 0.01);
}

TEST(RecognizerImage, StraightensTiltedLines)
{
    const QList<TextLine> level = TextRecognizer::recognize(textImage(kPayslip, 200), 0);
    // 2.5° is about 0.044 rad, between the 0.002 that Quad::tilt() ignores and the 0.05 that it
    // keeps.
    const QList<TextLine> tilted = TextRecognizer::recognize(textImage(kPayslip, 200, 2.5), 0);
    EXPECT_GE(wordAccuracy(kPayslip, tilted), 0.8) << texts(tilted).join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(tilted.size(), level.size());
    for (qsizetype i = 0; i < tilted.size(); ++i) {
        // unstraightened, a 2.5° line this long would be several lines tall
        EXPECT_LT(tilted[i].height, level[i].height * 1.6) << tilted[i].text.toStdString();
        EXPECT_NEAR(tilted[i].width, level[i].width, 0.02);
    }
}

TEST(RecognizerWords, LinesPartWhereWordGapsExceedOneAndAHalfWordHeights)
{
    using detail::EngineLine;
    using detail::EngineWord;
    // Word heights 20, 20 and 14: the median is 20, so gaps above 30 pixels part.
    const auto line = [](int gap) {
        // The first two words are 10 pixels apart; the last one starts `gap` pixels after 250, so
        // this is the gap that decides.
        return QList<EngineWord>{{QStringLiteral("Lohn"), 100, 50, 160, 70},
                                 {QStringLiteral("steuer"), 170, 50, 250, 70},
                                 {QStringLiteral("568,45-"), 250 + gap, 52, 340 + gap, 66}};
    };
    // 30 is exactly 1.5 · 20 and still joins. The mean height of 18 would put the limit at 27 and
    // part the line here.
    const QList<EngineLine> joined = detail::splitAtWideGaps(line(30), 0.01);
    ASSERT_EQ(joined.size(), 1);
    EXPECT_EQ(joined[0].reading, QStringLiteral("Lohn steuer 568,45-"));
    // The joined box is the union of the words: top 50 and bottom 70 come from the taller ones,
    // right is 340 + 30 = 370.
    EXPECT_EQ(std::tuple(joined[0].left, joined[0].top, joined[0].right, joined[0].bottom), std::tuple(100, 50, 370, 70));

    const QList<EngineLine> parted = detail::splitAtWideGaps(line(31), 0.01);
    ASSERT_EQ(parted.size(), 2);
    EXPECT_EQ(parted[0].reading, QStringLiteral("Lohn steuer"));
    EXPECT_EQ(std::tuple(parted[0].left, parted[0].top, parted[0].right, parted[0].bottom), std::tuple(100, 50, 250, 70));
    EXPECT_EQ(parted[1].reading, QStringLiteral("568,45-"));
    EXPECT_EQ(std::tuple(parted[1].left, parted[1].top, parted[1].right, parted[1].bottom), std::tuple(281, 52, 371, 66));
    EXPECT_EQ(parted[1].baselineSlope, 0.01); // every piece keeps the line's baseline

    EXPECT_TRUE(detail::splitAtWideGaps({}, 0).isEmpty());
}

TEST(RecognizerImage, WideGapsPartALineIntoCells)
{
    // A table of labels above values: the engine strings each row into one
    // line, but every cell must keep its own box for the amounts to be matched
    // to their labels. Words set apart by ordinary spaces stay one line.
    const QStringList labels{QStringLiteral("Steuer-Brutto"), QStringLiteral("Lohnsteuer"),
                             QStringLiteral("Solidaritätszuschlag"), QStringLiteral("Kirchensteuer")};
    const QStringList amounts{QStringLiteral("4.785,00"), QStringLiteral("522,21"), QStringLiteral("0,00"),
                              QStringLiteral("41,77")};
    const double columns[] = {72, 200, 310, 460};
    PlacedPage page{{QStringLiteral("Entgeltabrechnung für den Monat März 2024"), 72, 100, Qt::AlignLeft, 11}};
    for (qsizetype i = 0; i < labels.size(); ++i) {
        page.append({labels[i], columns[i], 160, Qt::AlignLeft, 10});
        page.append({amounts[i], columns[i], 176, Qt::AlignLeft, 10});
    }
    const QList<TextLine> lines = TextRecognizer::recognize(scannedImage(page, 200, 0, 0, 0), 0);
    const QString all = texts(lines).join(QLatin1Char('\n'));

    // The two words stand at the heading's ends, so finding both in one line shows that ordinary
    // spaces did not part it.
    const auto heading = std::find_if(lines.begin(), lines.end(), [](const TextLine& line) {
        return line.text.contains(QStringLiteral("Entgeltabrechnung")) && line.text.contains(QStringLiteral("2024"));
    });
    EXPECT_NE(heading, lines.end()) << all.toStdString();
    for (qsizetype i = 0; i < amounts.size(); ++i) {
        const auto cell = std::find_if(lines.begin(), lines.end(), [&](const TextLine& line) { return line.text == amounts[i]; });
        ASSERT_NE(cell, lines.end()) << amounts[i].toStdString() << "\n" << all.toStdString();
        EXPECT_NEAR(cell->x, columns[i] / kA4Points.width(), 0.006) << amounts[i].toStdString();
        // 0.1 of the width is about 60 pt. The nearest two columns are 110 pt apart, so a box
        // spanning two cells fails.
        EXPECT_LT(cell->width, 0.1) << amounts[i].toStdString();
    }

    // Amounts come out in cents, 4.785,00 as 478500. The whole map is compared, so a field too
    // many fails as well as a missing one, and the solidarity amount of 0 must be present as a
    // value.
    const PayslipExtractor::Result result = PayslipExtractor().extract(lines);
    EXPECT_EQ(result.summaryValues(), (QMap<PayslipField, qint64>{{PayslipField::taxableGross, 478500},
                                                                  {PayslipField::incomeTax, 52221},
                                                                  {PayslipField::solidarity, 0},
                                                                  {PayslipField::churchTax, 4177}}))
        << all.toStdString();
}

TEST(RecognizerPdf, RefusesWhatIsNoPdf)
{
    QImage image(20, 20, QImage::Format_RGB32);
    image.fill(Qt::white);
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG");
    }
    // The last input starts like a real PDF but is cut after nine bytes, so a check of the
    // signature alone would not refuse it.
    for (const QByteArray& bytes : {QByteArray(), QByteArray("hello"), jpeg, textPdf({{QStringLiteral("x")}}).left(9)}) {
        const auto error = expectThrow<RecognizerError>([&] { (void)TextRecognizer::lines(bytes); });
        EXPECT_EQ(error.errorCase(), RecognizerError::Case::unreadable);
        EXPECT_STREQ(error.what(), "Die Datei ist kein lesbares PDF.");
    }
    EXPECT_TRUE(TextRecognizer::lines(textPdf({})).isEmpty());
}

TEST(RecognizerPdf, AFileToImportOfWhichNoPageOpensIsRefused)
{
    // lines() keeps its empty answer for a PDF without pages; a file to
    // import must have a page to show.
    for (const QByteArray& pdf : {textPdf({}), pagelessLoopPdf()}) {
        EXPECT_TRUE(TextRecognizer::lines(pdf).isEmpty());
        // The callback must not run before the refusal, or a caller would have taken in a file
        // that is then rejected.
        bool admitted = false;
        const auto error = expectThrow<RecognizerError>(
            [&] { (void)TextRecognizer::read(pdf, 0, ReadingBudget(), [&](qsizetype) { admitted = true; }); });
        EXPECT_EQ(error.errorCase(), RecognizerError::Case::unreadable);
        EXPECT_FALSE(admitted);
        EXPECT_EQ(expectThrow<RecognizerError>([&] { (void)TextRecognizer::admit(pdf, ReadingBudget()); }).errorCase(),
            RecognizerError::Case::unreadable);
    }
    // A page tree that loops besides its page still has that page.
    const TextRecognizer::Reading loop = TextRecognizer::read(pageTreeLoopPdf({QStringLiteral("a"), QStringLiteral("b"),
        QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("e")}), 0, ReadingBudget());
    EXPECT_EQ(loop.pageCount, 1);
    // Five strings are enough for the text layer to be used, so the count does not hang on the
    // engine's reading.
    EXPECT_EQ(loop.lines.size(), 5);
}

TEST(RecognizerPdf, DegenerateAndHugePagesGiveNothing)
{
    const QStringList five{QStringLiteral("a b c"), QStringLiteral("d"), QStringLiteral("e"), QStringLiteral("f"), QStringLiteral("g")};
    // The text layer has the five lines it needs, but positions are shares of the page size, and a
    // width of 0 allows none.
    const QByteArray zeroWide = textPdf({five}, false, QSizeF(0, 842));
    EXPECT_TRUE(TextRecognizer::lines(zeroWide).isEmpty());

    // 200 × 200 inches: a render at the recognition scale would exceed the cap
    const QByteArray huge = textPdf({{QStringLiteral("riesig")}}, false, QSizeF(14400, 14400));
    const auto document = Poppler::Document::loadFromData(huge);
    ASSERT_TRUE(document);
    const std::unique_ptr<Poppler::Page> page(document->page(0));
    ASSERT_TRUE(page);
    EXPECT_FALSE(TextRecognizer::render(*page, TextRecognizer::recognitionScale));
    EXPECT_FALSE(TextRecognizer::render(*page, 0.00001));
    // The scale is pixels per point: 14400 · 0.1 = 1440. That the same page renders here shows
    // that the refusals above were due to the scale and not to the page.
    const std::optional<QImage> small = TextRecognizer::render(*page, 0.1);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), QSize(1440, 1440));
    EXPECT_EQ(small->pixel(5, 5), qRgb(255, 255, 255));
    // One embedded line is too few for the text layer. As rendering at the recognition scale is
    // refused too, the page adds nothing, and no error is raised.
    EXPECT_TRUE(TextRecognizer::lines(huge).isEmpty());
}

TEST(RecognizerPdf, ParallelCallsKeepTheirOwnPages)
{
    const QByteArray a = imagePdf({textImage({QStringLiteral("Arbeitsvertrag")}, 150), textImage({QStringLiteral("Kündigungsfrist")}, 150)}, 150);
    const QByteArray b = imagePdf({textImage({QStringLiteral("Versicherungsschein")}, 150)}, 150);
    // The lambdas refer to a and b, which have to outlive both calls; result() below waits for
    // each of them.
    auto first = QtConcurrent::run([&] { return TextRecognizer::lines(a); });
    auto second = QtConcurrent::run([&] { return TextRecognizer::lines(b); });
    EXPECT_EQ(texts(first.result()), (QStringList{QStringLiteral("Arbeitsvertrag"), QStringLiteral("Kündigungsfrist")}));
    EXPECT_EQ(texts(second.result()), QStringList{QStringLiteral("Versicherungsschein")});
}
