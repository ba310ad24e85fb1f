// Files people really have, and files made to break a reader, dropped on the
// model as a user's import runs them: no crash, no hang, a message for each
// refused file, and every good file behind them becomes a draft. They run a
// second time where the system refuses user namespaces (see tests/CMakeLists.txt).
#include "ModelFixture.h"
#include "support/HostileFiles.h"
#include "support/RecognitionFixtures.h"
#include "support/TestUtil.h"
#include "support/UserNamespaces.h"

#include "app/import/ReviewSheet.h"
#include "app/import/StillReading.h"
#include "app/model/ModelWork_p.h"
#include "app/shell/MainWindow.h"
#include "app/shell/StatusViews.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/reader/ReaderConfinement_p.h"
#include "kit/reader/ReaderError.h"
#include "kit/reader/ReaderProtocol_p.h"

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace kestrovalen;
using namespace kestrovalen::test;
using Case = RecognizerError::Case;

namespace {

const QStringList kLetter {QStringLiteral("Stadtwerke Elbtal"), QStringLiteral("Rechnung Nr 4711"),
    QStringLiteral("Rechnungsbetrag 120,00 EUR"), QStringLiteral("Zahlbar bis Maerz 2026"),
    QStringLiteral("Vielen Dank")};

// A white picture of `size` with a few lines of text `height` pixels tall.
QImage picture(QSize size, int height, const QStringList& lines)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(height);
    painter.setFont(font);
    for (qsizetype i = 0; i < lines.size(); ++i)
        painter.drawText(QPointF(height * 2, height * 3 + 2 * height * double(i)), lines[i]);
    return image;
}

// A line of this process's status, in KiB (VmRSS: what it holds now; VmHWM:
// the most since its peak was last reset).
qint64 residentKib(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(QByteArray(field) + ':'))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The model of the account saved in the data folder with these limits,
// once its first sync ended.
std::unique_ptr<AppModel> modelWith(AppServices services, ModelRig& rig)
{
    auto model = std::make_unique<AppModel>(services);
    model->start();
    waitUntil([&] { return model->phase() != AppModel::Phase::loading; });
    waitUntil([&] { return rig.scheduler.pending() >= 2; });
    return model;
}

// This process's descendants that the kernel lists as named `name` (as the
// test reader names itself on a marked file) and not ended.
QList<pid_t> readersNamed(const QByteArray& name)
{
    QList<pid_t> found;
    QList<pid_t> parents {::getpid()};
    while (!parents.isEmpty()) {
        const pid_t parent = parents.takeLast();
        for (const QFileInfo& thread :
            QDir(QStringLiteral("/proc/%1/task").arg(parent)).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(thread.filePath() + QStringLiteral("/children"));
            if (!children.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray& child : children.readAll().split(' ')) {
                const pid_t pid = pid_t(child.trimmed().toInt());
                if (pid <= 0)
                    continue;
                parents << pid;
                QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
                const QByteArray said = stat.open(QIODevice::ReadOnly) ? stat.readAll() : QByteArray();
                const qsizetype open = said.indexOf('('), close = said.lastIndexOf(')');
                if (open < 0 || close < open || close + 2 >= said.size())
                    continue;
                if (said.mid(open + 1, close - open - 1) == name && said.at(close + 2) != 'Z')
                    found << pid;
            }
        }
    }
    return found;
}

} // namespace

// The tests that drive readers with what a file may make of them.
class HostileImportTest : public OperationsTest {};

TEST_F(HostileImportTest, HostileFilesAreRefusedEachWithItsMessageAndTheGoodOnesBehindThemImported)
{
    // A server that takes uploads of 64 MiB at most: the limit comes from it.
    ServerProcess small({QStringLiteral("--max-file"), QString::number(64 << 20)});
    (void)Accounts::create(ServerChoice {QUrl(small.baseUrl()), false}, std::nullopt, QStringLiteral("Testrechner"),
        std::nullopt);
    AppServices services = OperationsTest::services(m_rig);
    services.imports.maxPages = 3;
    auto model = modelWith(services, m_rig);

    const QByteArray letter = textPdf({kLetter});
    const QString pipe = m_files.filePath(QStringLiteral("Pipe.pdf"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString folder = m_files.filePath(QStringLiteral("Ordner.pdf"));
    ASSERT_TRUE(QDir().mkdir(folder));
    // Sparse: over the server's limit without taking up the disk.
    const QString huge = writeFile(QStringLiteral("Riesig.pdf"), letter);
    ASSERT_EQ(::truncate(QFile::encodeName(huge).constData(), (64 << 20) + 1), 0);
    const QByteArray bomb = contentPdf(deflated(QByteArray(1 << 20, ' '), 96), " /Filter /FlateDecode");
    const QByteArray png = encoded(picture({400, 300}, 30, {QStringLiteral("Quittung")}), "PNG");
    const QString photoText = QStringLiteral("Mietvertrag Wohnung");
    const QString scanText = QStringLiteral("Gartenhaus Skizze");
    const QString phoneText = QStringLiteral("Kaufvertrag");

    struct Row {
        QString name;
        QString path;
        std::optional<Case> refused;
        QString message; // the refusal's whole line, where it is not the case's
    };
    auto file = [&](const QString& name, const QByteArray& bytes, std::optional<Case> refused = std::nullopt) {
        return Row {name, writeFile(name, bytes), refused};
    };
    const QList<Row> rows {
        file(QStringLiteral("Auszug RC4.pdf"), qpdfEncrypted(letter, {"geheim", "bank", "40"}), Case::locked),
        Row {QStringLiteral("Pipe.pdf"), pipe, Case::notAFile},
        file(QStringLiteral("Auszug RC4 128.pdf"), qpdfEncrypted(letter, {"geheim", "bank", "128", "--use-aes=n"}),
            Case::locked),
        Row {QStringLiteral("Ordner.pdf"), folder, Case::notAFile},
        file(QStringLiteral("Auszug AES.pdf"), qpdfEncrypted(letter, {"geheim", "bank", "128", "--use-aes=y"}),
            Case::locked),
        Row {QStringLiteral("Riesig.pdf"), huge, Case::tooLarge, QStringLiteral("„Riesig.pdf“ ist zu groß (höchstens 64 MB).")},
        file(QStringLiteral("Lohn AES 256.pdf"), qpdfEncrypted(letter, {"geheim", "firma", "256"}), Case::locked),
        file(QStringLiteral("Nur Besitzer.pdf"), qpdfEncrypted(letter, {"", "firma", "256"})),
        file(QStringLiteral("Buch.pdf"), contentPdf({}, {}, 2000)),
        // A page tree that holds only itself: no page to show.
        file(QStringLiteral("Leer.pdf"), pagelessLoopPdf(), Case::unreadable),
        // A page hung 100,000 levels down: walked by recursion, it would overflow the stack.
        file(QStringLiteral("Tief.pdf"), deepPageTreePdf(100000, kLetter), Case::tooComplex),
        file(QStringLiteral("Bombe.pdf"), bomb, Case::tooComplex),
        // A phone photo of 48 megapixels, and a colour scan of an A4 page at 600 dpi.
        file(QStringLiteral("Foto.jpg"), encoded(picture({8000, 6000}, 160, {photoText}), "JPEG", 80)),
        file(QStringLiteral("Scan.png"), encoded(picture({4960, 7016}, 100, {scanText}), "PNG")),
        file(QStringLiteral("Handy.heif"), heifFile(picture({1200, 900}, 60, {phoneText}), "mif1")),
        // A photo whose name says nothing is known by its content.
        file(QStringLiteral("Kamera"), encoded(picture({1200, 900}, 60, {QStringLiteral("Garantie")}), "JPEG")),
        file(QStringLiteral("Abgeschnitten.png"), png.left(png.size() / 2), Case::unreadableImage),
        file(QStringLiteral("Abgeschnitten.pdf"), letter.left(40), Case::unreadable),
        file(QStringLiteral("Brief.pdf"), letter),
    };
    QStringList paths;
    QStringList expectedErrors;
    QStringList expectedDrafts;
    for (const Row& row : rows) {
        paths << row.path;
        if (!row.message.isEmpty())
            expectedErrors << row.message;
        else if (row.refused)
            expectedErrors << QStringLiteral("„") + row.name + QStringLiteral("“: ") + RecognizerError(*row.refused).message();
        else
            expectedDrafts << QFileInfo(row.name).completeBaseName();
    }

    model->importFiles(paths);
    waitUntil([&] { return model->pendingImports() == 0; });

    // Every refused file, in the order given, each named with its reason, in one message.
    EXPECT_EQ(model->refusals().join(QLatin1Char('\n')).toStdString(), expectedErrors.join(QLatin1Char('\n')).toStdString());
    ASSERT_TRUE(model->error());
    for (const QString& line : expectedErrors)
        EXPECT_TRUE(model->error()->contains(line)) << line.toStdString();
    ASSERT_EQ(titles(model->drafts()).join(QLatin1Char('|')).toStdString(), expectedDrafts.join(QLatin1Char('|')).toStdString());
    const auto draft = [&](const QString& title) {
        return *std::find_if(model->drafts().cbegin(), model->drafts().cend(),
            [&](const ImportDraft& d) { return d.document.title == title; });
    };
    EXPECT_EQ(draft(QStringLiteral("Nur Besitzer")).document.text, kLetter.join(QLatin1Char('\n')));
    EXPECT_EQ(draft(QStringLiteral("Brief")).document.text, kLetter.join(QLatin1Char('\n')));
    EXPECT_TRUE(draft(QStringLiteral("Foto")).document.text.contains(photoText)) << draft("Foto").document.text.toStdString();
    EXPECT_TRUE(draft(QStringLiteral("Scan")).document.text.contains(scanText)) << draft("Scan").document.text.toStdString();
    EXPECT_TRUE(draft(QStringLiteral("Handy")).document.text.contains(phoneText)) << draft("Handy").document.text.toStdString();

    // The book: only its first pages read, and the draft says so; its previews
    // are drawn as they are shown, never all at once.
    const ImportDraft book = draft(QStringLiteral("Buch"));
    EXPECT_EQ(book.document.pageCount, 2000);
    EXPECT_EQ(book.notice, QStringLiteral("Nur die ersten 3 von 2.000\u00A0Seiten wurden gelesen."));
    ASSERT_EQ(book.pages.size(), 2000);
    for (qsizetype page : {0, 1, 2, 1999, 500, 7})
        EXPECT_FALSE(book.pages.at(page).isNull()) << page;
    EXPECT_LE(book.pages.held(), 4);
    EXPECT_TRUE(book.pages.at(2000).isNull());
}

TEST_F(HostileImportTest, AReaderThatHangsCrashesOrRunsOutIsEndedWithItsMessageAndTheQueueGoesOn)
{
    const auto created = createAccount();
    // The deadlines run on a clock that moves only when the test moves it.
    auto now = std::make_shared<std::atomic<qint64>>(0);
    AppServices services = OperationsTest::services(m_rig);
    services.imports.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::hours(now->load())); };
    // A reader that misbehaves on files marked so, and is the real one on any other.
    services.imports.readerProgram = QStringLiteral(KESTROVALEN_TEST_READER_BIN);
    services.imports.readerMemoryBytes = qint64(512) << 20;
    services.imports.readerProcessorTime = std::chrono::seconds(1);
    // One file at a time: the clock moves the deadline of the hanging one only.
    services.imports.filesAtOnce = 1;
    auto model = modelWith(services, m_rig);

    const QStringList& shown = model->refusals();
    model->importFiles({writeFile(QStringLiteral("Absturz.pdf"), "READER-CRASH"),
        writeFile(QStringLiteral("Unsinn.pdf"), "READER-GARBLE"), writeFile(QStringLiteral("Speicher.pdf"), "READER-HOG"),
        writeFile(QStringLiteral("Rechnet.pdf"), "READER-SPIN"), writeFile(QStringLiteral("Haengt.pdf"), "READER-HANG"),
        writeFile(QStringLiteral("Schleife.pdf"), pageTreeLoopPdf(kLetter)),
        writeFile(QStringLiteral("Brief.pdf"), textPdf({kLetter}))});
    // The four end by themselves; the fifth never would, until its deadline passes.
    waitUntil([&] { return shown.size() == 4; });
    waitUntil([&] {
        if (shown.size() == 5)
            return true;
        now->fetch_add(1);
        return false;
    });
    waitUntil([&] { return model->pendingImports() == 0; });
    using Reason = ReaderError::Case;
    EXPECT_EQ(shown.join('\n').toStdString(),
        (QStringList {ReaderError(Reason::crashed, QStringLiteral("Absturz.pdf")).message(),
             ReaderError(Reason::damaged, QStringLiteral("Unsinn.pdf")).message(),
             ReaderError(Reason::tooComplex, QStringLiteral("Speicher.pdf")).message(),
             ReaderError(Reason::tooComplex, QStringLiteral("Rechnet.pdf")).message(),
             ReaderError(Reason::tooSlow, QStringLiteral("Haengt.pdf")).message()})
            .join('\n')
            .toStdString());
    EXPECT_EQ(shown.last(), QStringLiteral("„Haengt.pdf“ konnte nicht gelesen werden: hat zu lange gedauert."));
    // Behind them the queue went on: a page tree that loops is still a letter.
    EXPECT_EQ(titles(model->drafts()), (QStringList {QStringLiteral("Schleife"), QStringLiteral("Brief")}));
    for (const ImportDraft& draft : model->drafts()) {
        EXPECT_EQ(draft.document.text, kLetter.join(QLatin1Char('\n')));
        EXPECT_FALSE(draft.pages.first().isNull());
    }
}

TEST_F(HostileImportTest, AMissingReaderIsNamedForEachFileAndTheQueueGoesOn)
{
    const auto created = createAccount();
    AppServices services = OperationsTest::services(m_rig);
    const QString missing = m_files.filePath(QStringLiteral("nirgends/kestrovalen-reader"));
    services.imports.readerProgram = missing;
    auto model = modelWith(services, m_rig);

    const QStringList& shown = model->refusals();
    model->importFiles({writeFile(QStringLiteral("Brief.pdf"), textPdf({kLetter})),
        writeFile(QStringLiteral("Quittung.png"), encoded(picture({400, 300}, 30, {QStringLiteral("Quittung")}), "PNG"))});
    waitUntil([&] { return model->pendingImports() == 0; });
    EXPECT_EQ(shown,
        (QStringList {QStringLiteral("„Brief.pdf“ konnte nicht gelesen werden. Die Lesekomponente fehlt oder startet "
                                     "nicht: „%1“.").arg(missing),
            ReaderError(ReaderError::Case::missing, QStringLiteral("Quittung.png"), missing).message()}));
    EXPECT_TRUE(model->drafts().isEmpty());
}

TEST_F(HostileImportTest, AScanWhoseReaderRunsOutOfMemoryIsRefusedAsTooComplexWithItsName)
{
    const auto created = createAccount();
    const auto page = [](int index) {
        return QStringList {QStringLiteral("Elbtal Logistik GmbH"), QStringLiteral("Lieferschein Seite %1").arg(index + 1),
            QStringLiteral("Gesamtbetrag 3.250,00")};
    };
    const QString scan = writeFile(QStringLiteral("Scan.pdf"), scannedBook(2, 300, page));
    // From too little for the first page to the default: the memory runs out
    // wherever it happens to, in receiving the file, drawing a page or a
    // picture on it, or inside the engine, and always says so with the
    // file's name, never as a failed recognition, a crash, a reading that
    // took too long, or as a document with only part of its text.
    int refused = 0;
    for (const int mebibytes : {96, 104, 112, 120, 128, 136, 144, 152, 160, 176, 192, 384}) {
        SCOPED_TRACE(mebibytes);
        ModelRig rig;
        auto model = startedModel(rig, [&](AppServices& services) {
            services.imports.readerMemoryBytes = qint64(mebibytes) << 20;
        });
        model->importFiles({scan});
        waitUntil([&] { return model->pendingImports() == 0; });
        if (model->drafts().isEmpty()) {
            EXPECT_NE(mebibytes, 384);
            EXPECT_EQ(model->refusals(),
                QStringList {ReaderError(ReaderError::Case::tooComplex, QStringLiteral("Scan.pdf")).message()});
            ++refused;
        } else {
            EXPECT_TRUE(model->refusals().isEmpty()) << model->refusals().join('\n').toStdString();
            EXPECT_EQ(texts(model->drafts().first().lines), page(0) + page(1));
        }
    }
    EXPECT_GE(refused, 1);
}

TEST_F(HostileImportTest, ReadersThatAnswerAllTheyMayKeepTheDraftsWithinTheirBudgetAndAFilePastItIsNamed)
{
    const auto created = createAccount();
    AppServices services = OperationsTest::services(m_rig);
    // Every file is answered with all its request allows: for 16 bytes of
    // "image", a PDF of some megabytes, a page of text and the largest first
    // page, of noise. Two such drafts fit in the budget, a third does not.
    services.imports.readerProgram = QStringLiteral(KESTROVALEN_TEST_READER_BIN);
    const qint64 budget = qint64(100) << 20;
    services.imports.draftBytes = budget;
    auto model = modelWith(services, m_rig);

    QStringList files;
    for (int n = 1; n <= 5; ++n)
        files << writeFile(QStringLiteral("Bild%1.png").arg(n), QByteArray("READER-FULL-000") + QByteArray::number(n));
    const QStringList& shown = model->refusals();
    model->importFiles(files);
    qint64 most = 0;
    waitUntil([&] {
        most = std::max(most, model->importMemory());
        return model->pendingImports() == 0;
    });
    EXPECT_LE(most, budget);
    ASSERT_EQ(model->drafts().size(), 2);
    qint64 drafts = 0;
    for (const ImportDraft& draft : model->drafts()) {
        EXPECT_EQ(draft.pdf.size(), (qint64(4) << 20) + 16 * 4096);
        EXPECT_TRUE(draft.pages.holdsPackedFirst());
        drafts += modelwork::heldBytes(draft);
    }
    // What is held is what the drafts hold, each well past 32 MiB.
    EXPECT_EQ(model->importMemory(), drafts);
    EXPECT_GT(drafts, qint64(64) << 20);
    ASSERT_EQ(shown.size(), 3);
    for (const QString& line : shown)
        EXPECT_TRUE(line.endsWith(DraftsFullError().message())) << line.toStdString();
    EXPECT_EQ(QStringList(shown).replaceInStrings(QRegularExpression(QStringLiteral(":.*")), QString()),
        (QStringList {QStringLiteral("„Bild3.png“"), QStringLiteral("„Bild4.png“"), QStringLiteral("„Bild5.png“")}));

    // The drafts reviewed, there is room again.
    model->discardAll();
    waitUntil([&] { return model->importMemory() == 0; });
    model->importFiles({files.at(2)});
    waitUntil([&] { return model->pendingImports() == 0; });
    EXPECT_EQ(titles(model->drafts()), QStringList {QStringLiteral("Bild3")});
    EXPECT_EQ(shown.size(), 3);
}

// Readers that answer a file of a few bytes as a document of 500 pages, and
// files of some kilobytes with a megabyte of text on each of 500 pages, or
// with a line more than an answer may bring: the application takes no more
// pages than a file's bytes can hold nor more text than it keeps of a file,
// makes room for each answer before it is asked, keeps the first part and
// says so in the draft, names what it refuses, and stays within its budget
// and its threads. Beside them, documents any viewer opens that hold as
// much text for their bytes are read in full, with the words pdftotext
// reads, and the letter behind them is imported.
TEST_F(HostileImportTest, AnswersPastWhatAFileCanHoldAreRefusedWithinTheApplicationsMemory)
{
    const auto created = createAccount();
    AppServices services = OperationsTest::services(m_rig);
    services.imports.readerProgram = QStringLiteral(KESTROVALEN_TEST_READER_BIN);
    auto model = modelWith(services, m_rig);

    const QByteArray pdf = "\n%PDF-1.4\n%%EOF\n";
    const QByteArray padding(8 << 10, ' ');
    struct Row {
        QString name;
        QByteArray bytes;
        QString refusal; // empty: a draft
        QString notice; // the draft's; empty: read in full
    };
    const auto tooMuch = [](const char* name) {
        return ReaderError(ReaderError::Case::tooMuchText, QLatin1String(name)).message();
    };
    const QList<Row> rows {
        {QStringLiteral("Lang.pdf"), "READER-LONG" + pdf, ReaderError(ReaderError::Case::damaged, QStringLiteral("Lang.pdf")).message()},
        {QStringLiteral("Tabelle.pdf"), documentFixture(QStringLiteral("spreadsheet.pdf"))},
        {QStringLiteral("Gepolstert.pdf"), "READER-LONG" + pdf + padding, {},
            QStringLiteral("Nur die ersten 64 von 500\u00A0Seiten wurden gelesen: zu viel Text.")},
        {QStringLiteral("Formulare.pdf"), documentFixture(QStringLiteral("formpad.pdf"))},
        {QStringLiteral("Zuviel.pdf"), "READER-LONG-PAST-0" + pdf + padding, tooMuch("Zuviel.pdf")},
        {QStringLiteral("Buch.pdf"), documentFixture(QStringLiteral("book.pdf"))},
        {QStringLiteral("Zuviel danach.pdf"), "READER-LONG-PAST-16" + pdf + padding, {},
            QStringLiteral("Nur die ersten 16 von 500\u00A0Seiten wurden gelesen: zu viel Text.")},
        {QStringLiteral("Anfang.pdf"), "READER-PART" + pdf, {},
            QStringLiteral("Nur der Anfang der ersten Seite wurde gelesen: zu viel Text.")},
        {QStringLiteral("Brief.pdf"), textPdf({kLetter})},
    };
    QStringList files;
    QStringList refused;
    QStringList drafts;
    for (const Row& row : rows) {
        ASSERT_FALSE(row.bytes.isEmpty()) << row.name.toStdString();
        files << writeFile(row.name, row.bytes);
        (row.refusal.isEmpty() ? drafts : refused) << (row.refusal.isEmpty() ? QFileInfo(row.name).completeBaseName() : row.refusal);
    }
    // The most this process holds from here on, as the kernel counts it:
    // what it held before (other tests of this program) and what these
    // imports add, no more than the budget they share, where one file that
    // said it had 500 pages took the application to 892 MiB.
    const qint64 before = residentKib("VmRSS");
    ASSERT_TRUE(QFile::exists(QStringLiteral("/proc/self/clear_refs")));
    {
        QFile peak(QStringLiteral("/proc/self/clear_refs"));
        ASSERT_TRUE(peak.open(QIODevice::WriteOnly) && peak.write("5") == 1);
    }
    model->importFiles(files);
    waitUntil([&] { return model->pendingImports() == 0; });

    EXPECT_EQ(model->refusals().join('\n').toStdString(), refused.join('\n').toStdString());
    // In any order: a draft waits a second at most for a file before it.
    QStringList made = titles(model->drafts());
    made.sort();
    drafts.sort();
    ASSERT_EQ(made, drafts);
    for (const Row& row : rows) {
        const auto draft = std::find_if(model->drafts().cbegin(), model->drafts().cend(),
            [&](const ImportDraft& d) { return d.document.title == QFileInfo(row.name).completeBaseName(); });
        if (draft == model->drafts().cend())
            continue;
        EXPECT_EQ(draft->notice.value_or(QString()), row.notice) << row.name.toStdString();
        if (row.notice.isEmpty())
            EXPECT_TRUE(sortedWords(draft->document.text) == pdftotextWords(row.bytes)) << row.name.toStdString();
        EXPECT_LE(heldBytes(draft->lines), detail::reader::kMaxReadingText) << row.name.toStdString();
    }
    EXPECT_LE(residentKib("VmHWM") - before, services.imports.draftBytes >> 10);
    bool ran = false;
    std::thread([&ran] { ran = true; }).join();
    EXPECT_TRUE(ran);
}

// A reader a file took over starts as many threads as it can: it stays within
// a few of its own whatever the user's limit, and the application then starts
// a thread and imports the next file.
TEST_F(HostileImportTest, AReadersThreadBombLeavesTheApplicationItsThreadsAndTheNextFileIsImported)
{
    const auto created = createAccount();
    AppServices services = OperationsTest::services(m_rig);
    services.imports.readerProgram = QStringLiteral(KESTROVALEN_TEST_READER_BIN);
    services.imports.filesAtOnce = 1;
    auto model = modelWith(services, m_rig);

    model->importFiles({writeFile(QStringLiteral("Bombe.pdf"), "READER-THREAD-BOMB")});
    waitUntil([&] { return model->pendingImports() == 0; });
    ASSERT_EQ(model->drafts().size(), 1) << model->refusals().join('\n').toStdString();
    const QString said = model->drafts().first().document.text;
    const int threads = said.section(QLatin1Char(' '), 1).toInt();
    EXPECT_GE(threads, 1) << said.toStdString();
    EXPECT_LE(threads, readerTasksLimited() ? detail::reader::kMaxTasks : 4) << said.toStdString();

    bool ran = false;
    std::thread([&ran] { ran = true; }).join();
    EXPECT_TRUE(ran);
    model->importFiles({writeFile(QStringLiteral("Brief.pdf"), textPdf({kLetter}))});
    waitUntil([&] { return model->pendingImports() == 0; });
    EXPECT_TRUE(model->refusals().isEmpty()) << model->refusals().join('\n').toStdString();
    ASSERT_EQ(titles(model->drafts()), (QStringList {QStringLiteral("Bombe"), QStringLiteral("Brief")}));
    EXPECT_EQ(model->drafts().last().document.text, kLetter.join(QLatin1Char('\n')));
}

// A file that takes long to read, a reader that never answers or a long book
// whose later pages are not read yet, is dropped first with three letters:
// the letters' drafts come while it is still read, in the order given, each
// after a moment's wait for it, and the review names it as still read.
TEST_F(HostileImportTest, ASlowFileHoldsBackNoOtherAndIsNamedAsStillRead)
{
    const auto created = createAccount();
    QList<QStringList> book;
    for (int page = 1; page <= 150; ++page)
        book << (QStringList(kLetter).replaceInStrings(QStringLiteral("Vielen Dank"), QStringLiteral("Seite %1").arg(page)));
    const struct {
        QString name;
        QByteArray bytes;
    } slow[] {
        {QStringLiteral("Haengt.pdf"), "READER-HANG"},
        // Its first hundred pages are read, the reader of the next ones never answers.
        {QStringLiteral("Buch.pdf"), textPdf(book) + "%READER-HANG-RANGE-2\n"},
    };
    for (const auto& [name, bytes] : slow) {
        SCOPED_TRACE(name.toStdString());
        ModelRig rig;
        // The slow file's deadline runs on a clock that moves only when the test moves it.
        auto now = std::make_shared<std::atomic<qint64>>(0);
        auto model = startedModel(rig, [&](AppServices& services) {
            services.imports.readerProgram = QStringLiteral(KESTROVALEN_TEST_READER_BIN);
            services.imports.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::hours(now->load())); };
        });
        QStringList files {writeFile(name, bytes)};
        for (int n = 1; n <= 3; ++n)
            files << writeFile(QStringLiteral("Brief %1.pdf").arg(n), textPdf({kLetter}));
        model->importFiles(files);

        // The letters are read beside it and wait a moment for it.
        waitUntil([&] { return model->filesBeingRead() == QStringList {name} && model->pendingImports() == 4; });
        EXPECT_TRUE(model->drafts().isEmpty());
        rig.scheduler.advance(std::chrono::seconds(1));
        EXPECT_EQ(titles(model->drafts()),
            (QStringList {QStringLiteral("Brief 1"), QStringLiteral("Brief 2"), QStringLiteral("Brief 3")}));
        EXPECT_EQ(model->pendingImports(), 1);
        EXPECT_EQ(model->filesBeingRead(), QStringList {name});
        {
            ReviewSheet sheet(model.get(), model->drafts().first().id);
            EXPECT_EQ(sheet.findChild<QLabel*>(QStringLiteral("stillReadingName"))->text(),
                QStringLiteral("„") + name + QStringLiteral("“ wird noch gelesen …"));
            EXPECT_EQ(sheet.findChild<QLabel*>(QStringLiteral("progressBadge"))->text(), QStringLiteral("1 von 4"));
        }

        // Given up at its deadline, it is named; the letters stay as they are.
        waitUntil([&] {
            if (!model->refusals().isEmpty())
                return true;
            now->fetch_add(1);
            return false;
        });
        waitUntil([&] { return model->pendingImports() == 0; });
        EXPECT_EQ(model->refusals(), QStringList {ReaderError(ReaderError::Case::tooSlow, name).message()});
        EXPECT_EQ(titles(model->drafts()),
            (QStringList {QStringLiteral("Brief 1"), QStringLiteral("Brief 2"), QStringLiteral("Brief 3")}));
        EXPECT_TRUE(model->filesBeingRead().isEmpty());
    }
}

// Two files that take long at the front of a drop, readers that never answer
// or long scans: once they have been read a while, the files behind them are
// read beside them, and their drafts come first, each after a moment's wait
// for them; long scans that end afterwards follow in the order given.
TEST_F(HostileImportTest, FilesBehindTwoThatTakeLongAreReadBesideThem)
{
    const auto created = createAccount();
    const QByteArray payslip = textPdf({{QStringLiteral("Musterwerk GmbH"), QStringLiteral("Entgeltabrechnung Maerz 2026"),
        QStringLiteral("Gesamtbrutto 4.250,00"), QStringLiteral("Lohnsteuer 629,00"),
        QStringLiteral("Nettoverdienst 2.702,50"), QStringLiteral("Auszahlungsbetrag 2.662,50")}});
    const struct {
        QByteArray reader; // as the long files' readers name themselves
        QByteArray bytes;
        QList<std::pair<QString, QByteArray>> behind;
        QStringList drafts;
    } cases[] {
        {"hangs", "READER-HANG",
            {{QStringLiteral("Brief 1"), textPdf({kLetter})}, {QStringLiteral("Brief 2"), textPdf({kLetter})}},
            {QStringLiteral("Brief 1"), QStringLiteral("Brief 2")}},
        // Waiting until the test lets them go on.
        {"gated", "READER-GATE\n" + textPdf({kLetter}), {{QStringLiteral("Lohn"), payslip}},
            {QStringLiteral("Lohnabrechnung März 2026")}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.reader.toStdString());
        ModelRig rig;
        auto model = startedModel(rig, [](AppServices& services) {
            services.imports.readerProgram = QStringLiteral(KESTROVALEN_TEST_READER_BIN);
        });
        const QStringList slow {QStringLiteral("Scan 1.pdf"), QStringLiteral("Scan 2.pdf")};
        QStringList files;
        for (const QString& name : slow)
            files << writeFile(name, row.bytes);
        for (const auto& [name, bytes] : row.behind)
            files << writeFile(name + QStringLiteral(".pdf"), bytes);
        model->importFiles(files);

        waitUntil([&] { return readersNamed(row.reader).size() == 2; });
        EXPECT_EQ(model->filesBeingRead(), slow);
        // Read a while, they give their places up; what is behind is read
        // (it is no longer named once read) and waits a moment for them.
        rig.scheduler.advance(std::chrono::seconds(2));
        waitUntil([&] { return model->filesBeingRead() == slow; });
        EXPECT_TRUE(model->drafts().isEmpty());
        rig.scheduler.advance(std::chrono::seconds(1));
        EXPECT_EQ(titles(model->drafts()), row.drafts);
        EXPECT_EQ(model->pendingImports(), 2);
        EXPECT_EQ(model->filesBeingRead(), slow);

        if (row.reader == "gated") {
            for (const pid_t reader : readersNamed(row.reader))
                ::kill(reader, SIGUSR1);
            waitUntil([&] { return model->pendingImports() == 0; });
            EXPECT_EQ(titles(model->drafts()), (row.drafts + QStringList {QStringLiteral("Scan 1"), QStringLiteral("Scan 2")}));
        }
        EXPECT_TRUE(model->refusals().isEmpty()) << model->refusals().join('\n').toStdString();
    }
}

// Three readers that never answer: two hold their places, the third is read
// beside them once they took long, and no more than that; the file behind
// them waits. The veil and then the review sheet stop them one by one, each
// with a button that Tab reaches, by its accessible action, a click and a
// key: each is named as not imported, its reader is ended, and the letter
// behind them is read and kept.
TEST_F(HostileImportTest, AFileStoppedFromTheVeilOrTheReviewIsNamedAndTheNextGoesOn)
{
    const auto created = createAccount();
    auto model = startedModel(m_rig, [](AppServices& services) {
        services.imports.readerProgram = QStringLiteral(KESTROVALEN_TEST_READER_BIN);
    });
    MainWindow window(model.get());
    window.show();
    window.activateWindow();
    waitUntil([&] { return QApplication::activeWindow() == &window; });

    const QStringList hanging {QStringLiteral("Haengt 1.pdf"), QStringLiteral("Haengt 2.pdf"), QStringLiteral("Haengt 3.pdf")};
    QStringList files;
    for (const QString& name : hanging)
        files << writeFile(name, "READER-HANG");
    files << writeFile(QStringLiteral("Brief.pdf"), textPdf({kLetter}));
    model->importFiles(files);
    waitUntil([&] { return readersNamed("hangs").size() == 2; });
    m_rig.scheduler.advance(std::chrono::seconds(2));
    waitUntil([&] { return readersNamed("hangs").size() == 3; });
    m_rig.scheduler.advance(std::chrono::seconds(2));
    EXPECT_EQ(model->filesBeingRead(), hanging);
    EXPECT_EQ(model->pendingImports(), 4);

    // The veil: a button for each file, named for a screen reader.
    auto* veil = window.findChild<RecognizingOverlay*>();
    ASSERT_TRUE(veil && veil->isVisible());
    QList<QPushButton*> stops = veil->findChildren<QPushButton*>(QStringLiteral("stopReading"));
    ASSERT_EQ(stops.size(), 3);
    for (qsizetype i = 0; i < stops.size(); ++i)
        EXPECT_EQ(stops[i]->accessibleName(), StillReading::stopName(hanging[i]));
    const auto tabTo = [](QWidget* target) {
        for (int presses = 0; presses < 200 && QApplication::focusWidget() != target; ++presses)
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : target->window(), Qt::Key_Tab);
        return QApplication::focusWidget() == target;
    };
    EXPECT_TRUE(tabTo(stops[0]));
    QAccessibleInterface* first = QAccessible::queryAccessibleInterface(stops[0]);
    ASSERT_TRUE(first && first->actionInterface());
    EXPECT_EQ(first->text(QAccessible::Name), StillReading::stopName(hanging[0]));
    first->actionInterface()->doAction(QAccessibleActionInterface::pressAction());

    // Its reader ends, and the letter is read in its place; its draft waits
    // a moment for the files before it that are still read.
    waitUntil([&] { return readersNamed("hangs").size() == 2 && model->pendingImports() == 3
                        && model->filesBeingRead() == hanging.mid(1); });
    EXPECT_EQ(model->refusals(),
        QStringList {QStringLiteral("„Haengt 1.pdf“ wurde nicht importiert, das Lesen wurde abgebrochen.")});
    if (auto* alert = window.findChild<QMessageBox*>(QStringLiteral("alert")))
        alert->accept();
    m_rig.scheduler.advance(std::chrono::seconds(1));
    ASSERT_EQ(titles(model->drafts()), QStringList {QStringLiteral("Brief")});

    // The review sheet names the two still read, each with its button.
    ReviewSheet* sheet = nullptr;
    waitUntil([&] { return (sheet = window.findChild<ReviewSheet*>()) && sheet->isVisible(); });
    sheet->activateWindow();
    waitUntil([&] { return QApplication::activeWindow() == sheet; });
    QStringList named;
    for (const QLabel* label : sheet->findChildren<QLabel*>(QStringLiteral("stillReadingName")))
        named << label->text();
    EXPECT_EQ(named, (QStringList {QStringLiteral("„Haengt 2.pdf“ wird noch gelesen …"),
                         QStringLiteral("„Haengt 3.pdf“ wird noch gelesen …")}));
    stops = sheet->findChildren<QPushButton*>(QStringLiteral("stopReading"));
    ASSERT_EQ(stops.size(), 2);
    EXPECT_TRUE(tabTo(stops[0]));
    QTest::mouseClick(stops[0], Qt::LeftButton);
    // The focus goes on to the next file's button, and a key stops that one.
    waitUntil([&] { return model->filesBeingRead() == hanging.mid(2); });
    ASSERT_EQ(QApplication::focusWidget(), stops[1]);
    QTest::keyClick(stops[1], Qt::Key_Space);

    waitUntil([&] { return model->pendingImports() == 0 && readersNamed("hangs").isEmpty(); });
    // Each as its reader ended.
    QStringList refused = model->refusals();
    refused.sort();
    EXPECT_EQ(refused,
        (QStringList {QStringLiteral("„Haengt 2.pdf“ wurde nicht importiert, das Lesen wurde abgebrochen."),
            QStringLiteral("„Haengt 3.pdf“ wurde nicht importiert, das Lesen wurde abgebrochen.")}));
    EXPECT_EQ(titles(model->drafts()), QStringList {QStringLiteral("Brief")});
    EXPECT_EQ(model->drafts().first().document.text, kLetter.join(QLatin1Char('\n')));
    EXPECT_TRUE(sheet->findChild<StillReading*>()->isHidden());
}
