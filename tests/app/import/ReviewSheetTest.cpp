// The review sheet on drafts made by the model's own import from real PDFs,
// with the real server, keychain and vault.
#include "../model/ModelFixture.h"
#include "support/RecognitionFixtures.h"

#include "app/import/AmountChip.h"
#include "app/import/PageWithAmounts.h"
#include "app/import/ReviewRun.h"
#include "app/import/ReviewSheet.h"
#include "app/shell/MainView.h"
#include "kit/storage/Vault.h"

#include <QAccessible>
#include <QComboBox>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <algorithm>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// Five lines a page, so every page is read from its text.
QList<QStringList> payslipPages(const QString& month)
{
    // Net stands on the second page under the wording "Verbleibt Ihnen", which the extractor does
    // not know until it is taught. Payout is 2.662,50 and net 2.702,50, so a mix-up of the two
    // shows in the amount.
    return {{QStringLiteral("Musterwerk GmbH"), QStringLiteral("Entgeltabrechnung %1 2026").arg(month),
                QStringLiteral("Personalnummer 4711"), QStringLiteral("Gesamtbrutto 4.250,00"),
                QStringLiteral("Lohnsteuer 412,00")},
        {QStringLiteral("Musterwerk GmbH"), QStringLiteral("Seite 2"), QStringLiteral("Verbleibt Ihnen 2.702,50"),
            QStringLiteral("Auszahlungsbetrag 2.662,50"), QStringLiteral("Vielen Dank")}};
}

// The same five lines on one page, of which only the first varies.
QByteArray letterPdf(const QString& title)
{
    return textPdf({{title, QStringLiteral("Zeile zwei"), QStringLiteral("Zeile drei"), QStringLiteral("Zeile vier"),
        QStringLiteral("Zeile fuenf")}});
}

// Throws when the widget is missing, so the test fails with the name that was looked for instead
// of crashing on a null pointer. The search goes through all descendants, not just direct
// children.
template <typename T>
T* child(QWidget* parent, const char* name)
{
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        throw std::runtime_error(std::string("no child ") + name);
    return found;
}

// Finds the first chip whose line has exactly this text. Only chips of the page being shown exist
// in the view, so a line on another page gives null and the chip has to be looked up after turning
// to its page.
AmountChip* chipOn(const ReviewSheet& sheet, const QString& lineText)
{
    if (!sheet.pageView())
        return nullptr;
    const QList<AmountChip*> chips = sheet.pageView()->chips();
    for (AmountChip* chip : chips) {
        if (chip->property("lineText").toString() == lineText)
            return chip;
    }
    return nullptr;
}

class ReviewSheetTest : public OperationsTest {
protected:
    // Imports run in the background, so this waits until none is pending. Only then is the list of
    // drafts complete. Tests still check its size themselves before they use the first draft.
    std::unique_ptr<AppModel> modelWithDrafts(const QStringList& files)
    {
        createAccount();
        auto model = startedModel();
        model->importFiles(files);
        waitUntil([&] { return model->pendingImports() == 0; });
        return model;
    }
    std::unique_ptr<ReviewSheet> sheetFor(AppModel& model)
    {
        // The sheet has no parent and belongs to the caller, while it works on a plain pointer to
        // the model. Tests therefore create the model first, so that it is destroyed last.
        auto sheet = std::make_unique<ReviewSheet>(&model, model.drafts().first().id);
        // isVisible() is true only for children of a shown window, so the sheet must be shown
        // before any test asks which buttons are visible.
        sheet->show();
        QCoreApplication::processEvents();
        return sheet;
    }
    // The vault's folder of sealed files: a folder where the staged file of a
    // document goes makes the save of that document fail, until it is gone.
    QString refuseSaving(const Document& document)
    {
        QDirIterator folders(m_home.path(), {QStringLiteral("blobs")}, QDir::Dirs, QDirIterator::Subdirectories);
        if (!folders.hasNext())
            throw std::runtime_error("no vault folder");
        // The name has to be the one the vault uses for its staged file: the id in lower case,
        // without braces, plus the suffix.
        const QString blocked
            = QDir(folders.next()).filePath(document.id.toString(QUuid::WithoutBraces).toLower() + ".staged");
        // The folder inside keeps the blocking one from being empty, so it can neither be
        // overwritten by a file nor removed by a plain rmdir. The caller lifts the block with
        // removeRecursively() on the returned path.
        if (!QDir().mkpath(blocked + QStringLiteral("/inside")))
            throw std::runtime_error("cannot block the vault");
        return blocked;
    }
};

} // namespace

TEST_F(ReviewSheetTest, ClickingAnAmountFillsTheChosenFieldAndTeachesTheEmployersLabel)
{
    auto model = modelWithDrafts({writeFile(QStringLiteral("Lohn.pdf"), textPdf(payslipPages(QStringLiteral("Maerz"))))});
    ASSERT_EQ(model->drafts().size(), 1);
    const ImportDraft& read = model->drafts().first();
    ASSERT_EQ(read.document.kind, DocumentKind::payslip);
    ASSERT_EQ(read.pages.size(), 2);
    // If the extractor already knew this wording, the reading at the end would prove nothing about
    // learning.
    ASSERT_NE(read.document.money(QStringLiteral("net")), 270250) << "the label must be unknown at first";

    auto sheet = sheetFor(*model);
    // One draft: no badge, the single cancel button, the final save title.
    EXPECT_FALSE(child<QLabel>(sheet.get(), "progressBadge")->isVisible());
    EXPECT_TRUE(child<QPushButton>(sheet.get(), "cancelButton")->isVisible());
    EXPECT_FALSE(child<QToolButton>(sheet.get(), "discardButton")->isVisible());
    EXPECT_FALSE(child<QPushButton>(sheet.get(), "saveAllButton")->isVisible());
    EXPECT_EQ(child<QPushButton>(sheet.get(), "saveButton")->text(), QStringLiteral("Verschlüsselt sichern"));
    EXPECT_EQ(child<QLabel>(sheet.get(), "pageLabel")->text(), QStringLiteral("Seite 1 von 2"));

    // The first page shows its amounts, the gross one marked as used.
    ASSERT_TRUE(sheet->pageView());
    AmountChip* gross = chipOn(*sheet, QStringLiteral("Gesamtbrutto 4.250,00"));
    ASSERT_TRUE(gross);
    EXPECT_TRUE(gross->isSelected());
    EXPECT_EQ(gross->label(), QStringLiteral("Brutto"));
    EXPECT_FALSE(gross->isActive());
    EXPECT_FALSE(chipOn(*sheet, QStringLiteral("Verbleibt Ihnen 2.702,50"))) << "on the second page";

    // A click without a chosen field changes nothing.
    const Document before = sheet->draft().document;
    // Gross is selected but no field is active, so this click has no target. All fields are
    // compared, not just gross, to catch a value that lands elsewhere.
    QTest::mouseClick(gross, Qt::LeftButton);
    EXPECT_EQ(sheet->draft().document.fields, before.fields);

    QTest::mouseClick(child<QToolButton>(sheet.get(), "pageNext"), Qt::LeftButton);
    EXPECT_EQ(child<QLabel>(sheet.get(), "pageLabel")->text(), QStringLiteral("Seite 2 von 2"));
    // Set directly instead of through the editor on the right. From here on, a click on an amount
    // goes to net.
    sheet->setActiveField(PayslipField::net);
    EXPECT_EQ(child<QLabel>(sheet.get(), "reviewHint")->text(),
        QStringLiteral("Klicke auf der Seite auf den Betrag für „Nettoverdienst“."));
    AmountChip* net = chipOn(*sheet, QStringLiteral("Verbleibt Ihnen 2.702,50"));
    ASSERT_TRUE(net);
    EXPECT_TRUE(net->isActive());
    QTest::mouseClick(net, Qt::LeftButton);

    // The sheet edits its own copy of the draft. The pick shows there at once, with the full line
    // as its evidence.
    const Field picked = sheet->draft().document.fields.value(QStringLiteral("net"));
    EXPECT_EQ(picked.value, FieldValue::money(270250));
    EXPECT_EQ(picked.source, FieldSource::user);
    EXPECT_EQ(picked.evidence, QStringLiteral("Verbleibt Ihnen 2.702,50"));
    EXPECT_EQ(model->drafts().first().document.fields.value(QStringLiteral("net")), read.document.fields.value("net"))
        << "the model's draft is untouched before a save";
    // Payout was read already, so no empty field follows net.
    EXPECT_EQ(sheet->activeField(), std::nullopt);

    const auto vault = model->vault();
    // The click also starts the learning, which finishes in the background and does not wait for
    // the document to be saved.
    waitUntil([&] { return !vault->learned(QStringLiteral("Musterwerk GmbH"))[PayslipField::net].isEmpty(); });
    // What is kept is the wording before the amount, in lower case: "Verbleibt Ihnen 2.702,50"
    // becomes "verbleibt ihnen".
    EXPECT_EQ(vault->learned(QStringLiteral("Musterwerk GmbH"))[PayslipField::net],
        QStringList {QStringLiteral("verbleibt ihnen")});

    auto* save = child<QPushButton>(sheet.get(), "saveButton");
    QTest::mouseClick(save, Qt::LeftButton);
    // Pressed, it keeps the focus it took, and with it stays enabled, but inert.
    EXPECT_TRUE(!save->isEnabled() || save->hasFocus());
    // A second press while the first save is running must not store the document twice; the count
    // of one below depends on it.
    QTest::mouseClick(save, Qt::LeftButton);
    // The draft goes at once; the stored document shows after the reload that follows.
    waitUntil([&] { return model->drafts().isEmpty() && !model->documents().isEmpty(); });
    ASSERT_EQ(model->documents().size(), 1);
    EXPECT_EQ(model->documents().first().fields.value(QStringLiteral("net")).source, FieldSource::user);

    // The next payslip of that employer reads its net through the learned label.
    model->importFiles(
        {writeFile(QStringLiteral("Lohn April.pdf"), textPdf(payslipPages(QStringLiteral("April"))))});
    waitUntil([&] { return model->pendingImports() == 0; });
    ASSERT_EQ(model->drafts().size(), 1);
    // The same amount as before, but this time nobody clicked. The source tells the two apart:
    // learned here, user in the first payslip.
    const Field learned = model->drafts().first().document.fields.value(QStringLiteral("net"));
    EXPECT_EQ(learned.value, FieldValue::money(270250));
    EXPECT_EQ(learned.source, FieldSource::learned);
}

TEST_F(ReviewSheetTest, ALabelThatCannotBeWrittenIsLearnedWithoutAnError)
{
    auto model = modelWithDrafts({writeFile(QStringLiteral("Lohn.pdf"), textPdf(payslipPages(QStringLiteral("Maerz"))))});
    ASSERT_EQ(model->drafts().size(), 1);
    // A copy, since the same draft is saved at the end, after the vault's file has been taken away
    // and put back.
    const ImportDraft draft = model->drafts().first();
    // The draft's lines cover both pages, so the one from page two is found without a sheet or a
    // page turn.
    const auto line = std::find_if(draft.lines.cbegin(), draft.lines.cend(),
        [](const TextLine& l) { return l.text.startsWith(QStringLiteral("Verbleibt Ihnen")); });
    ASSERT_NE(line, draft.lines.cend());

    // A folder in the place of the vault's state file: its save fails.
    QDirIterator states(m_home.path(), {QStringLiteral("state.kestrovalen")}, QDir::Files, QDirIterator::Subdirectories);
    ASSERT_TRUE(states.hasNext());
    const QString state = states.next();
    // Moved aside rather than deleted, because the vault needs this file again for the save at the
    // end.
    ASSERT_TRUE(QFile::rename(state, state + QStringLiteral(".aside")));
    ASSERT_TRUE(QDir().mkpath(state + QStringLiteral("/inside")));

    await(model->learnLabel(draft.document.issuer, PayslipField::net, *line, draft.lines));
    EXPECT_FALSE(model->error()) << "learning fails silently";
    // The label is known in memory although the state file could not be written, so learning still
    // helps for as long as this vault is open.
    EXPECT_EQ(model->vault()->learned(QStringLiteral("Musterwerk GmbH"))[PayslipField::net],
        QStringList {QStringLiteral("verbleibt ihnen")});

    // The blocking folder has to go first, since the original file cannot be renamed onto a folder
    // that is not empty.
    ASSERT_TRUE(QDir(state).removeRecursively());
    ASSERT_TRUE(QFile::rename(state + QStringLiteral(".aside"), state));
    // An ordinary save works again, which shows that the failed write left the vault usable.
    await(model->save(draft));
    EXPECT_FALSE(model->error());
    EXPECT_EQ(model->documents().size(), 1);
}

TEST_F(ReviewSheetTest, SaveAllWhereTheVaultRefusesTheFirstSavesNothingAndKeepsTheEdits)
{
    auto model = modelWithDrafts({writeFile(QStringLiteral("Eins.pdf"), letterPdf(QStringLiteral("Brief eins"))),
        writeFile(QStringLiteral("Zwei.pdf"), letterPdf(QStringLiteral("Brief zwei"))),
        writeFile(QStringLiteral("Drei.pdf"), letterPdf(QStringLiteral("Brief drei")))});
    ASSERT_EQ(model->drafts().size(), 3);
    auto sheet = sheetFor(*model);
    EXPECT_EQ(child<QLabel>(sheet.get(), "progressBadge")->text(), QStringLiteral("1 von 3"));
    EXPECT_EQ(child<QPushButton>(sheet.get(), "saveButton")->text(), QStringLiteral("Sichern und weiter"));

    auto* title = child<QLineEdit>(sheet.get(), "titleField");
    // Typing replaces the selected text; without the selection it would be added to the recognised
    // title.
    title->selectAll();
    QTest::keyClicks(title, QStringLiteral("Mietvertrag Elbstraße"));
    ASSERT_EQ(sheet->draft().document.title, QStringLiteral("Mietvertrag Elbstraße"));
    // Only the first save is refused: a run that went on would store the rest.
    const QString blocked = refuseSaving(model->drafts().first().document);
    // The block is lifted as soon as the error is reported, so every later save would succeed.
    // That makes the empty vault below proof that the run stopped, and not that each save was
    // refused.
    QObject::connect(model.get(), &AppModel::errorChanged, model.get(), [&] { QDir(blocked).removeRecursively(); });

    auto* saveAll = child<QPushButton>(sheet.get(), "saveAllButton");
    ASSERT_TRUE(saveAll->isEnabled());
    QTest::mouseClick(saveAll, Qt::LeftButton);
    // The run is looked up by model, not by sheet, so every sheet on the same model sees the same
    // saving state.
    ReviewRun* run = ReviewRun::of(model.get());
    // Checked straight after the click, with no wait: the run must count as saving at once, or a
    // second click could start another.
    EXPECT_TRUE(run->saving());
    EXPECT_FALSE(saveAll->isEnabled());
    auto* save = child<QPushButton>(sheet.get(), "saveButton");
    EXPECT_TRUE(!save->isEnabled() || save->hasFocus());
    waitUntil([&] { return !run->saving(); });

    // Nothing is stored, neither the edited draft nor its recognised copy nor the others.
    EXPECT_EQ(model->drafts().size(), 3);
    EXPECT_TRUE(model->documents().isEmpty());
    // The vault is asked as well as the model, whose list is only refreshed by a reload and could
    // still be empty after a document was stored.
    EXPECT_TRUE(model->vault()->documents().isEmpty());
    EXPECT_TRUE(model->error().has_value());
    // Both the sheet's draft and the field on screen are checked, as either could have been reset
    // to the recognised title.
    EXPECT_EQ(sheet->draft().document.title, QStringLiteral("Mietvertrag Elbstraße"));
    EXPECT_EQ(title->text(), QStringLiteral("Mietvertrag Elbstraße"));
    EXPECT_TRUE(saveAll->isEnabled());
    // With the run over, both buttons work again, so the user can retry with the edits in place.
    EXPECT_TRUE(child<QPushButton>(sheet.get(), "saveButton")->isEnabled());
}

TEST_F(ReviewSheetTest, SaveAllStoresTheEditedDraftAndTheRestAsRecognisedAndTheNextSheetWaits)
{
    auto model = modelWithDrafts({writeFile(QStringLiteral("Eins.pdf"), letterPdf(QStringLiteral("Brief eins"))),
        writeFile(QStringLiteral("Zwei.pdf"), letterPdf(QStringLiteral("Brief zwei"))),
        writeFile(QStringLiteral("Drei.pdf"), letterPdf(QStringLiteral("Brief drei")))});
    auto sheet = sheetFor(*model);
    auto* title = child<QLineEdit>(sheet.get(), "titleField");
    title->selectAll();
    QTest::keyClicks(title, QStringLiteral("Bearbeitet"));

    // The sheet that the main window makes for the next draft while the run goes on.
    QList<bool> nextSheetCouldSave;
    // Runs on every change of the drafts, and skips those where the list is empty or still starts
    // with the sheet's own draft. What remains are the moments in the run when another draft has
    // moved to the front.
    QObject::connect(model.get(), &AppModel::draftsChanged, model.get(), [&] {
        if (model->drafts().isEmpty() || model->drafts().first().id == sheet->draft().id)
            return;
        // This sheet lives only for the check and is not shown. That is enough here, because
        // isEnabled(), unlike isVisible(), does not depend on the window being shown.
        ReviewSheet next(model.get(), model->drafts().first().id);
        nextSheetCouldSave << child<QPushButton>(&next, "saveButton")->isEnabled()
                           << child<QPushButton>(&next, "saveAllButton")->isEnabled();
    });
    QTest::mouseClick(child<QPushButton>(sheet.get(), "saveAllButton"), Qt::LeftButton);
    // Both conditions are needed: the list of drafts can be empty before the run has finished.
    waitUntil([&] { return model->drafts().isEmpty() && !ReviewRun::of(model.get())->saving(); });

    QStringList stored;
    for (const Document& document : model->vault()->documents())
        stored << document.title;
    // Sorted, so the comparison does not depend on the order in which the vault lists its
    // documents.
    stored.sort();
    // The two untouched drafts have the titles they got from their file names, "Zwei" and "Drei",
    // not the first line of their text.
    EXPECT_EQ(stored, (QStringList {QStringLiteral("Bearbeitet"), QStringLiteral("Drei"), QStringLiteral("Zwei")}));
    // Without this, the next check would also pass if the slot had never built a sheet.
    ASSERT_FALSE(nextSheetCouldSave.isEmpty());
    EXPECT_FALSE(nextSheetCouldSave.contains(true)) << "a draft the run is saving must not be saved again";
    // The count starts again at zero once the run is through, so the next import begins at "1
    // von".
    EXPECT_EQ(model->reviewed(), 0);
}

// The sheet goes with the draft it saved: the window says the document was
// saved, as a notification that a screen reader speaks.
TEST_F(ReviewSheetTest, SavingIsConfirmedInTheWindowOnceTheSheetHasGone)
{
    // The steps of modelWithDrafts() are spelled out here because the view must exist before the
    // import, so that it opens the sheet itself.
    createAccount();
    auto model = startedModel();
    MainView view(model.get());
    view.resize(1240, 800);
    view.show();
    model->importFiles({writeFile(QStringLiteral("Eins.pdf"), letterPdf(QStringLiteral("Brief eins")))});
    // The sheet may appear a little after the import ends, so the wait covers both.
    waitUntil([&] { return model->pendingImports() == 0 && view.findChild<ReviewSheet*>(); });
    auto* sheet = view.findChild<ReviewSheet*>();
    ASSERT_NE(sheet, nullptr);
    // Copied now, because the sheet is gone by the time the notice shows this title.
    const QString title = sheet->draft().document.title;
    auto* notice = child<QLabel>(&view, "savedNotice");
    EXPECT_FALSE(notice->isVisible());
    QTest::mouseClick(child<QPushButton>(sheet, "saveButton"), Qt::LeftButton);
    waitUntil([&] { return notice->isVisible(); });
    EXPECT_EQ(notice->text(), QStringLiteral("Verschlüsselt gesichert: ") + title);
    // The role is what makes assistive technology treat the label as a message to announce instead
    // of as plain text.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(notice)->role(), QAccessible::Notification);
    EXPECT_EQ(model->vault()->documents().size(), 1);
    EXPECT_TRUE(model->drafts().isEmpty());
}

TEST_F(ReviewSheetTest, DiscardOneThenAll)
{
    auto model = modelWithDrafts({writeFile(QStringLiteral("Eins.pdf"), letterPdf(QStringLiteral("Brief eins"))),
        writeFile(QStringLiteral("Zwei.pdf"), letterPdf(QStringLiteral("Brief zwei"))),
        writeFile(QStringLiteral("Drei.pdf"), letterPdf(QStringLiteral("Brief drei")))});
    auto sheet = sheetFor(*model);
    // The id is copied before the draft it belongs to is discarded.
    const QUuid first = sheet->draft().id;
    QTest::mouseClick(child<QToolButton>(sheet.get(), "discardButton"), Qt::LeftButton);
    ASSERT_EQ(model->drafts().size(), 2);
    EXPECT_NE(model->drafts().first().id, first);
    // A discarded draft counts as reviewed just like a saved one. The next sheet therefore shows
    // "2 von 3": one reviewed plus two drafts make three, and the current one is the second.
    EXPECT_EQ(model->reviewed(), 1);

    sheet = sheetFor(*model);
    EXPECT_EQ(child<QLabel>(sheet.get(), "progressBadge")->text(), QStringLiteral("2 von 3"));
    // The action sits in the button's drop-down menu; a plain click on the button discards only
    // the current draft.
    QAction* all = child<QToolButton>(sheet.get(), "discardButton")->menu()->findChild<QAction*>("discardAll");
    ASSERT_TRUE(all);
    // The number is the total of the run, so it still counts the draft that was discarded before,
    // although only two are left.
    EXPECT_EQ(all->text(), QStringLiteral("Alle 3 verwerfen"));
    all->trigger();
    EXPECT_TRUE(model->drafts().isEmpty());
    // Discarding everything ends the run, which sets the count back to zero.
    EXPECT_EQ(model->reviewed(), 0);
    EXPECT_TRUE(model->vault()->documents().isEmpty());

    // A single draft: Escape discards it.
    model->importFiles({writeFile(QStringLiteral("Vier.pdf"), letterPdf(QStringLiteral("Brief vier")))});
    waitUntil([&] { return model->pendingImports() == 0; });
    sheet = sheetFor(*model);
    // Sent to the sheet itself, so this does not depend on which of its fields has the focus.
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    EXPECT_TRUE(model->drafts().isEmpty());
    EXPECT_TRUE(model->vault()->documents().isEmpty());
}

TEST_F(ReviewSheetTest, ChangingALetterToAPayslipReadsItsAmounts)
{
    auto model = modelWithDrafts({writeFile(QStringLiteral("Post.pdf"), textPdf(payslipPages(QStringLiteral("Mai"))))});
    ASSERT_EQ(model->drafts().size(), 1);
    // Filed as a letter: no reading, no amounts, no issuer.
    ImportDraft letter = model->drafts().first();
    // The PDF is a payslip, so the import has read it as one. The steps here undo that by hand and
    // leave the recognised lines in the draft, from which the amounts can be read again.
    letter.document.kind = DocumentKind::invoice;
    letter.document.fields.clear();
    letter.document.issuer.reset();
    letter.extraction.reset();
    // Replaces the model's list before the sheet is made, since the sheet takes its draft from
    // there.
    model->setDrafts({letter});
    auto sheet = sheetFor(*model);
    EXPECT_EQ(child<QLabel>(sheet.get(), "reviewHint")->text(),
        QStringLiteral("Kestrovalen hat den Text erkannt. Passe Art, Titel und Datum bei Bedarf an."));

    auto* kind = child<QComboBox>(sheet.get(), "kindPicker");
    // The picker's entries carry the raw value of the kind as their data, so the entry is found
    // without relying on its position or its label.
    kind->setCurrentIndex(kind->findData(DocumentKind(DocumentKind::payslip).rawValue()));
    // QComboBox emits activated() only when a user picks an entry, not after setCurrentIndex().
    // The signal is sent by hand so that the sheet reacts as it would to a real choice.
    Q_EMIT kind->activated(kind->currentIndex());
    // The new reading is made in the background, so the amounts and the issuer are not there right
    // after the choice.
    waitUntil([&] { return sheet->draft().extraction.has_value(); });
    EXPECT_EQ(sheet->draft().document.kind, DocumentKind::payslip);
    // The 4.250,00 on the page, in cents. The field was cleared above, so the value can only come
    // from the new reading.
    EXPECT_EQ(sheet->draft().document.money(QStringLiteral("gross")), 425000);
    EXPECT_EQ(sheet->draft().document.issuer, QStringLiteral("Musterwerk GmbH"));
    EXPECT_TRUE(child<QWidget>(sheet.get(), "payslipFieldsEditor")->isVisible());
    EXPECT_EQ(child<QLabel>(sheet.get(), "reviewHint")->text(),
        QStringLiteral(
            "Wähle rechts ein Feld und klicke den passenden Betrag auf der Seite an. Kestrovalen merkt sich das."));
    // The chip is looked up again after the reading, and the line now counts as used for gross.
    EXPECT_TRUE(chipOn(*sheet, QStringLiteral("Gesamtbrutto 4.250,00"))->isSelected());
}

TEST_F(ReviewSheetTest, ABlankScannedPageSaysNoTextWasFound)
{
    // A picture has no text of its own, so unlike the PDFs it goes through text recognition, here
    // with no lines drawn on it.
    auto model = modelWithDrafts({writeFile(QStringLiteral("Leer.png"), encoded(textImage({}, 150), "PNG"))});
    ASSERT_EQ(model->drafts().size(), 1);
    // Checked first, because a stray character recognised on the blank page would bring up the
    // other hint and make the failure below hard to explain.
    ASSERT_TRUE(model->drafts().first().document.text.trimmed().isEmpty()) << model->drafts().first().document.text.toStdString();
    auto sheet = sheetFor(*model);
    EXPECT_EQ(child<QLabel>(sheet.get(), "reviewHint")->text(),
        QStringLiteral("Kestrovalen hat keinen Text gefunden. Gib Art, Titel und Datum selbst an."));
}
