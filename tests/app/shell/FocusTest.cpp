// Where the keyboard focus lands as documents and sheets close: always on
// something a screen reader can speak, and where the user left off.
#include "AccountFixture.h"
#include "support/RecognitionFixtures.h"

#include "app/detail/DocumentDetailView.h"
#include "app/import/ReviewSheet.h"
#include "app/library/DocumentGrid.h"
#include "app/share/ShareSheet.h"
#include "app/shell/MainView.h"
#include "app/shell/MainWindow.h"
#include "app/shell/Sidebar.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

void letEventsRun()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

class FocusTest : public AccountTest {
protected:
    // A model with two stored letters, its window shown and active on "Alle Dokumente".
    void start()
    {
        (void)createAccount();
        model = startedModel();
        for (const QString& title : {QStringLiteral("Brief A"), QStringLiteral("Brief B")})
            (void)model->vault()->add(letter(title), textPdf({{title}}));
        await(model->reload());
        model->setSelection(SidebarItem::all());
        window = std::make_unique<MainWindow>(model.get());
        window->show();
        activate();
        main = window->findChild<MainView*>();
        ASSERT_NE(main, nullptr);
    }

    // As a click into the window does after a sheet: keys reach it again.
    void activate()
    {
        window->activateWindow();
        letEventsRun();
        ASSERT_EQ(QApplication::activeWindow(), window.get());
    }

    DocumentGrid* grid() const
    {
        for (DocumentGrid* found : window->findChildren<DocumentGrid*>()) {
            if (found->isVisible())
                return found;
        }
        return nullptr;
    }

    static QUuid currentCard(const DocumentGrid* grid)
    {
        return grid->currentIndex().data(DocumentListModel::IdRole).toUuid();
    }

    std::unique_ptr<AppModel> model;
    std::unique_ptr<MainWindow> window;
    MainView* main = nullptr;
};

} // namespace

// Escape leaves the document for its card in the list; the section already
// chosen, chosen again, leaves it too.
TEST_F(FocusTest, EscapeOrTheChosenSectionLeaveADocumentForItsCard)
{
    ASSERT_NO_FATAL_FAILURE(start());
    DocumentGrid* cards = grid();
    ASSERT_NE(cards, nullptr);
    cards->setFocus(Qt::TabFocusReason);
    QTest::keyClick(cards, Qt::Key_Right);
    const QUuid second = currentCard(cards);
    ASSERT_FALSE(second.isNull());
    QTest::keyClick(cards, Qt::Key_Return);
    ASSERT_EQ(main->path(), QList<QUuid> {second});
    QWidget* title = QApplication::focusWidget();
    ASSERT_NE(title, nullptr);
    ASSERT_TRUE(window->findChild<DocumentDetailView*>()->isAncestorOf(title));

    QTest::keyClick(title, Qt::Key_Escape);
    EXPECT_TRUE(main->path().isEmpty());
    auto* focus = qobject_cast<DocumentGrid*>(QApplication::focusWidget());
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(currentCard(focus), second);

    QTest::keyClick(focus, Qt::Key_Return);
    ASSERT_EQ(main->path().size(), 1);
    auto* sidebar = window->findChild<Sidebar*>();
    QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualRect(sidebar->currentIndex()).center());
    EXPECT_TRUE(main->path().isEmpty());
    EXPECT_EQ(model->selection(), SidebarItem::all());
    // Escape in the list itself changes nothing.
    QTest::keyClick(sidebar, Qt::Key_Escape);
    EXPECT_EQ(model->selection(), SidebarItem::all());
}

// A sheet gives the focus back as it closes: the share sheet to the card it
// was opened from, the review sheet's last save to the saved document's card.
TEST_F(FocusTest, TheFocusComesBackWhenASheetCloses)
{
    ASSERT_NO_FATAL_FAILURE(start());
    DocumentGrid* cards = grid();
    ASSERT_NE(cards, nullptr);
    cards->setFocus(Qt::TabFocusReason);
    QTest::keyClick(cards, Qt::Key_Right);
    const QUuid shared = currentCard(cards);
    model->setShareSelection(QSet<QUuid> {shared});
    letEventsRun();
    auto* share = window->findChild<ShareSheet*>();
    ASSERT_NE(share, nullptr);
    ASSERT_TRUE(share->isVisible());
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : share, Qt::Key_Escape);
    letEventsRun();
    EXPECT_FALSE(model->shareSelection().has_value());
    ASSERT_NO_FATAL_FAILURE(activate());
    EXPECT_EQ(QApplication::focusWidget(), cards);
    EXPECT_EQ(currentCard(cards), shared);

    // The last draft of a run saved with "Verschlüsselt sichern".
    ImportDraft draft;
    draft.document = letter(QStringLiteral("Rechnung"));
    draft.pdf = textPdf({{QStringLiteral("Rechnung")}});
    model->setDrafts({draft});
    letEventsRun();
    auto* review = window->findChild<ReviewSheet*>();
    ASSERT_NE(review, nullptr);
    auto* save = review->findChild<QPushButton*>(QStringLiteral("saveButton"));
    ASSERT_NE(save, nullptr);
    QTest::mouseClick(save, Qt::LeftButton);
    const auto saved = [&] {
        const QList<Document>& documents = model->documents();
        return std::any_of(documents.cbegin(), documents.cend(),
            [](const Document& d) { return d.title == QStringLiteral("Rechnung"); });
    };
    waitUntil([&] { return model->drafts().isEmpty() && saved() && !window->findChild<ReviewSheet*>(); });
    letEventsRun();
    ASSERT_NO_FATAL_FAILURE(activate());
    auto* focus = qobject_cast<DocumentGrid*>(QApplication::focusWidget());
    ASSERT_NE(focus, nullptr) << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                                              : "no focus");
    EXPECT_TRUE(focus->isVisible());
    EXPECT_EQ(focus->currentIndex().data(Qt::AccessibleTextRole).toString(), QStringLiteral("Rechnung"));
}
