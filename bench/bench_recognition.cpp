// Importing a scanned 10-page PDF (text recognition of every page, the
// payslip reading and sealing with the document's own key) beside Debian's
// ocrmypdf -l deu+eng on the same file. "ratio_vs_ocrmypdf" is our wall time
// over its wall time (goal: at most 0.5); "word_accuracy" is the share of the
// printed words found again. ocrmypdf comes from scripts/install-deps bench.
//
// Reading a phone's photo of a letter as an imported image, through the
// reader process: the file states 72 dpi, as phones do, or 300.
// "vs_300dpi" is the 72 dpi photo's time over that of the same photo at
// 300 dpi (goal: at most 1.5).
#include "GuiApplication.h"
#include "kit/crypto/FileKey.h"
#include "kit/extraction/PDFBuilder.h"
#include "kit/extraction/PayslipExtractor.h"
#include "kit/extraction/TextRecognizer.h"
#include "kit/reader/Reader.h"

#include "../tests/support/RecognitionFixtures.h"

#include <QBuffer>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

using namespace kestrovalen;

namespace {

// Times the import of a generated scan against ocrmypdf, and the reading of a generated phone
// photo at two stated resolutions. payslipText() supplies both the words that are drawn and the
// words that are looked for, so accuracy is measured against known text. fixture() builds the PDF
// once for the import and ocrmypdf runs. Best times pass from one benchmark to the next through
// namespace variables, so a ratio is reported only if the run it depends on came earlier in the
// same process; the order of registration provides that.
constexpr int kPages = 10;
constexpr int kDpi = 300;

// Amounts are whole cents derived from the page number, so each page prints different figures.
// Page 0 has 280000 gross: 2650,00 salary plus 150,00 supplement make 2800,00, and 62 percent of
// it gives 1736,00 net. The net is that flat share, not gross less the listed deductions.
QStringList payslipText(int page)
{
    const qint64 gross = 280000 + page * 12345;
    // Width 2 with a zero as filler keeps the cents two digits long: 292345 becomes 2923,45 and
    // 280005 would become 2800,05. It expects amounts of zero or more, since the remainder of a
    // negative one carries its own sign.
    auto money = [](qint64 cents) {
        return QStringLiteral("%1,%2").arg(cents / 100).arg(cents % 100, 2, 10, QLatin1Char('0'));
    };
    return {
        QStringLiteral("Elbtal Logistik GmbH · Hafenstraße 12 · 20457 Hamburg"),
        QStringLiteral("Frau Erika Mustermann, Lindenweg 3, 22085 Hamburg"),
        QStringLiteral("Verdienstabrechnung für Monat %1 2024").arg(page + 1),
        QStringLiteral("Personalnummer 4711  Steuerklasse 1  Kinderfreibetrag 0,5"),
        QStringLiteral("Lohnart  Bezeichnung  Betrag"),
        QStringLiteral("1000  Gehalt  %1").arg(money(gross - 15000)),
        QStringLiteral("1200  Zuschlag Nachtarbeit  %1").arg(money(15000)),
        QStringLiteral("Gesamtbrutto  %1").arg(money(gross)),
        QStringLiteral("Lohnsteuer  %1").arg(money(gross / 8)),
        QStringLiteral("Solidaritätszuschlag  0,00"),
        QStringLiteral("Kirchensteuer  %1").arg(money(gross / 90)),
        QStringLiteral("Krankenversicherung  %1").arg(money(gross * 81 / 1000)),
        QStringLiteral("Rentenversicherung  %1").arg(money(gross * 93 / 1000)),
        QStringLiteral("Arbeitslosenversicherung  %1").arg(money(gross * 13 / 1000)),
        QStringLiteral("Pflegeversicherung  %1").arg(money(gross * 17 / 1000)),
        QStringLiteral("Nettobezüge  %1").arg(money(gross * 62 / 100)),
        QStringLiteral("Auszahlungsbetrag  %1").arg(money(gross * 62 / 100)),
        QStringLiteral("Überweisung auf IBAN DE12 5001 0517 0648 4898 90"),
        QStringLiteral("Urlaubsanspruch 30 Tage, genommen %1 Tage").arg(page * 2),
        QStringLiteral("Seite %1 von %2").arg(page + 1).arg(kPages),
    };
}

// A page as a scanner delivers it: 300 dpi, slightly grey paper.
QImage scannedPage(const QStringList& lines)
{
    // A4 in inches times the resolution, about 2481 by 3507 pixels.
    QImage image(int(8.27 * kDpi), int(11.69 * kDpi), QImage::Format_RGB32);
    image.fill(QColor(246, 245, 242));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font(QStringLiteral("DejaVu Sans"));
    // 11 points as pixels, in integer arithmetic: 11 * 300 / 72 gives 45. Setting pixels ties the
    // letters to kDpi and not to the resolution of the paint device.
    font.setPixelSize(11 * kDpi / 72);
    painter.setFont(font);
    painter.setPen(QColor(25, 25, 25));
    // Baselines start at 360 pixels and lie 26 points, about 108 pixels, apart. The twentieth line
    // lands near 2418, well above the lower edge; much longer texts would run off the page and
    // lower the accuracy.
    for (qsizetype i = 0; i < lines.size(); ++i)
        painter.drawText(QPointF(kDpi * 0.9, kDpi * 1.2 + double(i) * 26 * kDpi / 72), lines[i]);
    return image;
}

// The scan and the printed lines of all its pages, in page order, as the expected text for
// wordAccuracy().
struct Fixture {
    QByteArray pdf;
    QStringList lines;
};

const Fixture& fixture()
{
    // Built on the first call and kept for the life of the process. Callers fetch it before their
    // timed loop, so drawing the pages never counts as import time.
    static const Fixture made = [] {
        // Drawing text needs Qt's GUI application, so it has to exist before the first
        // scannedPage().
        bench::ensureGuiApplication("bench_recognition");
        QList<QImage> pages;
        Fixture f;
        for (int page = 0; page < kPages; ++page) {
            const QStringList lines = payslipText(page);
            pages.append(scannedPage(lines));
            f.lines += lines;
        }
        // If no PDF comes back, the fixture holds an empty one.
        f.pdf = PDFBuilder::pdf(pages, kDpi).value_or(QByteArray());
        return f;
    }();
    return made;
}

// The fastest import so far in seconds, read later by BM_OcrMyPdf; 0 means that no import has been
// timed.
double ourSeconds = 0;

void BM_ImportScannedPdf(benchmark::State& state)
{
    const Fixture& f = fixture();
    double accuracy = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The timed part is the whole chain: recognition, then the payslip reading on the
        // recognized lines, then sealing the PDF's bytes with a new key.
        const QList<TextLine> lines = TextRecognizer::lines(f.pdf);
        const PayslipExtractor::Result result = PayslipExtractor().extract(lines);
        const QByteArray sealed = FileKey().seal(f.pdf, QUuid::createUuid());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Keeps the compiler from dropping results that nothing else reads. The clock has already
        // stopped here, as it has for the accuracy check below.
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(sealed);
        state.SetIterationTime(seconds);
        // Keeps the minimum, which disturbs the comparison least: runs of 9.0, 8.2 and 8.6 seconds
        // leave 8.2. The 0 has to be handled apart, or it would stay the minimum.
        ourSeconds = ourSeconds == 0 ? seconds : std::min(ourSeconds, seconds);
        accuracy = test::wordAccuracy(f.lines, lines);
    }
    state.counters["pages"] = kPages;
    state.counters["word_accuracy"] = accuracy;
    state.counters["seconds_per_page"] = ourSeconds / kPages;
}
BENCHMARK(BM_ImportScannedPdf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_OcrMyPdf(benchmark::State& state)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("ocrmypdf"));
    if (program.isEmpty()) {
        state.SkipWithError("ocrmypdf is not installed (scripts/install-deps bench)");
        return;
    }
    const Fixture& f = fixture();
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("scan.pdf"));
    const QString output = dir.filePath(QStringLiteral("ocr.pdf"));
    {
        // The inner block closes the file, and so flushes it, before ocrmypdf opens it. A short
        // write counts as a failure too.
        QFile file(input);
        if (!file.open(QIODevice::WriteOnly) || file.write(f.pdf) != f.pdf.size()) {
            state.SkipWithError("cannot write the scan");
            return;
        }
    }
    double best = 0;
    for (auto _ : state) {
        // Each run starts without the output of the one before; this happens outside the timed
        // part.
        QFile::remove(output);
        const auto start = std::chrono::steady_clock::now();
        QProcess ocr;
        ocr.start(program, {QStringLiteral("-l"), QStringLiteral("deu+eng"), QStringLiteral("--quiet"), input, output});
        // -1 lifts QProcess's default limit of 30 seconds, which a slow recognition could exceed.
        // The time includes starting the program.
        const bool finished = ocr.waitForFinished(-1);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A crash or a nonzero exit code ends the benchmark, so that a failed run cannot pass as a
        // fast one.
        if (!finished || ocr.exitStatus() != QProcess::NormalExit || ocr.exitCode() != 0) {
            state.SkipWithError(("ocrmypdf failed: " + ocr.readAllStandardError().left(400)).constData());
            return;
        }
        state.SetIterationTime(seconds);
        best = best == 0 ? seconds : std::min(best, seconds);
    }
    state.counters["seconds_per_page"] = best / kPages;
    // Best against best: 4 seconds over 10 gives 0.4. Without an earlier import, as when a filter
    // selects this benchmark alone, the counter is left out.
    if (ourSeconds > 0)
        state.counters["ratio_vs_ocrmypdf"] = ourSeconds / best;
}
BENCHMARK(BM_OcrMyPdf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// A 12-megapixel photo, held upright, of a printed letter that fills it,
// with the grain and the falling light of a phone's photo, as a JPEG that
// states `dpi`.
QByteArray phonePhoto(int dpi, const QStringList& lines)
{
    QImage image(3024, 4032, QImage::Format_RGB32);
    // A fixed seed gives the same grain on every call, so the photos at 72 and 300 dpi start from
    // identical pixels.
    QRandomGenerator grain(7);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // The light falls by one step per 200 pixels of x + y, and the grain adds -12 to 12.
            // The top left corner ranges from 224 to 248, the bottom right (7054 / 200 = 35) from
            // 189 to 213, so no channel leaves 0 to 255.
            const int paper = 236 - (x + y) / 200 + int(grain.bounded(25)) - 12;
            line[x] = qRgb(paper, paper - 4, paper - 12);
        }
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(48);
    painter.setFont(font);
    painter.setPen(QColor(40, 40, 45));
    for (qsizetype i = 0; i < lines.size(); ++i)
        painter.drawText(QPointF(300, 500 + double(i) * 110), lines[i]);
    // Painting has to end before the image is handed on and saved.
    painter.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    test::atResolution(image, dpi, dpi).save(&buffer, "JPEG", 90);
    return jpeg;
}

// Best time of the 300 dpi run, kept for the 72 dpi run; 0 until then.
double photoAt300 = 0;

void BM_ReadPhonePhoto(benchmark::State& state)
{
    // Called here as well because this benchmark does not use fixture() and may run alone.
    bench::ensureGuiApplication("bench_recognition");
    const QStringList lines = payslipText(0);
    const QByteArray photo = phonePhoto(int(state.range(0)), lines);
    // The reader started and its engines loaded before anything is measured.
    (void)Reader::read(photo, true, 1, 0, QStringLiteral("Foto.jpg"), ReaderLimits {});
    double best = 0;
    double accuracy = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Reader::Document read = Reader::read(photo, true, 1, 0, QStringLiteral("Foto.jpg"), ReaderLimits {});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        best = best == 0 ? seconds : std::min(best, seconds);
        accuracy = test::wordAccuracy(lines, read.reading.lines);
    }
    state.counters["word_accuracy"] = accuracy;
    // The 300 dpi run stores its best time and the other divides by it: 1.2 seconds over 1.0
    // reports 1.2.
    if (state.range(0) == 300)
        photoAt300 = best;
    else if (photoAt300 > 0)
        state.counters["vs_300dpi"] = best / photoAt300;
}
// 300 has to stay ahead of 72, or the 72 dpi run finds no time to compare with and reports no
// vs_300dpi.
BENCHMARK(BM_ReadPhonePhoto)->Arg(300)->Arg(72)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
