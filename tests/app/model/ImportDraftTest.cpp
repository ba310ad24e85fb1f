// The import queue, drafts and the library's filters, on the real recogniser,
// the real server and real PDFs and images made here.
#include "ModelFixture.h"
#include "kit/storage/VaultTestSupport.h"
#include "support/HostileFiles.h"
#include "support/PayslipFixtures.h"
#include "support/RecognitionFixtures.h"
#include "support/ScannedDocuments.h"

#include "app/model/DraftBudget.h"
#include "app/model/ModelWork_p.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/model/TaxYear.h"
#include "kit/reader/Reader.h"
#include "kit/storage/Vault.h"

#include <QBuffer>
#include <QLocale>
#include <QScopeGuard>
#include <QSignalSpy>

#include <unistd.h>


using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// "Abzug Lohnst. 412,00" and "Lohnsteuer 99,00" compete for the wage tax on purpose. Before a
// label is learned the field does not hold 412,00; once "Abzug Lohnst." is learned for the issuer
// it does. Amounts are compared as whole cents, so 4.250,00 becomes 425000.
QStringList payslipLines(const QString& month)
{
    return {QStringLiteral("Musterwerk GmbH"), QStringLiteral("Entgeltabrechnung %1 2026").arg(month),
        QStringLiteral("Gesamtbrutto 4.250,00"), QStringLiteral("Abzug Lohnst. 412,00"),
        QStringLiteral("Lohnsteuer 99,00"), QStringLiteral("Nettoverdienst 2.702,50"),
        QStringLiteral("Auszahlungsbetrag 2.662,50")};
}

// Enough lines that the PDF is read from its text, not recognised.
QByteArray letterPdf(const QString& title)
{
    return textPdf({{title, QStringLiteral("Zeile zwei"), QStringLiteral("Zeile drei"), QStringLiteral("Zeile vier"),
        QStringLiteral("Zeile fuenf")}});
}

// The tests draw these lines as images, so their words reach a draft only through recognition.
// That also makes such a file slower to import than a PDF with its own text, which some tests rely
// on.
const QStringList invoiceLines {QStringLiteral("Stadtwerke Elbtal"), QStringLiteral("Rechnung Nr 4711"),
    QStringLiteral("Rechnungsbetrag 120,00 EUR"), QStringLiteral("Zahlbar bis Maerz 2026")};

QByteArray jpeg(const QImage& image) { return encoded(image, "JPG", 85); }

// Reaching zero says nothing about success: a file that fails leaves the count as well, so callers
// still check the drafts and the error afterwards. Returns at once when nothing is pending.
void waitForImports(const AppModel& model)
{
    waitUntil([&] { return model.pendingImports() == 0; });
}

} // namespace

// Five files go in as one batch and four drafts come out in the order given, although some are
// read from their text and others have to be recognised first.
TEST_F(OperationsTest, FilesOfEveryKindBecomeDraftsInOrderAndABrokenOneOneError)
{
    const auto created = createAccount();
    auto model = startedModel();
    // The names carry cases of their own: an umlaut and a space, a second dot, of which only the
    // last extension is cut ("Scan.final"), and an extension in capitals. The payslip is titled by
    // its content, not by "Lohn März".
    const QStringList paths {
        writeFile(QStringLiteral("Lohn März.pdf"), textPdf({payslipLines(QStringLiteral("Maerz"))})),
        writeFile(QStringLiteral("Scan.final.pdf"), imagePdf({textImage(invoiceLines)}, 300)),
        writeFile(QStringLiteral("Foto.jpg"), jpeg(textImage(invoiceLines))),
        writeFile(QStringLiteral("Handy.HEIC"), heifFile(textImage(invoiceLines, 200))),
        writeFile(QStringLiteral("Kaputt.pdf"), "%PDF-1.4\nkein echtes PDF"),
    };
    QSignalSpy errors(model.get(), &AppModel::errorChanged);
    model->importFiles(paths);
    // A file may turn from waiting into a draft at any moment, so only the sum is fixed. The
    // broken file would leave the one without joining the other, and it stands last in the batch.
    EXPECT_EQ(model->pendingImports() + model->drafts().size(), 5);
    waitForImports(*model);

    ASSERT_EQ(model->drafts().size(), 4);
    EXPECT_EQ(titles(model->drafts()),
        (QStringList {QStringLiteral("Lohnabrechnung März 2026"), QStringLiteral("Scan.final"), QStringLiteral("Foto"),
            QStringLiteral("Handy")}));
    // The spy was set up before the import, so one signal covers the whole run: the four good
    // files neither raise an error nor clear the one from the broken file.
    EXPECT_EQ(errors.count(), 1);
    EXPECT_EQ(model->error(), QStringLiteral("„Kaputt.pdf“: ") + RecognizerError().message());

    const ImportDraft& payslip = model->drafts().at(0);
    EXPECT_EQ(payslip.document.kind, DocumentKind::payslip);
    EXPECT_EQ(payslip.document.issuer, QStringLiteral("Musterwerk GmbH"));
    EXPECT_EQ(payslip.document.money(QStringLiteral("gross")), 425000);
    ASSERT_TRUE(payslip.extraction);
    // Skipping the two PDFs leaves the JPEG and the HEIC. Both were wrapped into a PDF of one
    // page, so type and size must describe that PDF and not the file that was given.
    for (const ImportDraft& image : model->drafts().mid(2)) {
        EXPECT_TRUE(image.pdf.startsWith("%PDF"));
        EXPECT_EQ(image.document.fileType, QStringLiteral("application/pdf"));
        EXPECT_EQ(image.document.pageCount, 1);
        EXPECT_EQ(image.document.fileSize, image.pdf.size());
        EXPECT_EQ(image.pages.size(), 1);
        EXPECT_LE(image.pages.first().width(), 1400);
        // The preview shows the page, not a blank sheet.
        const QImage grey = image.pages.first().convertToFormat(QImage::Format_Grayscale8);
        // Counts pixels darker than mid-grey. Grayscale8 has one byte per pixel, but Qt pads scan
        // lines to four bytes, so the loop runs to the width and not to the line's byte length.
        qsizetype dark = 0;
        for (int y = 0; y < grey.height(); ++y)
            for (int x = 0; x < grey.width(); ++x)
                dark += grey.constScanLine(y)[x] < 128;
        EXPECT_GT(dark, 1000);
        EXPECT_TRUE(image.document.text.contains(QStringLiteral("Stadtwerke"))) << image.document.text.toStdString();
    }
    // Two drafts of one kind of file never share an id or a key.
    EXPECT_NE(model->drafts().at(2).id, model->drafts().at(3).id);
    EXPECT_NE(model->drafts().at(2).document.fileKey, model->drafts().at(3).document.fileKey);
}

// A draft holds its first page as the reader sent it while reading the file,
// packed, and shows it as the reader draws that page; past the budget of all
// drafts' packed first pages, a draft holds none and its first page is drawn
// by a reader when it is shown, as the others are.
TEST_F(OperationsTest, AFirstPageWaitsPackedWithinTheBudgetAndIsShownAsTheReaderDrawsIt)
{
    const auto created = createAccount();
    auto model = startedModel();
    model->importFiles({writeFile(QStringLiteral("Brief.pdf"), letterPdf(QStringLiteral("Stadtwerke Elbtal")))});
    waitForImports(*model);
    ASSERT_EQ(model->drafts().size(), 1);
    const ImportDraft draft = model->drafts().first();
    const int width = modelwork::previewWidth;
    // The reference for the comparisons below: page 0 drawn straight from the draft's PDF at the
    // preview width.
    const QImage drawn = Reader::Pages(draft.pdf, ReaderLimits {}).draw(0, width);
    ASSERT_FALSE(drawn.isNull());
    EXPECT_TRUE(draft.pages.holdsPackedFirst());
    // Zero although the packed page is there: held() does not count it, and no drawn page is kept
    // before one is asked for.
    EXPECT_EQ(draft.pages.held(), 0);
    // ready() gives only what is at hand, without a reader. The packed first page is enough for
    // that, and unpacking it must give exactly the pixels the reader draws.
    const std::optional<QImage> shown = draft.pages.ready(0);
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, drawn);

    // Reading the same PDF again yields a packed first page that can be handed to previews built
    // directly, outside the model.
    const PackedImage first = Reader::read(draft.pdf, false, 0, width, QStringLiteral("Brief.pdf"), ReaderLimits {}).firstPage;
    const qint64 size = first.pixels.size();
    ASSERT_GT(size, 0);
    // Packing has to pay off: less than a twentieth of the drawn image's bytes.
    EXPECT_LT(size, drawn.sizeInBytes() / 20);
    // Room for one more packed page and a half, on top of what is packed already, the model's
    // draft included. With 1000 bytes in use and a size of 1000 the budget is 2500: the first
    // preview brings the total to 2000 and fits, the second would need 3000 and does not.
    const qint64 budget = PagePreviews::packedFirstPagesBytes() + size + size / 2;
    // An optional, so that it can be destroyed in the middle of the test and give its bytes back.
    // It must be built before the next one, as the first to come takes the room.
    std::optional<PagePreviews> kept(std::in_place, draft.pdf, 1, width, ReaderLimits {}, first, budget);
    const PagePreviews past(draft.pdf, 1, width, ReaderLimits {}, first, budget);
    EXPECT_TRUE(kept->holdsPackedFirst());
    EXPECT_FALSE(past.holdsPackedFirst());
    // Without a packed page nothing is at hand, so ready() is empty while at() has the page drawn.
    // Both ways end in the same pixels.
    EXPECT_FALSE(past.ready(0));
    EXPECT_EQ(past.at(0), drawn);
    EXPECT_EQ(kept->at(0), drawn);
    // What a preview let go of is free for the next.
    kept.reset();
    // Passes with the very budget that turned the second preview down, because the bytes of the
    // destroyed one no longer count. The second preview holds none, so it takes no room either.
    EXPECT_TRUE(PagePreviews(draft.pdf, 1, width, ReaderLimits {}, first, budget).holdsPackedFirst());
}

// Scanned papers through the real recogniser: a title and a sender come from
// what heads the first page, never from its body. A policy headed by nothing
// but its page heading is titled by its form alone and has no sender, as the
// same pages printed to a text PDF; other papers keep their file name.
TEST_F(OperationsTest, ScansAreTitledAndSentOnlyFromWhatHeadsThem)
{
    const auto created = createAccount();
    auto model = startedModel();
    // Builds an image PDF in which even and odd pages get different angles and each page its own
    // seed: from seed 10 the pages take 10, 11, 12 and so on. The callers' seeds lie ten apart, so
    // that short documents do not share one.
    const auto scan = [](const QList<PlacedPage>& pages, quint32 seed) {
        QList<QImage> images;
        for (qsizetype i = 0; i < pages.size(); ++i)
            images << scannedImage(pages[i], 200, i % 2 ? -0.4 : 0.3, 3, seed + quint32(i));
        return imagePdf(images, 200);
    };
    struct Row {
        QString file;
        QByteArray bytes;
        bool policy;
        QString title;
        // No value means that no sender may be found at all, which is not the same as an empty
        // name.
        std::optional<QString> issuer;
    };
    const QString insurer = QStringLiteral("Nordstern Versicherung AG");
    // The first two rows hold the same pages, once scanned and once as text, and must come out
    // alike. The third uses the variant headed by the insurer, and just its first page: the title
    // then joins the form and the sender to "Versicherung Nordstern Versicherung AG".
    const QList<Row> rows {
        {QStringLiteral("Police.pdf"), scan(policyPages(false), 10), true, QStringLiteral("Versicherung"),
            std::nullopt},
        {QStringLiteral("Police Text.pdf"), layoutPdf(policyPages(false)), true,
            QStringLiteral("Versicherung"), std::nullopt},
        {QStringLiteral("Nordstern.pdf"), scan(policyPages(true).mid(0, 1), 20), true,
            QStringLiteral("Versicherung ") + insurer, insurer},
        {QStringLiteral("Mietvertrag.pdf"), scan(rentalContractPages(), 30), false,
            QStringLiteral("Mietvertrag"), std::nullopt},
        {QStringLiteral("Brief.png"), encoded(scannedImage(letterPages().first(), 200, 0.2, 3, 40), "PNG"), false,
            QStringLiteral("Brief"), std::nullopt},
    };
    QStringList paths;
    for (const Row& row : rows)
        paths << writeFile(row.file, row.bytes);
    model->importFiles(paths);
    waitForImports(*model);
    EXPECT_FALSE(model->error()) << model->error().value_or(QString()).toStdString();
    // The loop below pairs drafts and rows by index. That works because drafts keep the order of
    // the batch, and it needs this check so that at(i) stays in range.
    ASSERT_EQ(model->drafts().size(), rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Document& document = model->drafts().at(i).document;
        SCOPED_TRACE(rows[i].file.toStdString() + "\n" + document.text.toStdString());
        EXPECT_EQ(document.title, rows[i].title);
        EXPECT_EQ(document.issuer, rows[i].issuer);
        // Only the policies have a kind to check here; for the rental contract and the letter it
        // is left open.
        if (rows[i].policy)
            EXPECT_EQ(document.kind, DocumentKind::insurance);
    }
}

// A wage-tax certificate whose employer is named by a label below a line of
// running text: the review sheet's sender and the tax year's summary name it.
TEST_F(OperationsTest, ACertificateNamesItsLabelledEmployerOnTheSheetAndInTheTaxYear)
{
    const auto created = createAccount();
    auto model = startedModel();
    const QList<FixtureLayout> certificates
        = readFixtureLayouts(QStringLiteral(KESTROVALEN_FIXTURES "/payslips/certificates"));
    // Looked up by name, so that further fixtures in the folder do not change which one is read.
    // The check after it must come before the iterator is used.
    const auto certificate = std::find_if(certificates.begin(), certificates.end(),
        [](const FixtureLayout& layout) { return layout.name == QStringLiteral("muster-logistik-2023-arbeitgeber"); });
    ASSERT_NE(certificate, certificates.end());
    model->importFiles({writeFile(QStringLiteral("Lohnsteuerbescheinigung.pdf"), certificate->pdf())});
    waitForImports(*model);
    ASSERT_EQ(model->drafts().size(), 1);
    const Document& document = model->drafts().front().document;
    EXPECT_EQ(document.issuer, QStringLiteral("Muster Logistik GmbH"));
    EXPECT_EQ(document.title, QStringLiteral("Lohnsteuerbescheinigung 2023"));
    // The leading line break ties the match to the start of a row, and the semicolons make title
    // and employer whole neighbouring columns, so a name elsewhere in the summary does not satisfy
    // it.
    EXPECT_TRUE(TaxYear::summaryCSV(2023, {document})
                    .contains(QStringLiteral("\nLohnsteuerbescheinigung 2023;Muster Logistik GmbH;")))
        << TaxYear::summaryCSV(2023, {document}).toStdString();
}

// One model goes through all the steps, so each starts from what the last one left. That is why
// the draft "d" is still there when "e" arrives at the end.
TEST_F(OperationsTest, BatchesRunFirstInFirstOutAndDiscardingDropsEverythingUnderWay)
{
    const auto created = createAccount();
    auto model = startedModel();

    model->importFiles({});
    EXPECT_EQ(model->pendingImports(), 0);
    // An archive is never a job, whatever the case of its extension.
    model->importFiles({writeFile(QStringLiteral("alt.KESTROVALEN"), "kein Archiv")});
    EXPECT_EQ(model->pendingImports(), 0);
    waitUntil([&] { return model->error().has_value(); });
    // Cleared so that the check for no error further down speaks about the discarded scans and the
    // batch after them, not about the archive.
    model->setError(std::nullopt);

    model->importFiles({writeFile(QStringLiteral("a.pdf"), letterPdf(QStringLiteral("Erster Brief"))),
        writeFile(QStringLiteral("b.pdf"), letterPdf(QStringLiteral("Zweiter Brief")))});
    // Given while the first batch may still be running: it must queue behind it, not overtake or
    // replace it.
    model->importFiles({writeFile(QStringLiteral("c.pdf"), letterPdf(QStringLiteral("Dritter Brief")))});
    // A small file may already be read by now: every file is either waiting or a draft.
    EXPECT_EQ(model->pendingImports() + model->drafts().size(), 3);
    waitForImports(*model);
    EXPECT_EQ(titles(model->drafts()), (QStringList {"a", "b", "c"}));

    // The first scan is being recognised when everything is discarded.
    const QByteArray scan = imagePdf({textImage(invoiceLines)}, 300);
    model->importFiles({writeFile(QStringLiteral("s1.pdf"), scan), writeFile(QStringLiteral("s2.pdf"), scan),
        writeFile(QStringLiteral("s3.pdf"), scan)});
    // Called right after the import, without waiting, so that the scans are still queued or under
    // way. A finished draft would only test the simpler case.
    model->discardAll();
    EXPECT_TRUE(model->drafts().isEmpty());
    EXPECT_EQ(model->reviewed(), 0);
    // Set up after discardAll(), so that a signal from the discard itself is not counted. From
    // here on a signal would mean that a scan from before the discard still arrived.
    QSignalSpy drafts(model.get(), &AppModel::draftsChanged);
    waitForImports(*model);
    EXPECT_EQ(drafts.count(), 0);
    EXPECT_TRUE(model->drafts().isEmpty());

    // A batch after the discard is the new generation and arrives in full.
    model->importFiles({writeFile(QStringLiteral("d.pdf"), letterPdf(QStringLiteral("Vierter Brief")))});
    waitForImports(*model);
    EXPECT_EQ(titles(model->drafts()), QStringList {"d"});
    // Work dropped by the discard is not reported as a failure either.
    EXPECT_FALSE(model->error());

    // A file that cannot be read is reported and the rest goes on.
    model->importFiles({m_files.filePath(QStringLiteral("fehlt.pdf")),
        writeFile(QStringLiteral("e.pdf"), letterPdf(QStringLiteral("Fuenfter Brief")))});
    waitForImports(*model);
    EXPECT_EQ(titles(model->drafts()), (QStringList {"d", "e"}));
    // In German, whatever the system's language.
    EXPECT_EQ(model->error(), QStringLiteral("„fehlt.pdf“: Die Datei gibt es nicht."));
}

// What the file alone decides (missing, no file, too large) is told before
// what depends on the moment (drafts waiting fill the room for imports).
TEST_F(OperationsTest, WhatTheFileAloneDecidesIsToldBeforeTheRoomLeftForIt)
{
    // The limit on draft memory is set to a single byte below. A draft is still accepted while
    // none is held, and once one is there the next is refused.
    const auto created = createAccount();
    // One letter's draft fills it.
    auto model = startedModel(m_rig, [](AppServices& services) { services.imports.draftBytes = 1; });
    // Starts as a real PDF and is then stretched to one byte over the limit: 200 << 20 is
    // 209715200, so the file ends up with 209715201 bytes.
    const QString huge = writeFile(QStringLiteral("Riesig.pdf"), letterPdf(QStringLiteral("Riesig")));
    // Sparse: over the server's 200 MiB without taking up the disk.
    ASSERT_EQ(::truncate(QFile::encodeName(huge).constData(), (qint64(200) << 20) + 1), 0);
    // A folder with the extension of a PDF, so that its name alone does not give it away.
    const QString folder = m_files.filePath(QStringLiteral("Ordner.pdf"));
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString letter = writeFile(QStringLiteral("Brief.pdf"), letterPdf(QStringLiteral("Brief")));
    const QString notAFile = QStringLiteral("„Ordner.pdf“: ") + RecognizerError(RecognizerError::Case::notAFile).message();

    const struct {
        // Whether a letter's draft already takes up the room when this row's file is given. The
        // large file and the folder appear with both values and must be refused with the same
        // words; only the letter's outcome changes.
        bool full;
        QString path;
        QString refused; // empty: it becomes a draft
    } rows[] {
        {false, letter, {}},
        {false, huge, QStringLiteral("„Riesig.pdf“ ist zu groß (höchstens 200 MB).")},
        {false, folder, notAFile},
        {true, huge, QStringLiteral("„Riesig.pdf“ ist zu groß (höchstens 200 MB).")},
        {true, m_files.filePath(QStringLiteral("fehlt.pdf")), QStringLiteral("„fehlt.pdf“: Die Datei gibt es nicht.")},
        {true, folder, notAFile},
        {true, letter, QStringLiteral("„Brief.pdf“: ") + DraftsFullError().message()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.toStdString() + (row.full ? " full" : ""));
        if (!row.full) {
            model->discardAll();
            // Dropping the drafts is not enough: the row needs the room to be free again, and that
            // is waited for separately.
            waitUntil([&] { return model->importMemory() == 0; });
        } else if (model->drafts().isEmpty()) {
            // Runs for the first full row only. Refused files add no draft, so the letter's draft
            // stays and keeps the room filled for the rows after it.
            model->importFiles({letter});
            waitForImports(*model);
            ASSERT_EQ(model->drafts().size(), 1);
        }
        model->importFiles({row.path});
        waitForImports(*model);
        // A missing error becomes an empty string and so matches the rows whose file is accepted.
        EXPECT_EQ(model->error().value_or(QString()), row.refused);
        // Otherwise the message would still stand when the next row is checked.
        if (model->error())
            model->dismissError(*model->error());
    }
}

TEST(ModelWork, ADraftWaitsInTheOrderOfItsFileButNeverBeforeTheOneShown)
{
    // The list gives the places of the drafts already there, the first being the one shown, and
    // "at" is the index for the new one. Among 3, 4 and 6 the place 5 goes behind 4, to index 2,
    // and 7 goes to the end, index 3.
    const struct {
        QList<quint64> waiting;
        quint64 place;
        qsizetype at;
    } rows[] {
        {{}, 5, 0},
        {{3}, 5, 1},
        // A file given before the one shown comes right after it.
        {{3}, 1, 1},
        {{3, 4, 6}, 1, 1},
        {{3, 4, 6}, 5, 2},
        {{3, 4, 6}, 7, 3},
    };
    for (const auto& row : rows) {
        QList<ImportDraft> waiting;
        for (const quint64 place : row.waiting) {
            // Only the place is filled in; the position must not depend on anything else in a
            // draft.
            waiting << ImportDraft {};
            waiting.last().place = place;
        }
        EXPECT_EQ(modelwork::draftPosition(waiting, row.place), row.at) << row.place;
    }
}

// The number is the place in the batch, not a count of the drafts that came out: when the second
// of three scans fails, the others are still (1) and (3). A scan that comes alone gets no number.
TEST_F(OperationsTest, ScannedDocumentsAreNumberedByTheirPlaceInTheBatch)
{
    // 1240 by 1754 pixels at 150 dpi is an A4 page. The text comes along as a line with its
    // position, and nothing is drawn on the image, so the text expected in the draft can only stem
    // from that line.
    auto page = [](const QString& text, const QByteArray& jpegBytes) {
        return ScanPage(QUuid::createUuid(), jpegBytes, {}, 1240, 1754, 150,
            {TextLine {text, 0, 0.1, 0.1, 0.5, 0.02}}, false);
    };
    const QByteArray good = jpeg(QImage(1240, 1754, QImage::Format_RGB32));
    // A rig of the test's own, because its clock is set to a fixed moment below.
    ModelRig rig;
    AppServices services = OperationsTest::services(rig);
    AppModel model(services);
    // German forms whatever the process locale says.
    const QLocale before;
    // US English orders and separates dates differently, so a title formatted with the default
    // locale would not match the stamp.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The default locale belongs to the whole process. The guard puts it back however the test
    // ends, so that later tests are not affected.
    const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    // Day, hour and minute have one digit, which shows the padding with zeros, and the seconds
    // must not appear. In a zone one hour ahead of UTC the title reads "Scan 04.12.26, 10:05".
    rig.clock.set(QDateTime(QDate(2026, 12, 4), QTime(9, 5, 47), QTimeZone::utc()));
    // The title uses local time, so the expected stamp is converted too and holds in whatever time
    // zone the test runs.
    const QDateTime local = rig.clock.now().toLocalTime();
    const QString stamp = QStringLiteral("%1.%2.%3, %4:%5")
                              .arg(local.date().day(), 2, 10, QLatin1Char('0'))
                              .arg(local.date().month(), 2, 10, QLatin1Char('0'))
                              .arg(local.date().year() % 100, 2, 10, QLatin1Char('0'))
                              .arg(local.time().hour(), 2, 10, QLatin1Char('0'))
                              .arg(local.time().minute(), 2, 10, QLatin1Char('0'));

    model.importScans({});
    EXPECT_EQ(model.pendingImports(), 0);
    // Three documents of one page each, not one document of three pages. The middle one cannot be
    // decoded and yields no draft.
    model.importScans({{page(QStringLiteral("Erstes"), good)}, {page(QStringLiteral("Kaputt"), "kein JPEG")},
        {page(QStringLiteral("Drittes"), good)}});
    waitForImports(model);
    EXPECT_EQ(titles(model.drafts()),
        (QStringList {QStringLiteral("Scan %1 (1)").arg(stamp), QStringLiteral("Scan %1 (3)").arg(stamp)}));
    EXPECT_EQ(model.drafts().first().document.text, QStringLiteral("Erstes"));
    // The scan that yields no draft sets no error; only the gap in the numbers shows it.
    EXPECT_FALSE(model.error());

    // Clears the two earlier drafts, so that the list below holds just the single scan.
    model.discardAll();
    model.importScans({{page(QStringLiteral("Allein"), good)}});
    waitForImports(model);
    EXPECT_EQ(titles(model.drafts()), QStringList {QStringLiteral("Scan ") + stamp});
}

TEST_F(OperationsTest, SavedDraftsReachTheOtherDeviceAndALearnedLabelServesTheNextPayslip)
{
    const auto created = createAccount();
    auto model = startedModel();
    // A starting point other than the overview, so that the move at the end of the run can be
    // seen.
    model->setSelection(SidebarItem::all());

    model->importFiles({writeFile(QStringLiteral("maerz.pdf"), textPdf({payslipLines(QStringLiteral("Maerz"))}))});
    waitForImports(*model);
    ASSERT_EQ(model->drafts().size(), 1);
    // A copy, as saving takes the draft out of the model's list while the test goes on using its
    // id, lines and issuer.
    const ImportDraft march = model->drafts().first();
    EXPECT_EQ(march.document.fields.value(QStringLiteral("incomeTax")).source, FieldSource::extracted);
    // No label has been learned for this employer yet, so the 412,00 beside "Abzug Lohnst." is not
    // taken for the wage tax.
    EXPECT_NE(march.document.money(QStringLiteral("incomeTax")), 41200);

    // The user points at the amount that is the wage tax at this employer.
    const auto clicked = std::find_if(march.lines.cbegin(), march.lines.cend(),
        [](const TextLine& line) { return line.text.startsWith(QStringLiteral("Abzug Lohnst.")); });
    ASSERT_NE(clicked, march.lines.cend());
    // The label is stored for the issuer as read from the payslip. April carries the same
    // employer, which is what lets it find the label again.
    await(model->learnLabel(march.document.issuer, PayslipField::incomeTax, *clicked, march.lines));

    await(model->save(march));
    EXPECT_FALSE(model->error());
    EXPECT_TRUE(model->drafts().isEmpty());
    EXPECT_EQ(model->reviewed(), 0);
    EXPECT_EQ(model->selection(), SidebarItem::overview()); // the run ended with a payslip
    ASSERT_TRUE(model->document(march.document.id));
    EXPECT_TRUE(model->document(march.document.id)->contentHash);
    // Both conditions are needed before the second device looks: nothing left to send, and no sync
    // still running.
    waitUntil([&] { return model->pendingChanges() == 0 && model->syncState() == SyncState::idle(); });

    model->importFiles({writeFile(QStringLiteral("april.pdf"), textPdf({payslipLines(QStringLiteral("April"))}))});
    waitForImports(*model);
    ASSERT_EQ(model->drafts().size(), 1);
    const ImportDraft april = model->drafts().first();
    // April has the same two competing lines as March. The learned label now wins, and the field's
    // source records why.
    EXPECT_EQ(april.document.money(QStringLiteral("incomeTax")), 41200);
    EXPECT_EQ(april.document.fields.value(QStringLiteral("incomeTax")).source, FieldSource::learned);
    await(model->save(april));
    waitUntil([&] { return model->pendingChanges() == 0 && model->syncState() == SyncState::idle(); });

    // The other device keeps its own data folder and its own model.
    QTemporaryDir otherHome;
    // The variable applies to the whole process, so it points to the other folder just while the
    // second device signs in and its model starts, and is set back right after that. Moving either
    // step out of this span would mix the two devices' data.
    qputenv("XDG_DATA_HOME", QFile::encodeName(otherHome.path()));
    (void)Accounts::signIn(server(), created.recoveryKey, QStringLiteral("Zweitgerät"), std::nullopt);
    ModelRig otherRig;
    auto other = startedModel(otherRig);
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path()));
    // The second device imported nothing, so both documents can only have come through the server.
    waitUntil([&] { return other->documents().size() == 2; });
    EXPECT_TRUE(other->document(march.document.id));
    EXPECT_EQ(other->document(april.document.id)->title, QStringLiteral("Lohnabrechnung April 2026"));
}

TEST_F(OperationsTest, SavingDuringARunKeepsTheSidebarAndTheLastSaveMovesIt)
{
    const auto created = createAccount();
    auto model = startedModel();
    model->setSelection(SidebarItem::all());
    // The letter is read from its text, while the invoice is an image and needs recognition. This
    // gives the moment waited for below, with one draft ready and one file pending.
    model->importFiles({writeFile(QStringLiteral("brief.pdf"), letterPdf(QStringLiteral("Erster Brief"))),
        writeFile(QStringLiteral("rechnung.pdf"), imagePdf({textImage(invoiceLines)}, 300))});
    waitUntil([&] { return model->drafts().size() == 1; });
    ASSERT_EQ(model->pendingImports(), 1); // the scan is still being recognised

    await(model->save(model->drafts().first()));
    // The list of drafts is empty now, but a file is still pending, so the run is not over: the
    // selection stays and the reviewed draft is counted. Only the last save resets the count and
    // moves the sidebar.
    EXPECT_EQ(model->selection(), SidebarItem::all());
    EXPECT_EQ(model->reviewed(), 1);

    waitForImports(*model);
    ASSERT_EQ(model->drafts().size(), 1);
    const ImportDraft last = model->drafts().first();
    await(model->save(last));
    EXPECT_EQ(model->reviewed(), 0);
    // What the recogniser makes of the scan is not fixed here, so the target follows from the
    // draft: a payslip leads to the overview, another kind to its own section.
    EXPECT_EQ(model->selection(), last.document.kind == DocumentKind::payslip
            ? SidebarItem::overview()
            : SidebarItem::ofKind(last.document.kind));
    EXPECT_EQ(model->documents().size(), 2);
}

TEST_F(OperationsTest, ReextractReadsADraftAsPayslipWithTheTypedIssuersLabels)
{
    const auto created = createAccount();
    auto model = startedModel();
    model->importFiles({writeFile(QStringLiteral("brief.pdf"), textPdf({payslipLines(QStringLiteral("Mai"))}))});
    waitForImports(*model);
    ASSERT_EQ(model->drafts().size(), 1);

    // Changes a copy, as a review sheet would: another kind, a typed issuer, and no fields or
    // extraction. Whatever is filled in afterwards must therefore come from reading the draft
    // again.
    ImportDraft draft = model->drafts().first();
    draft.document.kind = DocumentKind::other;
    draft.document.issuer = QStringLiteral("Eigene Firma");
    draft.document.fields.clear();
    draft.extraction.reset();
    // The model's own vault: it learns through the model's account.
    model->vault()->learn(QStringLiteral("Eigene Firma"), PayslipField::incomeTax, QStringLiteral("abzug lohnst."));
    // The label was learned in small letters for the typed issuer and still has to match "Abzug
    // Lohnst." on the page.
    const QFuture<ImportDraft> read = model->reextract(draft);
    await(read);
    const ImportDraft result = read.result();
    ASSERT_TRUE(result.extraction);
    EXPECT_EQ(result.document.kind, DocumentKind::other);
    // The page names Musterwerk GmbH, but neither the typed issuer nor the chosen kind is
    // overwritten by the new reading.
    EXPECT_EQ(result.document.issuer, QStringLiteral("Eigene Firma"));
    EXPECT_EQ(result.document.money(QStringLiteral("incomeTax")), 41200);
    // The result is not just handed back: the draft in the model's list has taken it over as well.
    EXPECT_EQ(model->drafts().first().document.money(QStringLiteral("incomeTax")), 41200);
}

namespace {

// Without a creation time the document gets the epoch, a valid but very old time, so only a test
// that passes one gives it weight in the order.
Document dated(const QString& title, std::optional<QDateTime> date, QDateTime created = {})
{
    Document document;
    document.id = QUuid::createUuid();
    document.title = title;
    document.kind = DocumentKind::invoice;
    document.date = date;
    document.createdAt = created.isValid() ? created : QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    return document;
}

QStringList titles(const QList<Document>& documents)
{
    QStringList out;
    for (const Document& document : documents)
        out << document.title;
    return out;
}

} // namespace

TEST(ModelFilters, SelectionSearchYearIssuerAndTagNarrowAndTheOrderIsStable)
{
    // Newest first: 31 December, then the undated one by its creation on 1 July, the two of 1 June
    // in the order given here, and 1 January last.
    QList<Document> documents;
    documents << dated(QStringLiteral("Silvester"), utc(2025, 12, 31, 23, 30)); // 2026 in Berlin
    documents << dated(QStringLiteral("Gleich A"), utc(2025, 6, 1));
    documents << dated(QStringLiteral("Ohne Datum"), std::nullopt, utc(2025, 7, 1));
    documents << dated(QStringLiteral("Gleich B"), utc(2025, 6, 1));
    // Near misses for the filters below: the issuers differ only in the case of a letter, and one
    // tag is the beginning of the other.
    documents[1].issuer = QStringLiteral("Stadtwerke");
    documents[3].issuer = QStringLiteral("stadtwerke");
    documents[1].tags = QStringList {QStringLiteral("Steuer 2025")};
    documents[3].tags = QStringList {QStringLiteral("Steuer")};
    Document payslip = dated(QStringLiteral("Lohn"), utc(2025, 1, 1));
    payslip.kind = DocumentKind::payslip;
    documents << payslip;

    ModelRig rig;
    AppServices services = rig.services();
    services.demo.active = true;
    // Captures the list by reference, so the list has to outlive the model; it is declared first
    // and thus destroyed last.
    services.demo.documents = [&] { return documents; };
    AppModel model(services);
    model.start();

    const QStringList all {"Silvester", "Ohne Datum", "Gleich A", "Gleich B", "Lohn"};
    // Checked before a selection is set, so the state after the start must show everything too, as
    // "all" and no selection do below.
    EXPECT_EQ(titles(model.visibleDocuments()), all);
    model.setSelection(SidebarItem::all());
    EXPECT_EQ(titles(model.visibleDocuments()), all);
    model.setSelection(std::nullopt);
    EXPECT_EQ(titles(model.visibleDocuments()), all);
    model.setSelection(SidebarItem::ofKind(DocumentKind::payslip));
    EXPECT_EQ(titles(model.visibleDocuments()), QStringList {"Lohn"});
    model.setSelection(SidebarItem::ofKind(DocumentKind::tax));
    // A kind without documents gives an empty list and does not fall back to showing everything.
    EXPECT_TRUE(model.visibleDocuments().isEmpty());
    // Takes the narrowing by kind away again, so that the search works on the full list.
    model.setSelection(SidebarItem::overview());

    // Only blanks count as no search, not as text that must occur in a title.
    model.setSearch(QStringLiteral("   "));
    EXPECT_EQ(titles(model.visibleDocuments()), all);
    // Small letters find "Gleich": the search ignores case, unlike the issuer filter below.
    model.setSearch(QStringLiteral("gleich"));
    EXPECT_EQ(titles(model.visibleDocuments()), (QStringList {"Gleich A", "Gleich B"}));
    model.setSearch({});

    // 23:30 UTC on 31 December 2025 is 00:30 on 1 January 2026 in Berlin, so the year is taken in
    // German time and not in UTC.
    model.setFilterYear(2026);
    EXPECT_EQ(titles(model.visibleDocuments()), QStringList {"Silvester"});
    model.setFilterYear(2025);
    // The undated document counts by its creation in July 2025, and the one from New Year's Eve is
    // gone.
    EXPECT_EQ(titles(model.visibleDocuments()), (QStringList {"Ohne Datum", "Gleich A", "Gleich B", "Lohn"}));
    // The year filter stays set, so the two narrow together. The match is exact, and "stadtwerke"
    // in small letters drops out.
    model.setFilterIssuer(QStringLiteral("Stadtwerke"));
    EXPECT_EQ(titles(model.visibleDocuments()), QStringList {"Gleich A"});
    model.setFilterIssuer(std::nullopt);
    // Compares whole tags: "Steuer 2025" contains the word but is a different tag, so only the
    // second document remains.
    model.setFilterTag(QStringLiteral("Steuer"));
    EXPECT_EQ(titles(model.visibleDocuments()), QStringList {"Gleich B"});
}
