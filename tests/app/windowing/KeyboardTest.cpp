// The keyboard on a real display with no window manager: real key presses
// through the X server, which reach only the window that has its input
// focus. After every sheet, dialog and window the application opened, the
// main window is active again and the expected control has the focus.
#include "AccountFixture.h"
#include "support/RecognitionFixtures.h"

#include "app/import/ReviewSheet.h"
#include "app/look/Accessibility.h"
#include "app/library/DocumentGrid.h"
#include "app/platform/WidgetDialogs.h"
#include "app/settings/SettingsView.h"
#include "app/share/ShareSheet.h"
#include "app/shell/MainView.h"
#include "app/shell/MainWindow.h"

#include <QAccessible>
#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QPushButton>
#include <QTimer>

#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <private/qguiapplication_p.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <memory>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

xcb_connection_t* display()
{
    return qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

// The X window that has the keyboard: what a key press reaches.
xcb_window_t inputFocus()
{
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(display(), xcb_get_input_focus(display()), nullptr);
    const xcb_window_t focus = reply ? reply->focus : XCB_NONE;
    std::free(reply);
    return focus;
}

xcb_keycode_t keycode(xcb_keysym_t symbol)
{
    const xcb_setup_t* setup = xcb_get_setup(display());
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
        display(), xcb_get_keyboard_mapping(display(), setup->min_keycode, quint8(count)), nullptr);
    xcb_keycode_t found = 0;
    if (mapping) {
        const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
        for (int i = 0; i < count * mapping->keysyms_per_keycode && !found; ++i) {
            if (symbols[i] == symbol)
                found = xcb_keycode_t(setup->min_keycode + i / mapping->keysyms_per_keycode);
        }
    }
    std::free(mapping);
    return found;
}

// Presses the keys as a user does, through the X server: they go to
// whichever window has its input focus, or nowhere.
void press(std::initializer_list<xcb_keysym_t> keys)
{
    for (const xcb_keysym_t key : keys)
        xcb_test_fake_input(display(), XCB_KEY_PRESS, keycode(key), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    for (auto key = std::rbegin(keys); key != std::rend(keys); ++key)
        xcb_test_fake_input(display(), XCB_KEY_RELEASE, keycode(*key), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(display());
}

constexpr xcb_keysym_t returnKey = 0xff0d;
constexpr xcb_keysym_t escapeKey = 0xff1b;
constexpr xcb_keysym_t controlKey = 0xffe3;
constexpr xcb_keysym_t rightKey = 0xff53;
constexpr xcb_keysym_t tabKey = 0xff09;
constexpr xcb_keysym_t shiftKey = 0xffe1;
constexpr xcb_keysym_t commaKey = 0x2c;
constexpr xcb_keysym_t oKey = 0x6f;
constexpr xcb_keysym_t wKey = 0x77;

// What takes the focus, as the application passes it on to a screen reader
// (the bridge switched on, as a listening reader does).
class HeardFocus {
public:
    HeardFocus()
    {
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
        self() = this;
        Accessibility::installFactory();
        m_before = QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
            if (event->type() != QAccessible::Focus || !self() || !Accessibility::reachesReader(event))
                return;
            if (QAccessibleInterface* iface = event->accessibleInterface())
                self()->m_heard.append({event->object(), iface->text(QAccessible::Name)});
        });
    }
    ~HeardFocus()
    {
        QAccessible::installUpdateHandler(m_before);
        self() = nullptr;
    }
    struct Focus {
        QObject* object;
        QString name;
    };
    const QList<Focus>& heard() const { return m_heard; }

private:
    static HeardFocus*& self()
    {
        static HeardFocus* heard = nullptr;
        return heard;
    }
    QAccessible::UpdateHandler m_before = nullptr;
    QList<Focus> m_heard;
};

class KeyboardTest : public AccountTest {
protected:
    void SetUp() override
    {
        AccountTest::SetUp();
        ASSERT_NE(keycode(returnKey), 0);
        (void)createAccount();
        AppServices services = m_rig.services();
        services.dialogs = &m_widgetDialogs;
        model = std::make_unique<AppModel>(services);
        model->start();
        waitUntil([&] { return model->phase() != AppModel::Phase::loading; });
        waitUntil([&] { return m_rig.scheduler.pending() >= 2; });
        for (const QString& title : {QStringLiteral("Brief A"), QStringLiteral("Brief B")})
            (void)model->vault()->add(letter(title), textPdf({{title}}));
        await(model->reload());
        model->setSelection(SidebarItem::all());
        window = std::make_unique<MainWindow>(model.get());
        settings = std::make_unique<SettingsView>(model.get());
        // As the application opens its settings window.
        QObject::connect(window.get(), &MainWindow::settingsRequested, settings.get(), [this] {
            settings->show();
            settings->raise();
            settings->activateWindow();
        });
        window->show();
        waitUntil([&] { return grid() && keyboardIn(window.get()); });
        grid()->setFocus(Qt::OtherFocusReason);
    }

    void TearDown() override
    {
        settings.reset();
        window.reset();
        model.reset();
        AccountTest::TearDown();
    }

    DocumentGrid* grid() const
    {
        for (DocumentGrid* found : window->findChildren<DocumentGrid*>()) {
            if (found->isVisible())
                return found;
        }
        return nullptr;
    }

    QString currentCard() const { return grid()->currentIndex().data(Qt::AccessibleTextRole).toString(); }

    // Qt and the X server agree that `shown` has the keyboard.
    static bool keyboardIn(QWidget* shown)
    {
        return shown->isVisible() && QApplication::activeWindow() == shown && inputFocus() == shown->winId();
    }

    // Waits until the main window has the keyboard again and `expected` the focus.
    void expectKeyboardBackOn(QWidget* expected)
    {
        waitUntil([&] { return keyboardIn(window.get()) && QApplication::focusWidget() == expected; });
    }

    template <typename Shown>
    Shown* waitForKeyboardIn()
    {
        Shown* shown = nullptr;
        waitUntil([&] {
            shown = qobject_cast<Shown*>(QApplication::activeWindow());
            return shown && keyboardIn(shown);
        });
        return shown;
    }

    // A letter titled "Rechnung" waiting for review: its sheet, once it has the keyboard.
    ReviewSheet* reviewALetter()
    {
        ImportDraft draft;
        draft.document = letter(QStringLiteral("Rechnung"));
        draft.pdf = textPdf({{QStringLiteral("Rechnung")}});
        model->setDrafts({draft});
        return waitForKeyboardIn<ReviewSheet>();
    }

    WidgetDialogs m_widgetDialogs;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<SettingsView> settings;
};

} // namespace

// The import panel, left with Escape; the share sheet, left with Escape; the
// settings window, closed with Escape and with Ctrl+W: each time the keys
// reach the main window again, with the card the user left focused.
TEST_F(KeyboardTest, TheMainWindowHasTheKeyboardAfterEveryDialogAndWindow)
{
    DocumentGrid* cards = grid();
    const QString first = currentCard();
    press({rightKey});
    waitUntil([&] { return currentCard() != first; });
    const QString card = currentCard();

    // The panel waits inside the model's call: it is answered from within,
    // by a look at every turn of its event loop until it has the keyboard.
    bool panelSeen = false;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* panel = qobject_cast<QFileDialog*>(QApplication::activeWindow());
        if (!panelSeen && panel && keyboardIn(panel)) {
            panelSeen = true;
            press({escapeKey});
        }
    });
    answer.start(10);
    press({controlKey, oKey});
    waitUntil([&] { return panelSeen; });
    answer.stop();
    expectKeyboardBackOn(cards);
    EXPECT_EQ(currentCard(), card);

    model->setShareSelection(QSet<QUuid> {grid()->currentIndex().data(DocumentListModel::IdRole).toUuid()});
    (void)waitForKeyboardIn<ShareSheet>();
    press({escapeKey});
    expectKeyboardBackOn(cards);

    for (const std::initializer_list<xcb_keysym_t> closing :
         {std::initializer_list<xcb_keysym_t> {escapeKey}, std::initializer_list<xcb_keysym_t> {controlKey, wKey}}) {
        press({controlKey, commaKey});
        ASSERT_EQ(waitForKeyboardIn<SettingsView>(), settings.get());
        press(closing);
        waitUntil([&] { return !settings->isVisible(); });
        expectKeyboardBackOn(cards);
    }
    EXPECT_EQ(currentCard(), card);
}

// "Verschlüsselt sichern" with Return: the keyboard goes from the sheet
// straight to the saved document's card, past no other control, and the
// next key reaches the main window.
TEST_F(KeyboardTest, ASaveFromTheKeyboardLeavesTheKeyboardOnTheSavedCard)
{
    auto* sheet = reviewALetter();
    ASSERT_NE(sheet, nullptr);
    // What a screen reader names on opening is what Return does.
    waitUntil([&] { return QApplication::focusWidget() != nullptr; });
    EXPECT_EQ(QApplication::focusWidget(), sheet->findChild<QPushButton*>(QStringLiteral("saveButton")));
    QWidgetList focused;
    QObject::connect(qApp, &QApplication::focusChanged, window.get(), [&](QWidget*, QWidget* now) {
        if (now && now->window() == window.get())
            focused.append(now);
    });
    const HeardFocus heard;
    press({returnKey});
    waitUntil([&] { return !window->findChild<ReviewSheet*>() && grid() && QApplication::focusWidget() == grid(); });
    expectKeyboardBackOn(grid());
    EXPECT_EQ(currentCard(), QStringLiteral("Rechnung"));
    QStringList passed;
    for (const QWidget* widget : std::as_const(focused))
        passed << QString::fromLatin1(widget->metaObject()->className());
    EXPECT_EQ(focused, QWidgetList {grid()}) << passed.join(u", ").toStdString();
    // A screen reader hears of the cards and then of the saved one, of
    // nothing in the window beneath the sheet while it was open.
    waitUntil([&] { return !heard.heard().isEmpty() && heard.heard().last().name == QStringLiteral("Rechnung"); });
    QStringList names;
    for (const HeardFocus::Focus& focus : heard.heard())
        names << focus.name;
    for (const HeardFocus::Focus& focus : heard.heard())
        EXPECT_EQ(focus.object, grid()) << names.join(u" | ").toStdString();

    // The keys reach the window: Return opens the card, and Return on
    // "Zurück" leaves the document for it again.
    press({returnKey});
    auto* main = window->findChild<MainView*>();
    waitUntil([&] { return main->path().size() == 1; });
    auto* back = window->findChild<QPushButton*>(QStringLiteral("back"));
    ASSERT_NE(back, nullptr);
    back->setFocus(Qt::TabFocusReason);
    press({returnKey});
    waitUntil([&] { return main->path().isEmpty(); });
    expectKeyboardBackOn(grid());
    EXPECT_EQ(currentCard(), QStringLiteral("Rechnung"));
}

// Return on the sheet's "Abbrechen", reached by Shift+Tab from the save
// button it opens on, discards as the button says, rather than save.
TEST_F(KeyboardTest, ReturnOnCancelInTheReviewSheetDiscards)
{
    const qsizetype before = model->documents().size();
    auto* sheet = reviewALetter();
    ASSERT_NE(sheet, nullptr);
    auto* cancel = sheet->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    ASSERT_NE(cancel, nullptr);
    waitUntil([&] { return QApplication::focusWidget() == sheet->findChild<QPushButton*>(QStringLiteral("saveButton")); });
    press({shiftKey, tabKey});
    waitUntil([&] { return QApplication::focusWidget() == cancel; });
    press({returnKey});
    waitUntil([&] { return model->drafts().isEmpty() && !window->findChild<ReviewSheet*>(); });
    expectKeyboardBackOn(grid());
    EXPECT_EQ(model->documents().size(), before);
}
