/*
 * Drives the document detail view through key presses and clicks, then compares what it shows with
 * what its working copy holds. The first tests run on a DemoRig, whose model takes its documents
 * from a list in memory. The DetailOnVault tests first create an account and put a document into
 * the model's vault, because they need a file, a save or a deletion. A typical test builds a
 * document, opens the view by that document's id, focuses a field, types and looks at
 * workingCopy(). Widgets are looked up by object name or type, so renaming one in the view breaks
 * the lookup here.
 */
#include "../model/ModelFixture.h"
#include "WidgetTestSupport.h"
#include "support/RecognitionFixtures.h"

#include "app/detail/Cards.h"
#include "app/detail/DocumentDetailView.h"
#include "app/detail/DocumentInspector.h"
#include "app/detail/Editors.h"
#include "app/detail/FilePane.h"
#include "app/look/AsyncButton.h"
#include "app/look/PDFKitView.h"
#include "app/model/AppModel.h"
#include "kit/storage/Vault.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// Each call draws a fresh id, so a test has to keep the returned document to open the view on it.
// Both amounts start as extracted, which lets a test see the source turn to user after typing.
Document payslip(const QString& title)
{
    Document d;
    d.id = QUuid::createUuid();
    d.kind = DocumentKind::payslip;
    d.title = title;
    d.date = berlin(2025, 3, 1);
    d.issuer = QStringLiteral("Muster GmbH");
    d.createdAt = berlin(2025, 3, 28);
    d.modifiedAt = d.createdAt;
    d.pageCount = 1;
    // Money is counted in cents: 300000 is 3.000,00, and the 200000 below is the "2.000,00" that
    // the net field shows.
    d.fields.insert(QStringLiteral("gross"), Field {FieldValue::money(300000), FieldSource::extracted, std::nullopt});
    d.fields.insert(QStringLiteral("net"), Field {FieldValue::money(200000), FieldSource::extracted, std::nullopt});
    return d;
}

struct DemoRig {
    // The services are complete before the model is built from them. The lambda holds its own copy
    // of the list, so it can still be called after the constructor has returned.
    explicit DemoRig(QList<Document> documents)
    {
        AppServices services = rig.services();
        services.demo.active = true;
        services.demo.documents = [documents] { return documents; };
        services.dialogs = &dialogs;
        model = std::make_unique<AppModel>(services);
        model->start();
    }
    // Members are destroyed in reverse order: the model goes first, while the dialogs and the rig
    // it was given are still alive.
    ModelRig rig;
    ScriptedDialogs dialogs;
    std::unique_ptr<AppModel> model;
};

// Searches all descendants and matches both type and name. The function returns a value, so it
// can't use a fatal assertion: it records the failure with the missing name and returns null.
template <typename T>
T* child(QWidget& root, const QString& name)
{
    T* found = root.findChild<T*>(name);
    if (!found)
        ADD_FAILURE() << "no child " << name.toStdString();
    return found;
}

// Keyboard focus is only reported for a shown widget in the active window, hence show, activate,
// focus in this order. The pending events are then delivered, so callers can check focusWidget()
// and geometry directly.
void showAndFocus(QWidget& view, QWidget* target)
{
    view.resize(1200, 800);
    view.show();
    QApplication::setActiveWindow(&view);
    target->setFocus();
    QCoreApplication::processEvents();
}

} // namespace

TEST(DetailViewWidget, TypingKeepsFocusAndShowsSaveUntilTypedBack)
{
    const Document stored = payslip(QStringLiteral("Lohn März"));
    DemoRig demo({stored});
    DocumentDetailView view(demo.model.get(), stored.id, {});
    auto* title = child<TitleField>(view, QStringLiteral("title"));
    auto* save = child<QPushButton>(view, QStringLiteral("save"));
    auto* discard = child<QPushButton>(view, QStringLiteral("discard"));
    showAndFocus(view, title);
    // Nothing is typed yet, so there is nothing to save.
    EXPECT_FALSE(save->isVisible());

    // The text must be appended: " neu" is four characters, and the four backspaces further down
    // remove exactly these again.
    title->moveCursor(QTextCursor::End);
    QTest::keyClicks(title, QStringLiteral(" neu"));
    // The same widget still has the keyboard focus after every keystroke.
    EXPECT_EQ(QApplication::focusWidget(), title);
    // The second lookup has to return the same pointer: a view that rebuilt its fields on an edit
    // would fail here even if the new field took the focus.
    EXPECT_EQ(child<TitleField>(view, QStringLiteral("title")), title);
    ASSERT_TRUE(view.workingCopy());
    EXPECT_EQ(view.workingCopy()->title, QStringLiteral("Lohn März neu"));
    EXPECT_TRUE(save->isVisible());
    EXPECT_TRUE(discard->isVisible());
    // The navigation title stays the stored one.
    EXPECT_EQ(child<QLabel>(view, QStringLiteral("navigationTitle"))->text(), QStringLiteral("Lohn März"));

    // Typed back: the working copy stays but equals the stored document.
    for (int i = 0; i < 4; ++i)
        QTest::keyClick(title, Qt::Key_Backspace);
    // Whether the button shows depends on the difference from the stored document, not on whether
    // a working copy exists.
    EXPECT_TRUE(view.workingCopy());
    EXPECT_FALSE(save->isVisible());

    // Notes and issuer also keep their focus while typing.
    auto* notes = child<QPlainTextEdit>(view, QStringLiteral("notes"));
    notes->setFocus();
    QTest::keyClicks(notes, QStringLiteral("geprueft"));
    EXPECT_EQ(QApplication::focusWidget(), notes);
    EXPECT_EQ(view.workingCopy()->notes, QStringLiteral("geprueft"));
    auto* issuer = child<QLineEdit>(view, QStringLiteral("issuer"));
    issuer->setFocus();
    issuer->selectAll();
    QTest::keyClick(issuer, Qt::Key_Backspace);
    // An emptied issuer becomes "no issuer" in the working copy, not an empty string.
    EXPECT_EQ(view.workingCopy()->issuer, std::nullopt);
    EXPECT_EQ(QApplication::focusWidget(), issuer);

    // Discard drops the working copy and has to reset every field touched above, not only the one
    // with the focus.
    discard->click();
    EXPECT_FALSE(view.workingCopy());
    EXPECT_EQ(title->text(), QStringLiteral("Lohn März"));
    EXPECT_EQ(notes->toPlainText(), QString());
    EXPECT_EQ(issuer->text(), QStringLiteral("Muster GmbH"));
}

TEST(DetailViewWidget, ALongTitleWrapsOntoSeveralLinesAndStaysOneLineOfText)
{
    const Document stored = payslip(
        QStringLiteral("Arbeitsvertrag Musterwerk Maschinenbau GmbH & Co. KG, Standort Nord, mit Nachtrag vom März"));
    DemoRig demo({stored});
    DocumentDetailView view(demo.model.get(), stored.id, {});
    auto* title = child<TitleField>(view, QStringLiteral("title"));
    showAndFocus(view, title);
    EXPECT_EQ(title->text(), stored.title);
    // Two line spacings are the least height that proves wrapping at this window width.
    EXPECT_GE(title->height(), 2 * title->fontMetrics().lineSpacing());
    // The laid-out text must also fit into the field's contents area, otherwise its last line
    // would be cut off.
    EXPECT_LE(title->document()->size().height(), title->contentsRect().height());

    // Return adds no line break; a pasted one becomes a space.
    title->moveCursor(QTextCursor::End);
    QTest::keyClick(title, Qt::Key_Return);
    // Return isn't even taken as an edit: no working copy comes into being.
    EXPECT_FALSE(view.workingCopy());
    // The break stands at the start of the pasted text, so the one space expected between the old
    // title and "Seite 2" can only come from it.
    QGuiApplication::clipboard()->setText(QStringLiteral("\nSeite 2"));
    title->paste();
    ASSERT_TRUE(view.workingCopy());
    EXPECT_EQ(view.workingCopy()->title, stored.title + QStringLiteral(" Seite 2"));
}

TEST(DetailViewWidget, AmountTitlesKeepTheirMarksAndAmountDigitsLineUp)
{
    const Document stored = payslip(QStringLiteral("Lohn"));
    DemoRig demo({stored});
    DocumentDetailView view(demo.model.get(), stored.id, {});
    view.resize(1200, 800);
    view.show();
    auto* row = child<MoneyRow>(view, QStringLiteral("moneyRow:net"));
    auto* title = row->findChild<RowTitle*>(QStringLiteral("rowTitle"));
    ASSERT_TRUE(title);
    // Without a selection the title is inert, not disabled: a disabled
    // button greys its source mark and shows no tooltip.
    EXPECT_TRUE(title->isEnabled());
    EXPECT_EQ(title->focusPolicy(), Qt::NoFocus);
    // The tooltip tells the source of the amount: payslip() marks net as extracted.
    EXPECT_EQ(title->toolTip(), QStringLiteral("Automatisch erkannt"));
    const QFontMetricsF digits(row->entry()->font());
    // Amounts stand below each other, so the entry's font needs digits of equal width: 1 to 9 are
    // each measured against 0.
    for (char digit = '1'; digit <= '9'; ++digit)
        EXPECT_DOUBLE_EQ(digits.horizontalAdvance(QLatin1Char(digit)), digits.horizontalAdvance(QLatin1Char('0')));
}

TEST(DetailViewWidget, EditedAmountBecomesTheUsersAndAFailedSaveKeepsIt)
{
    const Document stored = payslip(QStringLiteral("Lohn"));
    DemoRig demo({stored});
    DocumentDetailView view(demo.model.get(), stored.id, {});
    auto* net = child<QLineEdit>(view, QStringLiteral("amount:net"));
    showAndFocus(view, net);
    EXPECT_EQ(net->text(), QStringLiteral("2.000,00"));
    net->selectAll();
    // Typed without the thousands point. Return commits and formats the entry: "1999,50" becomes
    // "1.999,50" and is held as 199950 cents.
    QTest::keyClicks(net, QStringLiteral("1999,50"));
    QTest::keyClick(net, Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), net);
    EXPECT_EQ(net->text(), QStringLiteral("1.999,50"));
    ASSERT_TRUE(view.workingCopy());
    const Field field = view.workingCopy()->fields.value(QStringLiteral("net"));
    EXPECT_EQ(field.value, FieldValue::money(199950));
    // Typing over an extracted amount changes its source as well as its value.
    EXPECT_EQ(field.source, FieldSource::user);

    // The demo archive has no vault: the update fails, the edits stay.
    auto* save = child<QPushButton>(view, QStringLiteral("save"));
    ASSERT_TRUE(save->isVisible());
    // The shortcut is sent to the amount field, so it has to work while the user is still in an
    // entry.
    QTest::keyClick(net, Qt::Key_S, Qt::ControlModifier);
    waitUntil([&] { return save->isEnabled(); });
    // Updates still queued run before the checks, so edits dropped late would be noticed too.
    QCoreApplication::processEvents();
    ASSERT_TRUE(view.workingCopy());
    EXPECT_EQ(view.workingCopy()->money(QStringLiteral("net")), 199950);
    EXPECT_TRUE(save->isVisible());
}

TEST(DetailViewWidget, CorrectionToggleFollowsTheWorkingCopy)
{
    Document separate = payslip(QStringLiteral("Sonderzahlung"));
    // This field is what makes the document count separately, and so what makes the note appear.
    separate.fields.insert(QStringLiteral("counting"),
                           Field {FieldValue::text(QStringLiteral("separate")), FieldSource::user, std::nullopt});
    DemoRig demo({separate});
    DocumentDetailView view(demo.model.get(), separate.id, {});
    view.resize(1200, 800);
    view.show();
    auto* note = view.findChild<CorrectionNote*>();
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->isVisible());
    note->toggle()->click();
    // Switched off without a partner in its month: the whole note goes at once.
    EXPECT_FALSE(note->isVisible());
    // The click has created the working copy. Only that copy changes, which is why discarding
    // brings the note back.
    EXPECT_FALSE(view.workingCopy()->countsSeparately());
    child<QPushButton>(view, QStringLiteral("discard"))->click();
    EXPECT_TRUE(note->isVisible());
}

TEST(DetailViewWidget, FormValuesAreMarkedAsTheUsers)
{
    Document contract;
    contract.id = QUuid::createUuid();
    contract.kind = DocumentKind::contract;
    contract.title = QStringLiteral("Arbeitsvertrag");
    contract.createdAt = berlin(2024, 1, 1);
    contract.fields.insert(QStringLiteral("form"),
                           Field {FieldValue::text(QStringLiteral("arbeitsvertrag")), FieldSource::extracted, std::nullopt});
    DemoRig demo({contract});
    DocumentDetailView view(demo.model.get(), contract.id, {});
    // The rows are asked from the editor instead of being listed here, so the test goes on working
    // when the form's first row changes.
    const QList<FormField> rows = FormFieldsEditor::rows(DocumentForm::employmentContract);
    ASSERT_FALSE(rows.isEmpty());
    const FormField first = rows.first();
    auto* entry = child<FormValueField>(view, QStringLiteral("formValue:") + first.key);
    showAndFocus(view, entry);
    // The text has to suit the type of whichever row comes first: a date row gets "05.03.2024", a
    // money row "3500". Only the source is checked afterwards, since the value depends on that
    // type.
    const QString typed = first.type == FormField::ValueType::date ? QStringLiteral("05.03.2024")
        : first.type == FormField::ValueType::money               ? QStringLiteral("3500")
        : first.type == FormField::ValueType::number              ? QStringLiteral("40")
                                                                  : QStringLiteral("Muster GmbH");
    QTest::keyClicks(entry, typed);
    QTest::keyClick(entry, Qt::Key_Return);
    ASSERT_TRUE(view.workingCopy());
    EXPECT_EQ(view.workingCopy()->fields.value(first.key).source, FieldSource::user);
    EXPECT_EQ(QApplication::focusWidget(), entry);
}

TEST(DetailViewWidget, ShowsDeletedWhenTheDocumentIsGone)
{
    DemoRig demo({});
    // The archive is empty, so a random id stands for a document that has disappeared.
    DocumentDetailView view(demo.model.get(), QUuid::createUuid(), {});
    view.resize(900, 600);
    view.show();
    EXPECT_TRUE(view.findChild<QWidget*>(QStringLiteral("documentGone"))->isVisible());
    EXPECT_FALSE(view.findChild<QWidget*>(QStringLiteral("detailToolbar"))->isVisible());
}

TEST(DetailViewWidget, FileThatCannotBeLoadedShowsTheReason)
{
    const Document stored = payslip(QStringLiteral("Lohn"));
    DemoRig demo({stored});
    DocumentDetailView view(demo.model.get(), stored.id, {});
    auto* file = view.findChild<FilePane*>();
    ASSERT_TRUE(file);
    // Waits for any end of loading, not for the failure itself, so a wrong outcome shows up in the
    // next check instead of a timeout.
    waitUntil([&] { return file->state() != FilePane::State::loading; });
    EXPECT_EQ(file->state(), FilePane::State::failed);
    EXPECT_EQ(file->errorText(), QStringLiteral("Nicht gefunden."));
    // The inspector still edits.
    EXPECT_TRUE(child<TitleField>(view, QStringLiteral("title"))->isEnabled());
}

// Adds nothing to OperationsTest; it only gives these tests a suite name of their own.
class DetailOnVault : public OperationsTest {};

TEST_F(DetailOnVault, SaveStoresAndRereadKeepsTheUsersFields)
{
    const auto created = createAccount();
    auto model = startedModel();
    const QByteArray pdf = textPdf({{QStringLiteral("Musterwerk GmbH"), QStringLiteral("Entgeltabrechnung Maerz 2026"),
                                     QStringLiteral("Gesamtbrutto 4.250,00"), QStringLiteral("Lohnsteuer 629,00"),
                                     QStringLiteral("Nettoverdienst 2.702,50")}});
    Document document = payslip(QStringLiteral("Lohnabrechnung"));
    // Without stored amounts, gross and net can only come from the PDF or from typing. The
    // signature isn't in the PDF's text, so it shows whether rereading leaves other fields alone.
    document.fields.clear();
    document.fields.insert(QStringLiteral("signature"),
                           Field {FieldValue::text(QStringLiteral("valid")), FieldSource::extracted, std::nullopt});
    const Document stored = model->vault()->add(document, pdf);
    // The document went straight into the vault, so the model has to reload before a view can find
    // it.
    await(model->reload());

    DocumentDetailView view(model.get(), stored.id, {});
    auto* file = view.findChild<FilePane*>();
    ASSERT_TRUE(file);
    waitUntil([&] { return file->state() != FilePane::State::loading; });
    EXPECT_EQ(file->state(), FilePane::State::shown);
    // Its page, drawn by a reader.
    PDFKitView* pages = file->viewer();
    ASSERT_TRUE(pages);
    view.resize(1200, 800);
    view.show();
    // Loading has two stages: first the document opens and its page count is known, then each page
    // is drawn. The page state is asked only once the first stage has succeeded.
    waitUntil([&] { return pages->status() != PDFKitView::Status::loading; });
    ASSERT_EQ(pages->status(), PDFKitView::Status::shown) << pages->failure().toStdString();
    ASSERT_EQ(pages->pageCount(), 1);
    waitUntil([&] { return pages->pageState(0) != PDFKitView::PageState::pending; });
    EXPECT_EQ(pages->pageState(0), PDFKitView::PageState::drawn);

    auto* net = child<QLineEdit>(view, QStringLiteral("amount:net"));
    showAndFocus(view, net);
    // The net field is still empty, so nothing has to be selected first. "100" is 100,00, held as
    // 10000 cents.
    QTest::keyClicks(net, QStringLiteral("100"));
    QTest::keyClick(net, Qt::Key_Return);

    view.reread();
    waitUntil([&] { return child<QPushButton>(view, QStringLiteral("reread"))->isEnabled(); });
    ASSERT_TRUE(view.workingCopy()) << model->error().value_or(QString()).toStdString();
    // The PDF says 2.702,50, but the typed net wins over the reread one. Gross was never typed, so
    // it's filled from 4.250,00 as 425000.
    EXPECT_EQ(view.workingCopy()->money(QStringLiteral("net")), 10000);
    EXPECT_EQ(view.workingCopy()->money(QStringLiteral("gross")), 425000);
    EXPECT_EQ(view.workingCopy()->fields.value(QStringLiteral("signature")).value,
              FieldValue::text(QStringLiteral("valid")));

    auto* save = child<AsyncButton>(view, QStringLiteral("save"));
    view.save();
    // Both conditions are needed: the checks below are about the buttons once the save has
    // finished, not while it runs.
    waitUntil([&] { return !view.workingCopy() && !save->isRunning(); });
    // Nothing left to save: no button that suggests otherwise.
    EXPECT_FALSE(save->isVisible());
    EXPECT_FALSE(child<QPushButton>(view, QStringLiteral("discard"))->isVisible());
    EXPECT_EQ(model->document(stored.id)->money(QStringLiteral("net")), 10000);
    EXPECT_EQ(model->document(stored.id)->money(QStringLiteral("gross")), 425000);
    EXPECT_FALSE(model->error());
}

// The file is replaced underneath an open edit (a compaction, a pull): the
// inspector shows the file as it is, and the edit alone is what is unsaved.
TEST_F(DetailOnVault, AnOpenEditShowsTheFileAsItIsNow)
{
    const auto created = createAccount();
    auto model = startedModel();
    // The content needn't be a PDF: only its size and hash matter here.
    const Document stored = model->vault()->add(payslip(QStringLiteral("Lohn")), QByteArray(4000, 'a'));
    await(model->reload());

    DocumentDetailView view(model.get(), stored.id, {});
    auto* title = child<TitleField>(view, QStringLiteral("title"));
    showAndFocus(view, title);
    title->moveCursor(QTextCursor::End);
    QTest::keyClicks(title, QStringLiteral(" neu"));
    ASSERT_TRUE(view.workingCopy());

    // The hash passed along is that of the file being replaced, as add() returned it.
    model->vault()->replaceFile(stored.id, QByteArray(1200, 'b'), *stored.contentHash);
    await(model->reload());
    // Read again from the model, because stored still describes the old file of 4000 bytes.
    const Document now = *model->document(stored.id);
    EXPECT_EQ(now.fileSize, 1200);
    auto* inspector = view.findChild<DocumentInspector*>();
    ASSERT_TRUE(inspector);
    EXPECT_EQ(inspector->document().fileSize, 1200);
    EXPECT_EQ(inspector->document().contentHash, now.contentHash);
    ASSERT_TRUE(view.workingCopy());
    EXPECT_EQ(view.workingCopy()->title, QStringLiteral("Lohn neu"));
    // The working copy must take over the new file's details and keep its title. With the old size
    // it would still differ from the stored document after the title is typed back, and the save
    // button would stay.
    EXPECT_EQ(view.workingCopy()->fileSize, 1200);

    // Typed back, nothing is left to save.
    for (int i = 0; i < 4; ++i)
        QTest::keyClick(title, Qt::Key_Backspace);
    EXPECT_FALSE(child<QPushButton>(view, QStringLiteral("save"))->isVisible());
}

TEST_F(DetailOnVault, DeleteAsksFirstThenDismisses)
{
    const auto created = createAccount();
    auto model = startedModel();
    Document document = payslip(QStringLiteral("Lohn"));
    const Document stored = model->vault()->add(document, "kein PDF");
    await(model->reload());

    DocumentDetailView view(model.get(), stored.id, {});
    bool dismissed = false;
    QObject::connect(&view, &DocumentDetailView::dismissRequested, [&dismissed] { dismissed = true; });
    view.resize(1000, 700);
    view.show();

    // The answer is queued before the click, because the question is asked during the click.
    m_dialogs.confirms.push_back(false);
    child<QPushButton>(view, QStringLiteral("delete"))->click();
    EXPECT_EQ(m_dialogs.asked.last(), QStringLiteral("„Lohn“ löschen?"));
    // Gives a deletion started in spite of the refusal a chance to show before the checks.
    QCoreApplication::processEvents();
    EXPECT_TRUE(model->document(stored.id));
    EXPECT_FALSE(dismissed);

    m_dialogs.confirms.push_back(true);
    child<QPushButton>(view, QStringLiteral("delete"))->click();
    // The deletion finishes after the click has returned. The dismiss signal marks its end, and by
    // then the model no longer has the document.
    waitUntil([&] { return dismissed; });
    EXPECT_FALSE(model->document(stored.id));
    EXPECT_TRUE(view.findChild<QWidget*>(QStringLiteral("documentGone"))->isVisible());
}
