// What a page would make the reader do is weighed before any page is read;
// here, how deep its content nests saved graphics states, each of which the
// reader keeps until it is restored.
#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/TextRecognizer.h"
#include "kit/reader/Reader.h"

#include "support/HostileFiles.h"
#include "support/RecognitionFixtures.h"
#include "support/TestUtil.h"

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// Five lines: the page is read from its text, never drawn.
const QStringList kLines {QStringLiteral("eins"), QStringLiteral("zwei"), QStringLiteral("drei"),
    QStringLiteral("vier"), QStringLiteral("fuenf")};
const QByteArray kText = "BT /F1 12 Tf 72 760 Td (eins) Tj 0 -20 Td (zwei) Tj 0 -20 Td (drei) Tj 0 -20 Td (vier) Tj"
                         " 0 -20 Td (fuenf) Tj ET\n";

QByteArray nested(int depth)
{
    return QByteArray("q ").repeated(depth);
}

QByteArray stream(const QByteArray& dictionary, const QByteArray& data)
{
    return "<< " + dictionary + " /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A page whose content is `part` named `times` times, then the text.
QByteArray repeatedPartPdf(const QByteArray& part, int times)
{
    const QByteArray parts = QByteArray("4 0 R ").repeated(times) + "5 0 R";
    return objectsPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [6 0 R] /Count 1 >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>", stream({}, part), stream({}, kText),
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents ["
            + parts + "] >>"});
}

// A page that runs a chain of `forms` forms, each nesting `depth` states
// before it runs the next one.
QByteArray formChainPdf(int forms, int depth)
{
    QList<QByteArray> objects {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >>"
        " /XObject << /Fm 6 0 R >> >> /Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>", stream({}, "/Fm Do\n" + kText)};
    for (int form = 0; form < forms; ++form) {
        const bool last = form + 1 == forms;
        const QByteArray next = last ? QByteArray() : "/Resources << /XObject << /Fm " + QByteArray::number(objects.size() + 2) + " 0 R >> >>";
        objects << stream("/Type /XObject /Subtype /Form /BBox [0 0 595 842] " + next,
            nested(depth) + (last ? QByteArray() : "/Fm Do ") + QByteArray("Q ").repeated(depth));
    }
    return objectsPdf(objects);
}

// A page whose resources hold `forms` forms of no resources of their own,
// each nesting `depth` states. Chained, the page runs the first and each
// runs the next, found in the page's resources; else the page runs each.
QByteArray formPoolPdf(int forms, int depth, bool chained)
{
    QByteArray names;
    QByteArray runs;
    for (int form = 0; form < forms; ++form) {
        names += "/Fm" + QByteArray::number(form) + ' ' + QByteArray::number(form + 6) + " 0 R ";
        if (!chained || form == 0)
            runs += "/Fm" + QByteArray::number(form) + " Do ";
    }
    QList<QByteArray> objects {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> /XObject << "
            + names + ">> >> /Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>", stream({}, runs + "\n" + kText)};
    for (int form = 0; form < forms; ++form) {
        const QByteArray next = chained && form + 1 < forms ? "/Fm" + QByteArray::number(form + 1) + " Do " : "";
        objects << stream("/Type /XObject /Subtype /Form /BBox [0 0 595 842]",
            nested(depth) + next + QByteArray("Q ").repeated(depth));
    }
    return objectsPdf(objects);
}

// A page whose resources hold a Type 3 font that names itself three times
// in its own resources.
QByteArray type3LoopPdf()
{
    return objectsPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R /T 5 0 R >> >>"
        " /Contents 6 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0]"
        " /CharProcs << /a 7 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97 /LastChar 97"
        " /Widths [1000] /Resources << /Font << /A 5 0 R /B 5 0 R /C 5 0 R >> >> >>",
        stream({}, "BT /T 12 Tf ET\n" + kText), stream({}, "1000 0 d0 0 0 1000 1000 re f /A 1 Tf")});
}

QByteArray runLength(const QByteArray& data)
{
    QByteArray out;
    for (qsizetype at = 0; at < data.size(); at += 128) {
        const QByteArray run = data.mid(at, 128);
        out += char(run.size() - 1) + run;
    }
    return out + char(128);
}

} // namespace

TEST(PdfPageWork, StatesNestedDeeperThanAnyPageNeedsAreRefusedBeforeAnyPageIsRead)
{
    // q where it is no operator: in a string, a hex string, a comment, a
    // name, and the data of an inline image.
    const QByteArray hidden = "/Span << /q /q /Alt (" + nested(5000) + "\\) q) /ActualText <71 20 71> >> BDC EMC\n% "
        + nested(5000) + "\nBI /W 10000 /H 1 /BPC 8 /CS /G ID " + nested(5000) + " EI\n";
    const struct {
        const char* name;
        QByteArray pdf;
        bool refused;
    } rows[] = {
        {"100,000 nested", contentPdf(nested(100000) + kText), true},
        {"4,000 nested", contentPdf(nested(4000) + kText), false},
        {"100,000 saved and each restored", contentPdf(QByteArray("q Q ").repeated(100000) + kText), false},
        {"Q without q makes no room", contentPdf(QByteArray("Q ").repeated(100000) + nested(5000) + kText), true},
        {"q hidden in strings, comments, names and pictures", contentPdf(hidden + kText), false},
        {"a part of 100 named 1,000 times", repeatedPartPdf(nested(100), 1000), true},
        {"a part of 100 named 30 times", repeatedPartPdf(nested(100), 30), false},
        {"30 forms each 150 deep", formChainPdf(30, 150), true},
        {"5 forms each 100 deep", formChainPdf(5, 100), false},
        {"40 forms inside one another", formChainPdf(40, 1), true},
        {"30 forms each 150 deep, each found in the page's resources", formPoolPdf(30, 150, true), true},
        {"3,000 forms drawn one after the other", formPoolPdf(3000, 2, false), false},
        {"a form in the page's resources named by none", formPoolPdf(1, 5000, false).replace("/Fm0 Do", ""), false},
        {"a Type 3 font naming itself in its resources", type3LoopPdf(), false},
        {"100,000 nested, compressed", contentPdf(deflated("q ", 100000) , " /Filter /FlateDecode"), true},
        {"100,000 nested in runs", contentPdf(runLength(nested(100000) + kText), " /Filter /RunLengthDecode"), true},
    };
    for (const auto& row : rows) {
        if (row.refused) {
            const RecognizerError error
                = expectThrow<RecognizerError>([&] { (void)TextRecognizer::read(row.pdf, 0, ReadingBudget()); });
            EXPECT_EQ(error.errorCase(), RecognizerError::Case::tooComplex) << row.name;
        } else {
            EXPECT_EQ(texts(TextRecognizer::read(row.pdf, 0, ReadingBudget()).lines), kLines) << row.name;
        }
    }

    // The reader refuses the file before it would hold 100,000 states.
    const RecognizerError error = expectThrow<RecognizerError>([&] {
        (void)Reader::read(contentPdf(nested(100000) + kText), false, 0, 0, QStringLiteral("Ebenen.pdf"), readerTimeStandsStill());
    });
    EXPECT_EQ(error.errorCase(), RecognizerError::Case::tooComplex);
    EXPECT_TRUE(error.message().contains(QStringLiteral("zu aufwendig"))) << error.message().toStdString();
}

TEST(PdfPageWork, APageTreeDeeperThanWritersMakeItIsRefusedBeforeAnythingWalksIt)
{
    const QByteArray deep = deepPageTreePdf(100000, kLines);
    EXPECT_EQ(texts(TextRecognizer::read(deepPageTreePdf(200, kLines), 0, ReadingBudget()).lines), kLines);
    const RecognizerError inProcess
        = expectThrow<RecognizerError>([&] { (void)TextRecognizer::read(deep, 0, ReadingBudget()); });
    EXPECT_EQ(inProcess.errorCase(), RecognizerError::Case::tooComplex);

    // The reader refuses it to be read and to be shown, and stays whole.
    const RecognizerError read = expectThrow<RecognizerError>(
        [&] { (void)Reader::read(deep, false, 0, 0, QStringLiteral("Baum.pdf"), readerTimeStandsStill()); });
    EXPECT_EQ(read.errorCase(), RecognizerError::Case::tooComplex);
    Reader::Pages pages(deep, readerTimeStandsStill());
    const RecognizerError shown = expectThrow<RecognizerError>([&] { (void)pages.layout(); });
    EXPECT_EQ(shown.errorCase(), RecognizerError::Case::tooComplex);
    EXPECT_FALSE(Reader::watermark(deep, QStringLiteral("Kopie"), QStringLiteral("Baum.pdf"), readerTimeStandsStill()));
}
