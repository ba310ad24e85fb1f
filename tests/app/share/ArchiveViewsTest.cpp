// The archive progress overlay and the sheet for another account's archive:
// the key judged while typed, and an import that reaches the documents.
#include "AccountFixture.h"
#include "WidgetTestSupport.h"
#include "support/RecognitionFixtures.h"

#include "app/share/ArchiveViews.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/storage/Vault.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// The displayed key with its first character replaced by another of the alphabet.
QString typo(const QString& displayed)
{
    QString changed = displayed;
    // The replacement always differs from the original: an A becomes B, and anything else becomes
    // A. Length and dashes stay as they were, so the result still counts as a whole key and gets
    // the verdict for a typing mistake, not the silence kept for an unfinished one. The string
    // must not be empty, since its first character is written without a check.
    changed[0] = changed[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    return changed;
}

} // namespace

TEST(ArchiveViews, AKeyIsJudgedOnlyWhenWholeAndMustBelongToTheArchive)
{
    const RecoveryKey key;
    // The account's ID comes from the key alone, so deriving it here gives the one account this
    // key must match.
    const QUuid account = AccountKeys(key).accountID();
    const QString displayed = key.displayed();
    const QString compact = QString(displayed).remove(u'-');

    // The first 55 characters, counted without dashes, are still an unfinished key: no verdict may
    // be given while somebody is typing.
    EXPECT_FALSE(ForeignArchiveSheet::judge(compact.left(55), account).judged);
    EXPECT_TRUE(ForeignArchiveSheet::judge(displayed, account).matches);
    // Case and surrounding blanks must not matter, nor, in the next check, spaces in place of the
    // dashes.
    EXPECT_TRUE(ForeignArchiveSheet::judge(QStringLiteral("  ") + displayed.toLower() + QStringLiteral("\n"), account).matches);
    EXPECT_TRUE(ForeignArchiveSheet::judge(QString(displayed).replace(u'-', u' '), account).matches);

    const auto typed = ForeignArchiveSheet::judge(typo(displayed), account);
    EXPECT_TRUE(typed.judged);
    EXPECT_FALSE(typed.matches);
    EXPECT_EQ(typed.error, QStringLiteral("Der Notfallschlüssel enthält einen Tippfehler."));

    // A well-formed key for a different account is still handed back in the key member. Only the
    // match fails, which lets the sheet tell a wrong account from a typing mistake.
    const auto other = ForeignArchiveSheet::judge(displayed, QUuid::createUuid());
    EXPECT_TRUE(other.key);
    EXPECT_FALSE(other.matches);

    // The noun follows the total, not the number done: a total of 0 takes the plural, a total of 1
    // the singular.
    EXPECT_EQ(ArchiveProgressOverlay::countLine({QStringLiteral("x"), 0, 0}), QStringLiteral("0 von 0\u00A0Dokumenten"));
    EXPECT_EQ(ArchiveProgressOverlay::countLine({QStringLiteral("x"), 0, 1}), QStringLiteral("0 von 1\u00A0Dokument"));
    ArchiveProgressOverlay overlay({QStringLiteral("Archiv wird importiert …"), 9, 23});
    auto* bar = child<QProgressBar>(&overlay, QStringLiteral("archiveProgressBar"));
    EXPECT_EQ(bar->value(), 9);
    EXPECT_EQ(bar->maximum(), 23);
    // A total of 0 must not reach the bar as its maximum, because a QProgressBar whose minimum and
    // maximum are both 0 shows an endless busy animation. The maximum is held at 1 instead, so the
    // bar stands empty.
    overlay.setProgress({QStringLiteral("x"), 0, 0});
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(bar->maximum(), 1);
}

TEST_F(AccountTest, AnotherAccountsArchiveOpensWithItsKeyAndIsImportedUnderTheOverlay)
{
    // An archive written by another account.
    const RecoveryKey otherKey;
    const QString path = m_home.filePath(QStringLiteral("fremd.kestrovalen"));
    {
        AccountKeys keys(otherKey);
        MasterKey master;
        // Declared before the vault, so the directory is removed only after the vault working in
        // it is destroyed. When the block ends, just the exported file is left of the other
        // account.
        QTemporaryDir root;
        AccountRecord record {keys.accountID(), ServerChoice {QUrl(QStringLiteral("http://127.0.0.1:9")), false},
            QStringLiteral("Fremd"), keys.wrap(master), QDateTime::currentDateTimeUtc()};
        Vault vault(record, keys, master, std::nullopt, root.path());
        Document document;
        document.id = QUuid::createUuid();
        document.kind = DocumentKind::contract;
        document.title = QStringLiteral("Mietvertrag");
        document.createdAt = QDateTime::currentDateTimeUtc();
        document.modifiedAt = document.createdAt;
        document.fileType = QStringLiteral("application/pdf");
        (void)vault.add(document, textPdf({{QStringLiteral("Mietvertrag")}}));
        (void)vault.exportArchive(path, [](qint64, qint64) {});
    }

    (void)createAccount();
    auto model = startedModel();
    QWidget window;
    window.resize(700, 420);
    ArchiveViews views(model.get(), &window);
    window.show();
    model->openArchive(path);
    // The sheet does not have to be there when openArchive returns, so the test waits for it
    // before looking for its children.
    waitUntil([&] { return views.sheet() != nullptr; });
    ForeignArchiveSheet* sheet = views.sheet();
    // The header is readable before a key is entered. Only the start is compared because the
    // creation date depends on the day of the run.
    EXPECT_TRUE(child<QLabel>(sheet, QStringLiteral("archiveHeaderLine"))->text().startsWith(QStringLiteral("1\u00A0Dokument · erstellt am ")));
    auto* field = child<QPlainTextEdit>(sheet, QStringLiteral("archiveKey"));
    auto* verdict = child<QLabel>(sheet, QStringLiteral("archiveVerdict"));
    auto* import = child<QPushButton>(sheet, QStringLiteral("archiveImport"));
    EXPECT_FALSE(import->isEnabled());

    // This account's own key belongs to another account than the archive's.
    field->setPlainText(Accounts::recoveryKey(*model->vault())->displayed());
    EXPECT_EQ(verdict->text(), QStringLiteral("Dieser Schlüssel gehört zu einem anderen Konto."));
    EXPECT_FALSE(import->isEnabled());
    field->setPlainText(typo(otherKey.displayed()));
    EXPECT_EQ(verdict->text(), QStringLiteral("Der Notfallschlüssel enthält einen Tippfehler."));
    // A right answer after two wrong ones: the verdict and the button must follow each change of
    // the text and keep nothing of the earlier refusals.
    field->setPlainText(otherKey.displayed().toLower());
    EXPECT_EQ(verdict->text(), QStringLiteral("Passt zum Archiv"));
    EXPECT_TRUE(import->isEnabled());

    // Return starts the import here instead of adding a line to the text field. The sheet must be
    // hidden and the progress set by the time the key press returns, since nothing is waited for
    // before the next checks.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_FALSE(sheet->isVisible());
    ASSERT_TRUE(model->archiveProgress());
    ASSERT_NE(views.overlay(), nullptr);
    EXPECT_EQ(views.overlay()->geometry(), window.rect());
    EXPECT_EQ(child<QLabel>(views.overlay(), QStringLiteral("archiveProgressTitle"))->text(),
        QStringLiteral("Archiv wird importiert …"));
    waitUntil([&] { return !model->archiveProgress(); });
    // The overlay may go only once pending events have run, so these are delivered before it is
    // expected to be gone.
    QCoreApplication::processEvents();
    EXPECT_EQ(views.overlay(), nullptr);
    EXPECT_FALSE(model->foreignArchive());
    ASSERT_EQ(model->documents().size(), 1);
    EXPECT_EQ(model->documents().first().title, QStringLiteral("Mietvertrag"));

    // Escape closes a fresh sheet without importing, and clears the waiting archive.
    model->openArchive(path);
    // Visibility is asked for as well as existence, because the sheet of the first import was only
    // seen to be hidden, and a pointer alone would not prove that a new one is open.
    waitUntil([&] { return views.sheet() != nullptr && views.sheet()->isVisible(); });
    QTest::keyClick(views.sheet(), Qt::Key_Escape);
    waitUntil([&] { return !model->foreignArchive(); });
    EXPECT_EQ(model->documents().size(), 1);
}
