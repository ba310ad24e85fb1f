// The long tasks (archive export and import, tax-year export, scan
// compaction) and the account operations through the model, on the real
// server, the real keychain and real files.
#include "ModelFixture.h"
#include "support/RecognitionFixtures.h"
#include "kit/storage/VaultTestSupport.h"

#include "kit/crypto/Keychain.h"
#include "kit/model/TaxYear.h"
#include "kit/core/UuidText.h"
#include "kit/storage/Archive.h"
#include "kit/storage/Vault.h"

#include "app/model/ThumbnailCache.h"
#include "app/platform/Clipboard.h"
#include "kit/network/ServerClient.h"

#include <QClipboard>
#include <QDirIterator>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtEndian>

using namespace kestrovalen;
using namespace kestrovalen::test;
using namespace std::chrono_literals;

namespace {

// Drives the app's model through its slow tasks and account changes, then checks what the user
// would see and what lies on disk. Dialog answers are queued before the call that opens the
// dialog. The call may return while its task still runs, so the tests wait on model state such as
// the archive progress before they look at messages, vault contents and files. A second account, a
// second vault or an extra server process stands in for the outside world. The helper here returns
// empty bytes for a file that cannot be opened, so a missing file shows up as a failed comparison.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The month alone decides title and dates, so payslipOf(1) built for two accounts describes the
// same payslip. Both dates lie in 2025, which puts these documents into the 2025 tax-year export.
Document payslipOf(int month)
{
    return makeDocument(QStringLiteral("Lohn %1").arg(month), utc(2025, 12, 1), utc(2025, month, 1));
}

// Returns at once when no progress is set. Call it only after the task is known to have started,
// otherwise the checks that follow run before the work is done.
void waitForLongTask(const AppModel& model)
{
    waitUntil([&] { return !model.archiveProgress(); });
}

} // namespace

TEST_F(OperationsTest, ArchivesGoOutAndComeBackAndAnotherAccountsArchiveAsksForItsKey)
{
    const auto created = createAccount();
    auto model = startedModel();
    model->vault()->add(payslipOf(1), textPdf({{QStringLiteral("Januar")}}));
    model->vault()->add(payslipOf(2), textPdf({{QStringLiteral("Februar")}}));
    // The documents went straight into the vault, past the model, so the model has to reload
    // before it lists them.
    await(model->reload());

    const QString path = m_files.filePath(QStringLiteral("sicherung.kestrovalen"));
    // The save panel takes its answer from this queue, so the path must be there before the export
    // is called.
    m_dialogs.saves.push_back(path);
    model->exportArchivePanel();
    // The export sets its progress before it returns. That is why waitForLongTask can be used
    // further down without first waiting for a start.
    ASSERT_TRUE(model->archiveProgress());
    EXPECT_EQ(model->archiveProgress()->title, QStringLiteral("Archiv wird erstellt …"));
    EXPECT_EQ(model->archiveProgress()->total, 2);
    EXPECT_TRUE(m_dialogs.suggested.last().startsWith(QStringLiteral("Kestrovalen-Archiv ")));
    EXPECT_TRUE(m_dialogs.suggested.last().endsWith(QStringLiteral(".kestrovalen")));
    // While it runs, no second archive task starts.
    const qsizetype asked = m_dialogs.asked.size();
    model->exportArchivePanel();
    model->openArchive(path);
    model->importFiles({path});
    model->exportTaxYear(2025);
    EXPECT_EQ(m_dialogs.asked.size(), asked);
    waitForLongTask(*model);
    ASSERT_TRUE(model->archiveMessage()) << model->error().value_or(QString()).toStdString();
    EXPECT_TRUE(model->archiveMessage()->startsWith(QStringLiteral("2 Dokumente gesichert (")));
    EXPECT_TRUE(model->archiveMessage()->endsWith(QStringLiteral("). Das Archiv öffnet nur dein Notfallschlüssel.")));
    EXPECT_FALSE(model->foreignArchive());

    // This account's own archive again: nothing new.
    model->openArchive(path);
    // Opening an archive sets the progress later, not inside the call. Without this wait,
    // waitForLongTask could see no progress yet and return before the import had begun.
    waitUntil([&] { return model->archiveProgress().has_value(); });
    waitForLongTask(*model);
    EXPECT_EQ(model->archiveMessage(), QStringLiteral("Alle 2 Dokumente sind schon in Kestrovalen. Nichts geändert."));

    // Another account's archive waits for that account's key.
    TestAccount other;
    const QString otherPath = m_files.filePath(QStringLiteral("fremd.kestrovalen"));
    {
        // The directory is declared before the vault, so the vault is destroyed first. After the
        // block only the exported archive is left of the other account's data.
        QTemporaryDir root;
        auto vault = other.open(root.path());
        vault->add(payslipOf(3), textPdf({{QStringLiteral("Maerz")}}));
        vault->add(payslipOf(1), textPdf({{QStringLiteral("Januar")}})); // the same file as here
        (void)vault->exportArchive(otherPath, [](qint64, qint64) {});
    }
    // The spy is connected before the archive is opened, so even a progress that appears and
    // vanishes again would be counted. The count of zero below shows that the wait for the key
    // happens without a running task.
    QSignalSpy progress(model.get(), &AppModel::archiveProgressChanged);
    model->openArchive(otherPath);
    waitUntil([&] { return model->foreignArchive().has_value(); });
    EXPECT_EQ(progress.count(), 0);
    EXPECT_EQ(model->foreignArchive()->header.accountID, other.keys.accountID());
    // Copied out now because the next line clears the optional that holds the header.
    const qint64 total = model->foreignArchive()->header.documentCount;
    model->setForeignArchive(std::nullopt);
    await(model->importArchive(otherPath, other.recoveryKey, total));
    // The archive holds two documents: March is new, January has the same content as the one here.
    // That gives one imported and one already present.
    EXPECT_EQ(model->archiveMessage(),
        QStringLiteral("1 Dokument importiert, 1 war schon da. Das neue wird jetzt verschlüsselt auf deinen "
                       "Server übertragen."));
    // Two documents from the start plus March; January was not added a second time.
    EXPECT_EQ(model->documents().size(), 3);
    EXPECT_FALSE(model->archiveProgress());

    // A file that is no archive: its error, no progress, no sheet.
    model->setError(std::nullopt);
    model->openArchive(writeFile(QStringLiteral("brief.kestrovalen"), "Hallo"));
    waitUntil([&] { return model->error().has_value(); });
    EXPECT_FALSE(model->foreignArchive());
    EXPECT_FALSE(model->archiveProgress());
}

// An import that stops halfway keeps what came in before, shows it, and
// says that the rest is missing.
TEST_F(OperationsTest, AnImportCutShortShowsWhatCameInAndSaysTheRestDidNot)
{
    const auto created = createAccount();
    auto model = startedModel();
    TestAccount other;
    const QString whole = m_files.filePath(QStringLiteral("ganz.kestrovalen"));
    {
        QTemporaryDir root;
        auto vault = other.open(root.path());
        for (int month = 1; month <= 3; ++month)
            vault->add(payslipOf(month), textPdf({{QStringLiteral("Abrechnung %1").arg(month)}}));
        (void)vault->exportArchive(whole, [](qint64, qint64) {});
    }
    // Header, then a document record and its one chunk per document: cut
    // inside the third document's record.
    const QByteArray bytes = fileBytes(whole);
    // The first 12 bytes end with the header's length as a big-endian number at offset 8, and the
    // header follows them. With a header of 200 bytes, the first record starts at 12 + 200 = 212.
    qsizetype at = 12 + qFromBigEndian<quint32>(bytes.constData() + 8);
    // Each record is a 4-byte big-endian length and then that many bytes. Two documents take two
    // records each, so four steps end at the start of the third document's record.
    for (int record = 0; record < 4; ++record)
        at += 4 + qFromBigEndian<quint32>(bytes.constData() + at);
    // Ten more bytes keep the third record's length field and six bytes of its content. The reader
    // therefore learns of a record that it cannot read to its end, instead of finding a file that
    // stops neatly between two records.
    const QString cut = writeFile(QStringLiteral("kurz.kestrovalen"), bytes.left(at + 10));

    // The total of 3 is what the uncut archive would announce, while only two documents can be
    // read from this one.
    await(model->importArchive(cut, other.recoveryKey, 3));
    EXPECT_EQ(model->error(),
        QStringLiteral("Das Archiv ist unvollständig. Vielleicht wurde es nicht ganz kopiert. 2 Dokumente aus dem "
                       "Archiv wurden schon übernommen, die übrigen nicht. Ein neuer Import übernimmt nur, was noch "
                       "fehlt."));
    EXPECT_EQ(model->documents().size(), 2);
    EXPECT_FALSE(model->archiveProgress());
}

// Covers repeated exports into one folder, the exact bytes written, an unwritable target, a file
// that cannot be obtained, and a cancelled panel.
TEST_F(OperationsTest, TaxYearExportWritesFolderSummaryAndFilesAndStopsCleanly)
{
    const auto created = createAccount();
    auto model = startedModel();
    QList<QByteArray> files;
    for (int month = 1; month <= 3; ++month) {
        files << textPdf({{QStringLiteral("Abrechnung %1").arg(month)}});
        model->vault()->add(payslipOf(month), files.last());
    }
    syncFully(*model);
    // Taken before April is added further down, so the comparison loop runs over the first three
    // payslips.
    const QList<TaxYear::Entry> entries = TaxYear::entries(2025, model->documents());
    ASSERT_EQ(entries.size(), 3);

    const QString chosen = m_files.filePath(QStringLiteral("Export"));
    QDir().mkpath(chosen);
    // The same parent folder is chosen three times. Later runs must not overwrite the earlier ones
    // but get a numbered folder of their own, which the revealed paths confirm.
    for (int run = 1; run <= 3; ++run) {
        m_dialogs.folders.push_back(chosen);
        model->exportTaxYear(2025);
        ASSERT_TRUE(model->archiveProgress());
        EXPECT_EQ(model->archiveProgress()->title, QStringLiteral("Steuerjahr 2025 wird exportiert …"));
        waitForLongTask(*model);
        ASSERT_FALSE(model->error()) << model->error()->toStdString();
    }
    const QString folder = QDir(chosen).filePath(QStringLiteral("Kestrovalen Steuerjahr 2025"));
    EXPECT_EQ(m_revealed, (QStringList {folder, folder + QStringLiteral(" (2)"), folder + QStringLiteral(" (3)")}));
    // The summary starts with the three bytes of the UTF-8 byte order mark, followed by the same
    // text that summaryCSV returns for these documents.
    EXPECT_EQ(fileBytes(QDir(folder).filePath(QStringLiteral("Übersicht 2025.csv"))),
        QByteArray("\xEF\xBB\xBF") + TaxYear::summaryCSV(2025, model->documents()).toUtf8());
    for (const TaxYear::Entry& entry : entries) {
        // Exported files are plain copies: they must equal what the vault returns for the
        // document, at the folder and name given by its entry.
        const QByteArray written = fileBytes(QDir(folder).filePath(entry.folder + u'/' + entry.fileName));
        EXPECT_EQ(written, model->vault()->file(entry.document.id)) << entry.fileName.toStdString();
    }

    // A folder that cannot be written: its error, nothing shown.
    m_revealed.clear();
    // On Linux no ordinary folder can be created in /proc, not even by root, so the failure does
    // not depend on the rights of the user running the tests.
    m_dialogs.folders.push_back(QStringLiteral("/proc"));
    model->exportTaxYear(2025);
    waitForLongTask(*model);
    EXPECT_TRUE(model->error());
    EXPECT_TRUE(m_revealed.isEmpty());
    model->setError(std::nullopt);

    // The third file is neither here nor on the server: the first two and the
    // summary stay, the export stops.
    Document lost = payslipOf(4);
    model->vault()->add(lost, textPdf({{QStringLiteral("April")}}));
    // The encrypted file is removed while the vault's entry stays, so the document is still listed
    // for export but has no local content.
    QFile::remove(model->vault()->blobPath(lost.id));
    await(model->reload());
    const QString partial = m_files.filePath(QStringLiteral("Teil"));
    QDir().mkpath(partial);
    m_dialogs.folders.push_back(partial);
    model->exportTaxYear(2025);
    waitForLongTask(*model);
    EXPECT_TRUE(model->error());
    EXPECT_TRUE(m_revealed.isEmpty());
    const QString partialFolder = QDir(partial).filePath(QStringLiteral("Kestrovalen Steuerjahr 2025"));
    EXPECT_TRUE(QFile::exists(QDir(partialFolder).filePath(QStringLiteral("Übersicht 2025.csv"))));
    int written = 0;
    // The search goes into subfolders because the documents are written below the folder named in
    // their entry, while the summary lies at the top.
    for (QDirIterator it(partialFolder, QDir::Files, QDirIterator::Subdirectories); it.hasNext(); it.next())
        ++written;
    // One summary and the payslips of January to March make four files. April adds none, not even
    // an empty or partial one.
    EXPECT_EQ(written, 1 + 3);

    // Cancelling the panel touches nothing.
    model->exportTaxYear(2025);
    // The progress would be set within the call once a folder was chosen, so checking right away
    // is enough.
    EXPECT_FALSE(model->archiveProgress());
}

// Another computer replaced a document's file, and this one has neither
// pulled that nor holds a copy of the file: opening it, its thumbnail, the
// tax-year export and a backup each get the new file, not a tampering error.
TEST_F(OperationsTest, AFileReplacedOnAnotherComputerIsReadAsItsNewVersion)
{
    const auto created = createAccount();
    auto model = startedModel();
    Vault& here = *model->vault();
    Document doc = here.add(payslipOf(1), textPdf({{QStringLiteral("Januar")}}));
    // The document has to be on the server before the second vault can pull it.
    syncFully(*model);
    QTemporaryDir elsewhere;
    // A second computer of the same account: same record, keys and master, but its own sign-in and
    // its own directory, so the two vaults share data only through the server.
    Vault other(here.record(), here.keys(), here.master(),
        ServerClient(QUrl(m_server.baseUrl())).signIn(here.keys(), QStringLiteral("Zweiter Rechner")), elsewhere.path());
    (void)other.sync();
    int version = 0;
    // Puts a new version on the server and takes the local file away. The counter makes the
    // content differ on each call, so a step below cannot pass with the version fetched by the
    // step before.
    const auto replacedElsewhere = [&] {
        const QByteArray file = textPdf({{QStringLiteral("Januar, Fassung %1").arg(++version)}});
        // The hash comes from the other vault's current snapshot, not from doc, which still
        // describes the first version after several replacements.
        other.replaceFile(doc.id, file, *other.snapshot().entries.at(doc.id).doc.contentHash);
        (void)other.sync();
        // Without this the vault here could answer from its own old copy and the test would not
        // reach the server.
        QFile::remove(here.blobPath(doc.id));
        return file;
    };

    QByteArray expected = replacedElsewhere();
    QFuture<QByteArray> opened = model->file(doc);
    await(opened);
    // A future that ended without a result would make the read below fail, so the count is checked
    // first.
    ASSERT_EQ(opened.resultCount(), 1);
    EXPECT_EQ(opened.result(), expected);

    expected = replacedElsewhere();
    // The cache loads its files through the model, so a thumbnail takes the same route as opening
    // the document.
    ThumbnailCache thumbnails([&](const Document& document) { return model->file(document); });
    AppServices::ImportLimits limits;
    // A clock that stands still keeps a slow machine from running into a drawing deadline.
    limits.clock = [] { return std::chrono::steady_clock::time_point(); };
    thumbnails.setLimits(limits);
    QFuture<std::optional<QImage>> drawn = thumbnails.image(doc);
    await(drawn);
    EXPECT_TRUE(drawn.result().has_value());
    // An image alone does not tell which version was drawn. The vault returning the new bytes
    // does.
    EXPECT_EQ(here.file(doc.id), expected);

    expected = replacedElsewhere();
    const QString chosen = m_files.filePath(QStringLiteral("Steuer"));
    QDir().mkpath(chosen);
    m_dialogs.folders.push_back(chosen);
    model->exportTaxYear(2025);
    waitForLongTask(*model);
    ASSERT_FALSE(model->error()) << model->error()->toStdString();
    // Read after the export, so folder and file name come from the model's present state of the
    // document.
    const TaxYear::Entry entry = TaxYear::entries(2025, model->documents()).front();
    EXPECT_EQ(fileBytes(QDir(chosen).filePath(QStringLiteral("Kestrovalen Steuerjahr 2025/") + entry.folder + u'/'
                  + entry.fileName)),
        expected);

    expected = replacedElsewhere();
    const QString backup = m_files.filePath(QStringLiteral("sicherung.kestrovalen"));
    m_dialogs.saves.push_back(backup);
    model->exportArchivePanel();
    waitForLongTask(*model);
    ASSERT_FALSE(model->error()) << model->error()->toStdString();
    // The check reads the vault here, not the archive: after the backup it has to hold the new
    // version.
    EXPECT_EQ(here.file(doc.id), expected);
}

// Runs one compaction over three large files, of which the first hangs the reader, the second
// crashes it and the third can be shrunk. Neither failure may end the run.
TEST_F(OperationsTest, LargeScansAreCompactedInAReaderAfterConfirmation)
{
    const auto created = createAccount();
    // The test's reader, whose deadlines run on a clock that moves only
    // when the test moves it.
    auto now = std::make_shared<std::atomic<qint64>>(0);
    // The clock's value is shared with the function given to the services, so it lives as long as
    // either side needs it. It is atomic because the clock may be read from another thread.
    auto model = startedModel(m_rig, [now](AppServices& services) {
        services.imports.readerProgram = QStringLiteral(KESTROVALEN_TEST_READER_BIN);
        services.imports.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::hours(now->load())); };
    });
    // A page of grain stays large as a JPEG: a scan worth compacting.
    QImage grain(2480, 3508, QImage::Format_Grayscale8);
    for (int y = 0; y < grain.height(); ++y) {
        uchar* line = grain.scanLine(y);
        for (int x = 0; x < grain.width(); ++x)
            line[x] = uchar(QRandomGenerator::global()->bounded(256));
    }
    const QByteArray scan = imagePdf({grain}, 300);
    // Only PDFs above this size count as large scans, so a smaller result would leave the test
    // with nothing to compact.
    ASSERT_GT(scan.size(), 1'500'000);
    Document document = makeDocument(QStringLiteral("Scan"), utc(2026, 1, 1));
    document.fileType = QStringLiteral("application/pdf");
    const Document stored = model->vault()->add(document, scan);
    // A PDF below the threshold. It must not be counted, so largeScans reports three of the four
    // documents.
    Document small = makeDocument(QStringLiteral("Klein"));
    small.fileType = QStringLiteral("application/pdf");
    model->vault()->add(small, textPdf({{QStringLiteral("klein")}}));
    // Handled before the scan (the newest first): a file on which the
    // reader hangs, and one on which it crashes.
    for (const auto& [title, marker, day] : {std::tuple {"Hängt", "READER-HANG", 3}, std::tuple {"Stürzt", "READER-CRASH", 2}}) {
        Document failing = makeDocument(QString::fromUtf8(title), utc(2026, 1, day));
        failing.fileType = QStringLiteral("application/pdf");
        // The marker in front tells the test reader how to fail. The scan behind it keeps the file
        // above the size threshold, so it is picked at all.
        model->vault()->add(failing, QByteArray(marker) + "\n" + scan);
    }
    await(model->reload());
    ASSERT_EQ(model->largeScans().size(), 3);
    // The model holds one error at a time and the second replaces the first, so each is collected
    // as it is reported. The signal also comes when the error is cleared, hence the check for a
    // value.
    QStringList errors;
    QObject::connect(model.get(), &AppModel::errorChanged, [&] {
        if (model->error())
            errors << *model->error();
    });

    // A declined confirmation must start nothing, although the question with the number of
    // documents was asked.
    m_dialogs.confirms.push_back(false);
    model->compactLargeScans();
    EXPECT_FALSE(model->archiveProgress());
    EXPECT_TRUE(m_dialogs.messages.last().startsWith(QStringLiteral("3 Dokumente sind zusammen ")));

    m_dialogs.confirms.push_back(true);
    model->compactLargeScans();
    ASSERT_TRUE(model->archiveProgress());
    EXPECT_EQ(model->archiveProgress()->title, QStringLiteral("Scans werden verkleinert …"));
    // The hanging reader is ended at its deadline; the clock stands still
    // again before the scan's turn.
    waitUntil([&] {
        // Checked before the clock moves: once the first failure is seen, time stops and the
        // following files cannot run into their deadlines through this loop.
        if (!errors.isEmpty())
            return true;
        // One hour per poll, so the deadline passes without being waited out in real time.
        now->fetch_add(1);
        return false;
    });
    // The closing message marks the end of the whole run, after the crash and the scan have had
    // their turn.
    waitUntil([&] { return !m_dialogs.informed.isEmpty(); });
    // Each failure named its file, and the compaction went on to the scan.
    ASSERT_EQ(errors.size(), 2) << errors.join(u'|').toStdString();
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("„Hängt“"))) << errors[0].toStdString();
    EXPECT_TRUE(errors[1].startsWith(QStringLiteral("„Stürzt“"))) << errors[1].toStdString();
    EXPECT_TRUE(m_dialogs.informed.last().startsWith(QStringLiteral("Speicher gespart: 1 Scan: ")));
    EXPECT_FALSE(model->archiveProgress());
    // Fetched again by its id, because stored is a copy from before the compaction.
    const Document after = *model->document(stored.id);
    // The new file must be under 70 percent of the old size. A scan of 2,000,000 bytes would have
    // to end below 1,400,000.
    EXPECT_LT(after.fileSize, scan.size() * 7 / 10);
    EXPECT_EQ(after.text, stored.text);
}

// The threshold itself is excluded: 1,500,000 bytes is not a candidate, 1,500,001 is. The JPEG is
// far larger but is left out for its type.
TEST(ModelCompaction, OnlyPdfsAboveTheThresholdAreCandidates)
{
    QList<Document> documents;
    for (const auto& [type, size] : std::vector<std::pair<QString, qint64>> {{QStringLiteral("application/pdf"), 1'500'000},
             {QStringLiteral("application/pdf"), 1'500'001}, {QStringLiteral("image/jpeg"), 9'000'000}}) {
        Document document = makeDocument(QString::number(size));
        document.fileType = type;
        document.fileSize = size;
        documents << document;
    }
    ModelRig rig;
    AppServices services = rig.services();
    // Demo mode hands the model its documents directly, so sizes can be set freely without real
    // files, an account or a server.
    services.demo.active = true;
    services.demo.documents = [&] { return documents; };
    AppModel model(services);
    model.start();
    ASSERT_EQ(model.largeScans().size(), 1);
    EXPECT_EQ(model.largeScans().first().fileSize, 1'500'001);
}

TEST_F(OperationsTest, SignOutForgetsEverythingDecryptedAndDeletingLeavesNoAccountFiles)
{
    const auto created = createAccount();
    created.vault->add(payslipOf(1), textPdf({{QStringLiteral("Januar")}}));
    // Folder and account are noted now, because after the sign-out the model has no vault left to
    // ask.
    const QString folder = created.vault->dir();
    const QUuid account = created.vault->record().accountID;
    auto model = startedModel();
    // The imported file stays a draft beside the stored document, so the sign-out has both kinds
    // of decrypted content to forget.
    model->importFiles({writeFile(QStringLiteral("brief.pdf"), textPdf({{QStringLiteral("Brief"), QStringLiteral("a"),
        QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}}))});
    waitUntil([&] { return model->pendingImports() == 0; });
    ASSERT_EQ(model->drafts().size(), 1);
    ASSERT_EQ(model->documents().size(), 1);
    QSignalSpy reset(model.get(), &AppModel::accountReset);
    // The recovery key copied a moment ago leaves the clipboard with the account.
    model->clipboard().copySecret(created.recoveryKey.displayed());
    ASSERT_EQ(QGuiApplication::clipboard()->text(), created.recoveryKey.displayed());

    await(model->signOut());
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
    EXPECT_EQ(reset.count(), 1);
    EXPECT_FALSE(model->vault());
    EXPECT_TRUE(model->documents().isEmpty());
    EXPECT_TRUE(model->drafts().isEmpty());
    EXPECT_EQ(model->phase(), AppModel::Phase::onboarding);
    // Signing out has to clear three places: the account file, the vault's folder and the recovery
    // key in the keychain.
    EXPECT_FALSE(QFile::exists(Accounts::accountFilePath()));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(Keychain::get(QStringLiteral("recovery-key:") + lowerUuid(account)));

    // Signed in again, the account is deleted: a refusal keeps everything.
    (void)Accounts::signIn(server(), created.recoveryKey, QStringLiteral("Testrechner"), std::nullopt);
    // The first model still exists with its own rig, so the second one gets separate services.
    ModelRig rig;
    auto again = startedModel(rig);
    // The local folder was deleted, so the document listed here has come back from the server.
    ASSERT_EQ(again->documents().size(), 1);
    // With the server gone the deletion cannot be carried out there, so nothing local may be
    // removed either. Otherwise the account would live on at the server without a way in from
    // here.
    m_server.kill();
    await(again->deleteAccount());
    EXPECT_TRUE(again->error());
    EXPECT_TRUE(again->vault());
    EXPECT_EQ(again->documents().size(), 1);
    EXPECT_EQ(again->phase(), AppModel::Phase::ready);
    EXPECT_TRUE(QFile::exists(Accounts::accountFilePath()));

    m_server.restart();
    // Cleared so that the check below speaks only for the second attempt.
    again->setError(std::nullopt);
    const QString againFolder = again->vault()->dir();
    await(again->deleteAccount());
    EXPECT_FALSE(again->error()) << again->error()->toStdString();
    EXPECT_FALSE(again->vault());
    EXPECT_TRUE(again->documents().isEmpty());
    EXPECT_FALSE(QFile::exists(Accounts::accountFilePath()));
    EXPECT_FALSE(QFileInfo::exists(againFolder));
    EXPECT_FALSE(Keychain::get(QStringLiteral("recovery-key:") + lowerUuid(account)));

    // Without an account the operations do nothing.
    await(again->signOut());
    await(again->deleteAccount());
    const QFuture<std::optional<QString>> moved = again->moveServer(server(), std::nullopt, false, {});
    await(moved);
    // An empty result, where a failed move would make the future throw.
    EXPECT_FALSE(moved.result());
}

TEST_F(OperationsTest, MovingToAnotherServerTakesTheDocumentsAlong)
{
    const auto created = createAccount();
    created.vault->add(payslipOf(1), textPdf({{QStringLiteral("Januar")}}));
    auto model = startedModel();
    ServerProcess target;
    // Started and then killed, which gives a well-formed address where nothing answers.
    ServerProcess gone;
    gone.kill();

    QFuture<std::optional<QString>> failed
        = model->moveServer(ServerChoice {QUrl(gone.baseUrl()), false}, std::nullopt, false, {});
    await(failed);
    // The future carries the failure as an exception. Waiting for it to finish throws it again,
    // while await above merely lets it end.
    EXPECT_ANY_THROW(failed.waitForFinished());
    // The failed move must leave the record on the old server, or the next sync would go to an
    // address that does not answer.
    EXPECT_EQ(model->vault()->record().server.url, QUrl(m_server.baseUrl()));
    waitUntil([&] { return m_rig.scheduler.pending() >= 2; }); // the old loops run on

    // Declared before the move because the progress callback writes into it by reference while the
    // move runs.
    QList<qint64> reports;
    const QFuture<std::optional<QString>> moved = model->moveServer(ServerChoice {QUrl(target.baseUrl()), false},
        std::nullopt, true, [&](Accounts::MoveProgress progress) { reports << progress.done; });
    await(moved);
    EXPECT_FALSE(moved.result());
    // The vault's record now names the new server, and the document is still listed, so the move
    // replaced the address without losing content.
    EXPECT_EQ(model->vault()->record().server.url, QUrl(target.baseUrl()));
    EXPECT_EQ(model->documents().size(), 1);
    EXPECT_FALSE(reports.isEmpty());
    EXPECT_EQ(model->phase(), AppModel::Phase::ready);
}
