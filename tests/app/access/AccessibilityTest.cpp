// The application as a screen reader and a keyboard-only user meet it: the
// accessibility tree of every gallery page, and the main paths by keys.
#include "Gallery.h"

#include "app/dashboard/Charts.h"
#include "app/detail/DocumentDetailView.h"
#include "app/detail/Editors.h"
#include "app/import/ReviewSheet.h"
#include "app/library/DocumentGrid.h"
#include "app/library/LibraryView.h"
#include "app/look/Accessibility.h"
#include "app/look/ServerStatsRow.h"
#include "app/look/Theme.h"
#include "app/dashboard/StatTile.h"
#include "kit/network/ServerStats.h"
#include "app/look/PDFKitView.h"
#include "app/look/FieldFocus.h"
#include "app/onboarding/OnboardingFlow.h"
#include "app/onboarding/OnboardingView.h"
#include "app/onboarding/RecoveryKeyGrid.h"
#include "app/shell/MainView.h"
#include "app/shell/KeyboardKeeper.h"
#include "app/shell/MainWindow.h"
#include "app/shell/Sidebar.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/extraction/Money.h"
#include "kit/model/Payslips.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabWidget>
#include <QSet>
#include <QTest>
#include <QWidget>

#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <typeinfo>

using namespace kestrovalen;

namespace {

// Offscreen Qt has a platform accessibility object, but nothing switches it
// on: that is the AT-SPI bridge's job once a screen reader listens. While it
// is off, QAccessible::isActive() is false, widgets send no change events
// and item views' interfaces keep children of rows long gone. Switching it
// on here, as the bridge would, gives the tree a screen reader sees.
void activateAccessibility()
{
    QPlatformAccessibility* platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
    ASSERT_NE(platform, nullptr);
    platform->setActive(true);
    ASSERT_TRUE(QAccessible::isActive());
}

// Makes the page's window the active one, as a click into it would, so
// that focus and keys reach it. Offscreen activation is synchronous once
// its event is handled.
void activate(QWidget* widget)
{
    QWidget* window = widget->window();
    window->activateWindow();
    QCoreApplication::processEvents();
    ASSERT_EQ(QApplication::activeWindow(), window);
}

// The object's own class, also one without a meta-object of its own.
QString dynamicClass(QObject* object)
{
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(*object).name(), nullptr, nullptr, &status);
    const QString text = QString::fromLatin1(status == 0 && name ? name : typeid(*object).name());
    std::free(name);
    return text;
}

QString describe(QAccessibleInterface* iface)
{
    QString text = QStringLiteral("role 0x") + QString::number(int(iface->role()), 16);
    if (QObject* object = iface->object()) {
        text = dynamicClass(object);
        if (!object->objectName().isEmpty())
            text += QLatin1Char('#') + object->objectName();
    }
    return text;
}

bool interactive(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::Dial:
    case QAccessible::Link:
    case QAccessible::PageTab:
    case QAccessible::List:
    case QAccessible::ListItem:
    case QAccessible::Table:
    case QAccessible::Tree:
    case QAccessible::TreeItem:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonMenu:
    case QAccessible::MenuItem:
        return true;
    default:
        return false;
    }
}

// Something a screen reader can say: a named element with a role of its
// own, anywhere below.
bool saysSomething(QAccessibleInterface* iface)
{
    if (iface->state().invisible)
        return false;
    if (iface->role() != QAccessible::Client && !iface->text(QAccessible::Name).trimmed().isEmpty())
        return true;
    for (int i = 0; i < iface->childCount(); ++i) {
        if (QAccessibleInterface* child = iface->child(i); child && saysSomething(child))
            return true;
    }
    return false;
}

// A widget that draws its content itself rather than showing Qt's widgets:
// one of ours without widgets inside, or a graphics view (the charts).
bool painted(QObject* object)
{
    if (!object || !object->isWidgetType())
        return false;
    if (object->inherits("QGraphicsView"))
        return true;
    return dynamicClass(object).startsWith(QStringLiteral("kestrovalen::"))
        && object->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty();
}

void walk(QAccessibleInterface* iface, const QString& path, QStringList& findings)
{
    if (!iface || !iface->isValid() || iface->state().invisible)
        return;
    const QString here = path + QStringLiteral(" > ") + describe(iface);
    const QString name = iface->text(QAccessible::Name).trimmed();
    const QAccessible::State state = iface->state();
    auto* widget = qobject_cast<QWidget*>(iface->object());
    if (interactive(iface->role()) && name.isEmpty())
        findings << here + QStringLiteral(": interactive element without a name");
    else if ((iface->role() == QAccessible::ComboBox || iface->role() == QAccessible::SpinBox)
        && name == iface->text(QAccessible::Value).trimmed() && iface->relations(QAccessible::Label).isEmpty())
        // Qt names a combo box on Linux by its value; the label comes as a relation.
        findings << here + QStringLiteral(": named only by its value \"") + name + QLatin1Char('"');
    else if (iface->role() == QAccessible::Client && state.focusable && name.isEmpty()
        && !(widget && widget->focusProxy()))
        findings << here + QStringLiteral(": focusable element without role or name");
    if (painted(iface->object()) && !saysSomething(iface))
        findings << here + QStringLiteral(": painted view without accessible content");
    for (int i = 0; i < iface->childCount(); ++i)
        walk(iface->child(i), here, findings);
}

// What Tab must reach for a widget: the widget, or for a button of a choice
// of one its group, as Tab enters such a group at one button and the arrow
// keys move inside it (as with radio buttons).
QObject* tabStop(QWidget* widget)
{
    auto* button = qobject_cast<QAbstractButton*>(widget);
    if (button && button->isCheckable()) {
        if (button->group() && button->group()->exclusive())
            return button->group();
        if (button->autoExclusive())
            return button->parentWidget();
    }
    return widget;
}

// Every control of a window that Tab should reach, with one of its widgets.
QHash<QObject*, QWidget*> tabStops(QWidget* window)
{
    QHash<QObject*, QWidget*> stops;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (widget->window() != window || !widget->isVisible() || !widget->isEnabled())
            continue;
        if ((widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !widget->focusProxy())
            stops.insert(tabStop(widget), widget);
    }
    return stops;
}

// The stops that take the focus while Tab is pressed round the window.
QSet<QObject*> tabRound(QWidget* window, qsizetype presses)
{
    QSet<QObject*> reached;
    for (qsizetype i = 0; i < presses; ++i) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
        QTest::keyClick(target, Qt::Key_Tab);
        if (QWidget* focus = QApplication::focusWidget())
            reached.insert(tabStop(focus));
    }
    return reached;
}

QString describe(QWidget* widget)
{
    QString text = dynamicClass(widget);
    if (!widget->objectName().isEmpty())
        text += QLatin1Char('#') + widget->objectName();
    if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget))
        text += QStringLiteral(" \"") + iface->text(QAccessible::Name) + QLatin1Char('"');
    return text;
}

class AccessibilityTest : public ::testing::Test {
protected:
    void SetUp() override { activateAccessibility(); }
};

// Every page and sheet: each control has a name, each painted view says
// what it shows, and Tab goes round every control of the window.
TEST_F(AccessibilityTest, everyGalleryPageReadsAndTabsThrough)
{
    ASSERT_FALSE(gallery::pages().isEmpty());
    QStringList findings;
    for (const gallery::Page& page : gallery::pages()) {
        const gallery::Shown shown = gallery::show(page, false);
        QWidget* window = shown.widget->window();
        activate(window);
        walk(QAccessible::queryAccessibleInterface(window), page.name, findings);
        const QHash<QObject*, QWidget*> stops = tabStops(window);
        const QSet<QObject*> reached = tabRound(window, 2 * stops.size() + 4);
        for (auto it = stops.cbegin(); it != stops.cend(); ++it) {
            if (!reached.contains(it.key()))
                findings << page.name + QStringLiteral(": Tab does not reach ") + describe(it.value());
        }
        // A sheet closes on Escape, wherever the focus is. The review sheet
        // discards its one draft, and the main window then closes it; in a run
        // of several drafts Escape is left alone so that it cannot lose the run.
        if (auto* sheet = qobject_cast<QDialog*>(window)) {
            const qsizetype drafts = shown.stage->model->drafts().size();
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : sheet, Qt::Key_Escape);
            test::runPendingEvents();
            const bool review = qobject_cast<ReviewSheet*>(sheet);
            const QWidget* saveAll = sheet->findChild<QWidget*>(QStringLiteral("saveAllButton"));
            const bool closed = !sheet->isVisible()
                || (review && (shown.stage->model->drafts().size() < drafts || (saveAll && saveAll->isVisible())));
            if (!closed)
                findings << page.name + QStringLiteral(": Escape does not close the sheet");
        }
    }
    EXPECT_TRUE(findings.isEmpty()) << findings.size() << " findings:\n"
                                    << findings.join(QLatin1Char('\n')).toStdString();
}

// A figure read alone ("100 %", "0", "4.250,00 €"): a listener cannot tell
// what it counts.
void bareFigures(QAccessibleInterface* iface, const QString& path, QStringList& findings)
{
    if (!iface || !iface->isValid() || iface->state().invisible)
        return;
    static const QRegularExpression bare(QStringLiteral("^[+−-]?[0-9.,\\s\\x{a0}\\x{202f}]*[0-9][0-9.,\\s\\x{a0}\\x{202f}]*(€|%)?$"));
    const QString here = path + QStringLiteral(" > ") + describe(iface);
    const QString name = iface->text(QAccessible::Name).trimmed();
    // A table's cell is heard under its column's title.
    if (!interactive(iface->role()) && iface->role() != QAccessible::Cell && bare.match(name).hasMatch())
        findings << here + QStringLiteral(": reads \"") + name + QStringLiteral("\" without what it counts");
    for (int i = 0; i < iface->childCount(); ++i)
        bareFigures(iface->child(i), here, findings);
}

// Every card reads each figure with its caption as one name ("100 %
// verfügbar seit heute", "Brutto 2026: 13.020 €"), not the figures and then
// the captions, which a screen reader speaks as a row of numbers.
TEST_F(AccessibilityTest, everyFigureIsReadWithItsCaption)
{
    QStringList findings;
    int figures = 0;
    for (const gallery::Page& page : gallery::pages()) {
        const gallery::Shown shown = gallery::show(page, false);
        QWidget* window = shown.widget->window();
        bareFigures(QAccessible::queryAccessibleInterface(window), page.name, findings);
        for (const QWidget* widget : window->findChildren<QWidget*>())
            figures += Accessibility::isFigure(widget) ? 1 : 0;
    }
    EXPECT_GT(figures, 20);
    EXPECT_TRUE(findings.isEmpty()) << findings.size() << " findings:\n"
                                    << findings.join(QLatin1Char('\n')).toStdString();
}

// The server card and a stat tile, as a listener hears them: each figure
// with its caption, in one name, and nothing of the labels inside.
TEST_F(AccessibilityTest, theCardsFiguresAreHeardWithTheirCaptions)
{
    const QDateTime now(QDate(2026, 12, 14), QTime(12, 0));
    ServerStats stats;
    stats.accounts = 1;
    stats.documents = 0;
    stats.onlineSince = now;
    stats.availability = 1;
    ServerStatsRow row(stats, now);
    row.show();
    StatTile tile(QStringLiteral("Netto April 2026"), QStringLiteral("2.852,85\u00A0€"), 0.064,
        QStringLiteral("eurosign.circle.fill"), Theme::teal());
    tile.show();
    const auto heard = [](QWidget* widget) {
        QStringList names;
        std::function<void(QAccessibleInterface*)> visit = [&](QAccessibleInterface* iface) {
            if (!iface || iface->state().invisible)
                return;
            if (iface->role() == QAccessible::StaticText && !iface->text(QAccessible::Name).isEmpty())
                names << iface->text(QAccessible::Name);
            for (int i = 0; i < iface->childCount(); ++i)
                visit(iface->child(i));
        };
        visit(QAccessible::queryAccessibleInterface(widget));
        return names;
    };
    EXPECT_EQ(heard(&row), (QStringList {QStringLiteral("100\u00A0% verfügbar seit heute"), QStringLiteral("seit heute online"),
                               QStringLiteral("1 Konto"), QStringLiteral("0 Dokumente")}));
    EXPECT_EQ(heard(&tile), QStringList {QStringLiteral("Netto April 2026: 2.852,85\u00A0€, +6,4\u00A0%")});
}

// Every sheet and dialog of the gallery, opened over a window as the
// application opens them: the keyboard is on its first field, else on the
// button Return presses, else on its first control that can act (never on a
// choice before the field the sheet waits for, nor on a dim control); and
// Escape gives it back to the control the sheet was opened from.
TEST_F(AccessibilityTest, everySheetOpensOnItsFirstFieldAndGivesTheKeyboardBack)
{
    const struct {
        const char* page;
        const char* first;
        const char* afterEscape; // empty: the window closes it (the review, by its model)
    } rows[] = {
        {"employer-join", "joinLater", "opener"}, // "Annehmen" waits for the invitation
        {"employer-join-joined", "joinDone", "opener"},
        {"employer-join-failed", "joinLater", "opener"},
        {"employer-join-not-joined", "joinLater", "opener"},
        {"pairing-request", "pairingApprove", "opener"},
        {"pairing-request-no-code", "pairingDecline", "opener"},
        {"review-payslip", "saveButton", ""},
        {"review-form", "saveButton", ""},
        {"review-last-of-three", "saveButton", ""},
        {"review-behind-slow-file", "saveButton", ""},
        {"review-behind-two-slow-files", "saveButton", ""},
        {"review-first-pages-only", "saveButton", ""},
        {"scan-searching", "fileInsteadButton", "opener"},
        {"scan-ready-pages", "finishButton", "opener"},
        {"scan-batch-rows", "finishButton", "opener"},
        {"scan-error", "reconnectButton", "opener"},
        {"settings-delete-sheet", "deleteText", "opener"},
        {"settings-delete-sheet-local", "deleteText", "opener"},
        // Every way on signs out: the keyboard is on what keeps everything.
        {"settings-sign-out", "cancelSignOut", "opener"},
        {"settings-sign-out-local", "cancelSignOut", "opener"},
        {"share-sheet", "sharePurpose", "opener"},
        {"share-sheet-empty", "sharePurpose", "opener"},
        {"share-sheet-no-account", "shareCancel", "opener"},
        {"share-sheet-done", "shareDone", "opener"},
        {"move-server", "moveAddress", "opener"},
        {"move-server-error", "moveAddress", "opener"},
        {"archive-key", "archiveKey", "opener"},
        {"archive-key-other-account", "archiveKey", "opener"},
    };
    const auto named = [](const QWidget* widget) {
        return widget ? (widget->objectName().isEmpty() ? dynamicClass(const_cast<QWidget*>(widget)) : widget->objectName())
                      : QStringLiteral("nothing");
    };
    QStringList findings;
    QStringList sheets;
    for (const gallery::Page& page : gallery::pages()) {
        const std::unique_ptr<gallery::Stage> stage
            = gallery::demoStage(page.emptyArchive ? QList<Document> {} : gallery::demoDocuments());
        QWidget window;
        new KeyboardKeeper(&window);
        auto* opener = new QPushButton(QStringLiteral("Öffnen"), &window);
        opener->setObjectName(QStringLiteral("opener"));
        window.show();
        activate(&window);
        opener->setFocus(Qt::TabFocusReason);
        std::unique_ptr<QWidget> built(page.build(*stage));
        auto* sheet = qobject_cast<QDialog*>(built.get());
        if (!sheet || page.name.startsWith(QStringLiteral("focus-")))
            continue;
        sheets << page.name;
        const auto row = std::find_if(std::begin(rows), std::end(rows),
            [&](const auto& candidate) { return page.name == QLatin1String(candidate.page); });
        if (row == std::end(rows)) {
            findings << page.name + QStringLiteral(": a sheet missing from the table");
            continue;
        }
        sheet->setParent(&window, sheet->windowFlags() | Qt::Dialog);
        sheet->setWindowModality(Qt::WindowModal);
        sheet->open();
        sheet->activateWindow();
        test::runPendingEvents();
        QWidget* focus = QApplication::focusWidget();
        if (named(focus) != QLatin1String(row->first))
            findings << page.name + QStringLiteral(": opens on ") + named(focus) + QStringLiteral(", not on ")
                    + QLatin1String(row->first);
        QTest::keyClick(focus ? focus : sheet, Qt::Key_Escape);
        test::runPendingEvents();
        if (QLatin1String(row->afterEscape).isEmpty())
            continue;
        const QWidget* after = QApplication::focusWidget();
        if (sheet->isVisible() || QApplication::activeWindow() != &window || named(after) != QLatin1String(row->afterEscape))
            findings << page.name + QStringLiteral(": after Escape the keyboard is on ") + named(after)
                    + QStringLiteral(", not on ") + QLatin1String(row->afterEscape);
    }
    EXPECT_EQ(qsizetype(std::size(rows)), sheets.size()) << sheets.join(u' ').toStdString();
    EXPECT_TRUE(findings.isEmpty()) << findings.size() << " findings:\n" << findings.join(QLatin1Char('\n')).toStdString();
}

// The texts of a sheet in the order a screen reader reads them.
void texts(QAccessibleInterface* iface, QList<QAccessibleInterface*>& found)
{
    if (!iface || !iface->isValid() || iface->state().invisible)
        return;
    const QAccessible::Role role = iface->role();
    if ((role == QAccessible::StaticText || role == QAccessible::Heading || role == QAccessible::Notification)
        && !iface->text(QAccessible::Name).trimmed().isEmpty())
        found << iface;
    for (int i = 0; i < iface->childCount(); ++i)
        texts(iface->child(i), found);
}

// Every sheet and dialog: a screen reader walking it hears first the text
// shown at its top, its title, not a line from further down.
TEST_F(AccessibilityTest, aSheetIsHeardTitleFirst)
{
    QStringList findings;
    int sheets = 0;
    for (const gallery::Page& page : gallery::pages()) {
        if (page.name.startsWith(QStringLiteral("focus-")))
            continue;
        // Only sheets are shown, and read where they lie on the screen.
        {
            const std::unique_ptr<gallery::Stage> stage
                = gallery::demoStage(page.emptyArchive ? QList<Document> {} : gallery::demoDocuments());
            const std::unique_ptr<QWidget> built(page.build(*stage));
            if (!qobject_cast<QDialog*>(built.get()))
                continue;
        }
        const gallery::Shown shown = gallery::show(page, false);
        auto* sheet = qobject_cast<QDialog*>(shown.widget->window());
        ++sheets;
        QList<QAccessibleInterface*> read;
        texts(QAccessible::queryAccessibleInterface(sheet), read);
        if (read.isEmpty())
            continue;
        const auto top = std::min_element(read.cbegin(), read.cend(), [](QAccessibleInterface* a, QAccessibleInterface* b) {
            return a->rect().top() < b->rect().top();
        });
        // Texts side by side on the top line count as the top.
        if (read.first()->rect().top() > (*top)->rect().top() + 4)
            findings << page.name + QStringLiteral(": heard first \"") + read.first()->text(QAccessible::Name).left(50)
                    + QStringLiteral("\", shown above it \"") + (*top)->text(QAccessible::Name).left(50) + QLatin1Char('"');
    }
    EXPECT_GT(sheets, 10);
    EXPECT_TRUE(findings.isEmpty()) << findings.size() << " findings:\n" << findings.join(QLatin1Char('\n')).toStdString();
}

// The buttons of a sheet that Return may press, in a fixed order.
QList<QAbstractButton*> pressableButtons(QWidget* sheet)
{
    QList<QAbstractButton*> buttons;
    for (QAbstractButton* button : sheet->findChildren<QAbstractButton*>()) {
        if (button->window() == sheet && button->isVisible() && button->isEnabled() && !button->isCheckable()
            && (button->focusPolicy() & Qt::TabFocus))
            buttons << button;
    }
    return buttons;
}

QPushButton* defaultButton(QWidget* sheet)
{
    for (QPushButton* button : sheet->findChildren<QPushButton*>()) {
        if (button->isDefault() && button->isVisible() && button->isEnabled())
            return button;
    }
    return nullptr;
}

// Every sheet and dialog: it opens with the focus on a field or on the
// button Return presses (where one can be pressed), and Return on any of its buttons presses that one
// and no other (a screen reader user presses what was named).
TEST_F(AccessibilityTest, returnPressesTheButtonThatHasTheFocus)
{
    // As the main window keeps it for the whole application.
    QWidget main;
    new KeyboardKeeper(&main);
    QStringList findings;
    int sheets = 0;
    for (const gallery::Page& page : gallery::pages()) {
        qsizetype count = 0;
        for (qsizetype i = 0; i <= count; ++i) {
            // Each press on a sheet of its own: a press may close or change it.
            const gallery::Shown shown = gallery::show(page, false);
            auto* sheet = qobject_cast<QDialog*>(shown.widget->window());
            if (!sheet)
                break;
            activate(sheet);
            const QList<QAbstractButton*> buttons = pressableButtons(sheet);
            count = buttons.size();
            // The focus pictures move the focus themselves.
            if (i == 0 && !page.name.startsWith(QStringLiteral("focus-"))) {
                ++sheets;
                QWidget* focus = QApplication::focusWidget();
                QPushButton* byDefault = defaultButton(sheet);
                if (qobject_cast<QAbstractButton*>(focus) && byDefault && focus != byDefault)
                    findings << page.name + QStringLiteral(": opens with the focus on ") + describe(focus)
                            + QStringLiteral(", Return presses ")
                            + describe(byDefault);
            }
            if (i == count)
                break;
            QAbstractButton* focused = buttons.at(i);
            const QString name = describe(focused);
            focused->setFocus(Qt::TabFocusReason);
            if (!focused->hasFocus()) {
                findings << page.name + QStringLiteral(": takes no focus: ") + name;
                continue;
            }
            QStringList pressed;
            for (QAbstractButton* button : buttons)
                QObject::connect(button, &QAbstractButton::clicked, sheet, [&pressed, text = describe(button)] { pressed << text; });
            QTest::keyClick(focused, Qt::Key_Return);
            if (pressed != QStringList {name})
                findings << page.name + QStringLiteral(": Return on ") + name + QStringLiteral(" presses [")
                        + pressed.join(QStringLiteral(", ")) + QLatin1Char(']');
            test::runPendingEvents();
        }
    }
    EXPECT_GT(sheets, 10);
    EXPECT_TRUE(findings.isEmpty()) << findings.size() << " findings:\n"
                                    << findings.join(QLatin1Char('\n')).toStdString();
}

const gallery::Page& page(const QString& name)
{
    for (const gallery::Page& page : gallery::pages()) {
        if (page.name == name)
            return page;
    }
    ADD_FAILURE() << "no gallery page " << name.toStdString();
    return gallery::pages().first();
}

// The first visible element below `iface` that is called `name`.
QAccessibleInterface* named(QAccessibleInterface* iface, const QString& name)
{
    if (!iface || iface->state().invisible)
        return nullptr;
    if (iface->text(QAccessible::Name) == name)
        return iface;
    for (int i = 0; i < iface->childCount(); ++i) {
        if (QAccessibleInterface* found = named(iface->child(i), name))
            return found;
    }
    return nullptr;
}

void collect(QAccessibleInterface* iface, QAccessible::Role role, QList<QAccessibleInterface*>& found)
{
    if (!iface || iface->state().invisible)
        return;
    if (iface->role() == role)
        found << iface;
    for (int i = 0; i < iface->childCount(); ++i)
        collect(iface->child(i), role, found);
}

// State that the views show only in pixels reaches a screen reader too.
TEST_F(AccessibilityTest, statesAndRolesAreSpoken)
{
    {
        // Own server chosen: the two cards read as a choice of one.
        const gallery::Shown shown = gallery::show(page(QStringLiteral("onboarding-server")), false);
        QAccessibleInterface* root = QAccessible::queryAccessibleInterface(shown.widget.get());
        QAccessibleInterface* cloud = named(root, QStringLiteral("Kestrovalen Cloud"));
        QAccessibleInterface* own = named(root, QStringLiteral("Eigener Server"));
        ASSERT_NE(cloud, nullptr);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->role(), QAccessible::RadioButton);
        EXPECT_TRUE(own->state().checked);
        EXPECT_TRUE(cloud->state().checkable);
        EXPECT_FALSE(cloud->state().checked);
        EXPECT_FALSE(own->text(QAccessible::Description).isEmpty());
    }
    {
        // The sync button is named after what it does; its state is its description.
        const gallery::Shown shown = gallery::show(page(QStringLiteral("shell-main-filled")), false);
        QAccessibleInterface* sync
            = named(QAccessible::queryAccessibleInterface(shown.widget.get()), QStringLiteral("Jetzt synchronisieren"));
        ASSERT_NE(sync, nullptr);
        EXPECT_EQ(sync->role(), QAccessible::Button);
        EXPECT_FALSE(sync->text(QAccessible::Description).isEmpty());
    }
    {
        const gallery::Shown shown = gallery::show(page(QStringLiteral("settings-account-empty")), false);
        QAccessibleInterface* window = QAccessible::queryAccessibleInterface(shown.widget.get());
        EXPECT_EQ(window->role(), QAccessible::Window);
        EXPECT_EQ(window->text(QAccessible::Name), QStringLiteral("Einstellungen"));
    }
    {
        // The amounts on the page: named by their amount, checked where a value comes from.
        const gallery::Shown shown = gallery::show(page(QStringLiteral("review-payslip")), false);
        QList<QAccessibleInterface*> chips;
        collect(QAccessible::queryAccessibleInterface(shown.widget.get()), QAccessible::CheckBox, chips);
        qsizetype checked = 0;
        for (QAccessibleInterface* chip : chips) {
            if (chip->state().checked) {
                ++checked;
                EXPECT_TRUE(chip->text(QAccessible::Name).endsWith(QStringLiteral("€")))
                    << chip->text(QAccessible::Name).toStdString();
            }
        }
        EXPECT_GT(checked, 0);
        // The page itself is a picture named by its place, also where it has no amount.
        QList<QAccessibleInterface*> pictures;
        collect(QAccessible::queryAccessibleInterface(shown.widget.get()), QAccessible::Graphic, pictures);
        const bool pageNamed = std::any_of(pictures.cbegin(), pictures.cend(), [](QAccessibleInterface* picture) {
            return picture->text(QAccessible::Name).startsWith(QStringLiteral("Seite 1 von "));
        });
        EXPECT_TRUE(pageNamed);
    }
}

// Escape in an amount entry discards the one draft, and the main window
// then deletes the sheet with the entry still focused: its commit must land
// in a sheet that is still whole, not in one half torn down.
TEST_F(AccessibilityTest, aReviewSheetGoesCleanlyWithTheFocusInAnAmount)
{
    gallery::Shown shown = gallery::show(page(QStringLiteral("review-payslip")), false);
    activate(shown.widget.get());
    auto* entry = shown.widget->findChild<QLineEdit*>(QStringLiteral("amount:net"));
    ASSERT_NE(entry, nullptr);
    entry->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(entry->hasFocus());
    QTest::keyClicks(entry, QStringLiteral("2.766,34"));
    QTest::keyClick(entry, Qt::Key_Escape);
    EXPECT_TRUE(shown.stage->model->drafts().isEmpty());
    shown.widget.reset();
    // What a corrupted heap does shows at the next allocations.
    for (int i = 0; i < 3; ++i) {
        gallery::Shown next = gallery::show(page(QStringLiteral("review-payslip")), false);
        activate(next.widget.get());
    }
}

template<typename T>
T* only(QWidget* root)
{
    const QList<T*> found = root->findChildren<T*>();
    return found.size() == 1 ? found.first() : nullptr;
}

// Presses Tab until `wanted` says the focus is where it should be.
template<typename Wanted>
QWidget* tabTo(QWidget* window, Wanted wanted)
{
    for (int i = 0; i < 60; ++i) {
        QWidget* focus = QApplication::focusWidget();
        if (focus && wanted(focus))
            return focus;
        QTest::keyClick(focus ? focus : window, Qt::Key_Tab);
    }
    return nullptr;
}

// The main window on `model`, shown and active, so that keys reach it.
std::unique_ptr<MainWindow> shownWindow(AppModel* model)
{
    auto window = std::make_unique<MainWindow>(model);
    window->resize(1240, 800);
    window->show();
    activate(window.get());
    return window;
}

// From the window's first control to the third card of "Alle Dokumente",
// with the keyboard only: Tab to the sidebar, down to the section, Tab to
// the grid, right twice, Return.
TEST_F(AccessibilityTest, keysChooseASectionAndOpenTheThirdCard)
{
    auto stage = gallery::demoStage(gallery::demoDocuments());
    AppModel* model = stage->model.get();
    auto window = shownWindow(model);
    MainView* main = only<MainView>(window.get());
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(model->selection(), SidebarItem::overview());

    QWidget* sidebar = tabTo(window.get(), [](QWidget* w) { return qobject_cast<Sidebar*>(w) != nullptr; });
    ASSERT_NE(sidebar, nullptr) << "Tab never reaches the sidebar";
    QTest::keyClick(sidebar, Qt::Key_Down);
    ASSERT_EQ(model->selection(), SidebarItem::all());
    QCoreApplication::processEvents();

    const QList<Document> shown = model->visibleDocuments();
    ASSERT_GE(shown.size(), 3);
    QWidget* grid = tabTo(window.get(), [](QWidget* w) { return qobject_cast<DocumentGrid*>(w) != nullptr; });
    ASSERT_NE(grid, nullptr) << "Tab never reaches the document grid";
    QTest::keyClick(grid, Qt::Key_Right);
    QTest::keyClick(grid, Qt::Key_Right);
    QTest::keyClick(grid, Qt::Key_Return);
    EXPECT_EQ(main->path(), QList<QUuid> {shown.at(2).id});
}

// The sidebar's arrow keys step over the heading between "Alle Dokumente"
// and the kinds, both ways.
TEST_F(AccessibilityTest, sidebarArrowsStepOverTheHeading)
{
    auto stage = gallery::demoStage(gallery::demoDocuments());
    AppModel* model = stage->model.get();
    Sidebar sidebar(model);
    sidebar.resize(240, 500);
    sidebar.show();
    activate(&sidebar);
    sidebar.setFocus();
    model->setSelection(SidebarItem::all());
    QTest::keyClick(&sidebar, Qt::Key_Down);
    EXPECT_EQ(model->selection(), SidebarItem::ofKind(DocumentKind::payslip));
    QTest::keyClick(&sidebar, Qt::Key_Up);
    EXPECT_EQ(model->selection(), SidebarItem::all());
}

// What a screen reader does with the sidebar and a card: choose a section
// through the list's selection, hear a card's date, issuer and net pay, and
// open it by its action.
TEST_F(AccessibilityTest, sidebarAndCardsActThroughTheirItems)
{
    auto stage = gallery::demoStage(gallery::demoDocuments());
    AppModel* model = stage->model.get();
    Sidebar sidebar(model);
    sidebar.show();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&sidebar);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    EXPECT_FALSE(list->text(QAccessible::Name).isEmpty());
    int all = -1;
    for (int i = 0; i < list->childCount(); ++i) {
        if (list->child(i)->text(QAccessible::Name) == QStringLiteral("Alle Dokumente"))
            all = i;
    }
    ASSERT_GE(all, 0);
    EXPECT_EQ(list->child(all)->text(QAccessible::Description),
        LibraryView::countLine(model->documents().size()));
    ASSERT_NE(list->tableInterface(), nullptr);
    ASSERT_TRUE(list->tableInterface()->selectRow(all));
    EXPECT_EQ(model->selection(), SidebarItem::all());
    EXPECT_TRUE(list->child(all)->state().selected);
    ASSERT_NE(list->child(all + 2)->actionInterface(), nullptr);
    list->child(all + 2)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(model->selection(), SidebarItem::ofKind(DocumentKind::payslip));

    QList<QUuid> opened;
    DocumentGrid grid(model, [&](const QUuid& id) { opened << id; });
    const QList<Document> payslips = model->visibleDocuments();
    grid.setDocuments(payslips);
    grid.show();
    QAccessibleInterface* cards = QAccessible::queryAccessibleInterface(&grid);
    ASSERT_EQ(cards->childCount(), payslips.size());
    const Document& first = payslips.first();
    QAccessibleInterface* card = cards->child(0);
    EXPECT_EQ(card->text(QAccessible::Name), first.title);
    const QString description = card->text(QAccessible::Description);
    EXPECT_TRUE(description.contains(DocumentCard::subtitle(first))) << description.toStdString();
    ASSERT_TRUE(DocumentCard::netBadge(first).has_value());
    EXPECT_TRUE(description.contains(*DocumentCard::netBadge(first))) << description.toStdString();
    ASSERT_NE(card->actionInterface(), nullptr);
    EXPECT_TRUE(card->actionInterface()->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
    card->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(opened, QList<QUuid> {first.id});
}

// The recovery key reads as its fourteen numbered blocks, and as a whole.
TEST_F(AccessibilityTest, recoveryKeyReadsAsItsBlocks)
{
    const RecoveryKey key(QByteArray::fromHex("4f1c2a9d0be37781c5a2e49f10d26b3388a71c0e59f4d2b6a03e8c7f11d9e245"));
    RecoveryKeyGrid grid(key, false);
    grid.show();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&grid);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Notfallschlüssel"));
    EXPECT_EQ(iface->text(QAccessible::Value), key.displayed());
    const QStringList blocks = key.displayed().split(QLatin1Char('-'));
    ASSERT_EQ(blocks.size(), 14);
    ASSERT_EQ(iface->childCount(), 14);
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(iface->child(i)->text(QAccessible::Name), QStringLiteral("Block %1: %2").arg(i + 1).arg(blocks.at(i)));
}

// A chart says what it shows and gives its values as a table.
TEST_F(AccessibilityTest, chartReadsAsASummaryAndATable)
{
    auto stage = gallery::demoStage(gallery::demoDocuments());
    const QList<PayslipSummary> slips = Payslips::monthly(stage->model->documents()).summaries;
    ASSERT_FALSE(slips.isEmpty());
    IncomeChart chart(slips, 240);
    chart.show();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&chart);
    EXPECT_EQ(iface->role(), QAccessible::Chart);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Brutto und Netto"));
    EXPECT_FALSE(iface->text(QAccessible::Description).isEmpty());
    QAccessibleTableInterface* table = iface->tableInterface();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->rowCount(), slips.size());
    EXPECT_EQ(table->columnDescription(1), QStringLiteral("Brutto"));
    const PayslipSummary& last = slips.last();
    EXPECT_EQ(table->cellAt(int(slips.size()) - 1, 1)->text(QAccessible::Name),
        Money::format(*last[PayslipField::gross], true));
}

// What a screen reader is told while it listens: the events Qt sends to
// the platform, recorded as what each one is about.
class Heard {
public:
    struct Event {
        QAccessible::Event type;
        QAccessible::Role role;
        QString name;
        QObject* object;
        bool focused;
    };
    Heard()
    {
        self() = this;
        m_before = QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
            // What the reader is told, as the application's own handler passes it.
            QAccessibleInterface* iface = event->accessibleInterface();
            if (!iface || !self() || !Accessibility::reachesReader(event))
                return;
            self()->m_events.append({event->type(), iface->role(), iface->text(QAccessible::Name), event->object(),
                bool(iface->state().focused)});
        });
    }
    ~Heard()
    {
        QAccessible::installUpdateHandler(m_before);
        self() = nullptr;
    }
    const QList<Event>& events() const { return m_events; }
    void clear() { m_events.clear(); }
    // The last object that took the focus.
    std::optional<Event> focus() const
    {
        for (auto it = m_events.crbegin(); it != m_events.crend(); ++it) {
            if (it->type == QAccessible::Focus)
                return *it;
        }
        return std::nullopt;
    }

private:
    static Heard*& self()
    {
        static Heard* heard = nullptr;
        return heard;
    }
    QAccessible::UpdateHandler m_before = nullptr;
    QList<Event> m_events;
};

// Every text below `iface`, names and values, for what a reader can say.
QString everything(QAccessibleInterface* iface)
{
    QString text = iface->text(QAccessible::Name) + QLatin1Char(' ') + iface->text(QAccessible::Value);
    for (int i = 0; i < iface->childCount(); ++i)
        text += QLatin1Char(' ') + everything(iface->child(i));
    return text;
}

// A combo box reads its label as a relation and its value as its text,
// which is what a reader says after the label: "Art, Lohnabrechnung".
TEST_F(AccessibilityTest, comboBoxesSayTheirLabelAndValue)
{
    const struct {
        const char* page;
        const char* box;
        const char* label;
    } rows[] = {
        {"review-payslip", "kindPicker", "Art"},
        {"detail-payslip", "kind", "Art"},
        {"settings-reminders", "reminderLag", "Die Abrechnung kommt"},
        {"settings-reminders", "reminderDay", "Erinnern am"},
        {"settings-reminders", "reminderHour", "Um"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.box);
        const gallery::Shown shown = gallery::show(page(QString::fromUtf8(row.page)), false);
        auto* box = shown.widget->findChild<QComboBox*>(QString::fromUtf8(row.box));
        ASSERT_NE(box, nullptr);
        ASSERT_FALSE(box->currentText().isEmpty());
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(box);
        EXPECT_EQ(iface->role(), QAccessible::ComboBox);
        const auto labels = iface->relations(QAccessible::Label);
        ASSERT_EQ(labels.size(), 1);
        EXPECT_EQ(labels.first().first->text(QAccessible::Name), QString::fromUtf8(row.label));
        QAccessibleTextInterface* text = iface->textInterface();
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->text(0, text->characterCount()), box->currentText());
        // Another choice is read at once.
        box->setCurrentIndex((box->currentIndex() + 1) % box->count());
        EXPECT_EQ(text->text(0, text->characterCount()), box->currentText());
        EXPECT_EQ(iface->text(QAccessible::Value), box->currentText());
    }
}

// Every control's accessible action does what its click does: a reader's
// toggle on "Eigener Server" chooses the own server, with its address field.
TEST_F(AccessibilityTest, theToggleActionChoosesTheServerAsAClickDoes)
{
    const gallery::Shown shown = gallery::show(page(QStringLiteral("onboarding-server")), false);
    auto* view = qobject_cast<OnboardingView*>(shown.widget.get());
    ASSERT_NE(view, nullptr);
    view->flow()->chooseServer(true);
    QCoreApplication::processEvents();
    QWidget* address = view->findChild<QLineEdit*>(QStringLiteral("serverAddress"));
    ASSERT_FALSE(address->isVisible());

    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(view);
    QAccessibleInterface* own = named(root, QStringLiteral("Eigener Server"));
    ASSERT_NE(own, nullptr);
    ASSERT_NE(own->actionInterface(), nullptr);
    ASSERT_TRUE(own->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    own->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->flow()->useOfficial());
    EXPECT_TRUE(own->state().checked);
    EXPECT_TRUE(address->isVisible());

    QAccessibleInterface* cloud = named(root, QStringLiteral("Kestrovalen Cloud"));
    cloud->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    QCoreApplication::processEvents();
    EXPECT_TRUE(view->flow()->useOfficial());
    EXPECT_FALSE(own->state().checked);
    EXPECT_FALSE(address->isVisible());
}

// A server's check answers while the focus stays on "Prüfen": its result
// shows as a notification, which a reader speaks as it appears.
TEST_F(AccessibilityTest, theCheckResultIsAnnounced)
{
    const gallery::Shown shown = gallery::show(page(QStringLiteral("onboarding-server")), false);
    auto* view = qobject_cast<OnboardingView*>(shown.widget.get());
    ASSERT_NE(view, nullptr);
    QWidget* card = view->findChild<QWidget*>(QStringLiteral("serverCard"));
    ASSERT_NE(card, nullptr);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(card);
    EXPECT_EQ(iface->role(), QAccessible::Notification);
    EXPECT_TRUE(everything(iface).contains(QStringLiteral("Registrierung offen"))) << everything(iface).toStdString();

    // A new answer, a new card, spoken as it shows.
    Heard heard;
    const std::optional<ServerInfo> info = view->flow()->info();
    ASSERT_TRUE(info.has_value());
    ServerInfo closed = *info;
    closed.registration = QStringLiteral("closed");
    view->flow()->preview(OnboardingFlow::Step::server, view->flow()->server(), closed);
    QCoreApplication::processEvents();
    const bool spoken = std::any_of(heard.events().cbegin(), heard.events().cend(), [](const Heard::Event& event) {
        return event.type == QAccessible::ObjectShow && event.role == QAccessible::Notification;
    });
    EXPECT_TRUE(spoken);
    card = view->findChild<QWidget*>(QStringLiteral("serverCard"));
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(everything(QAccessible::queryAccessibleInterface(card)).contains(QStringLiteral("Registrierung geschlossen")));

    // An error that changes while it shows is spoken again.
    view->flow()->preview(OnboardingFlow::Step::server, std::nullopt, std::nullopt, std::nullopt,
        QStringLiteral("Der Server ist nicht erreichbar."));
    QCoreApplication::processEvents();
    heard.clear();
    view->flow()->preview(OnboardingFlow::Step::server, std::nullopt, std::nullopt, std::nullopt,
        QStringLiteral("Das ist kein Kestrovalen-Server."));
    QCoreApplication::processEvents();
    QWidget* error = view->findChild<QWidget*>(QStringLiteral("serverError"));
    const bool again = std::any_of(heard.events().cbegin(), heard.events().cend(), [&](const Heard::Event& event) {
        return event.type == QAccessible::ObjectShow && event.object == error;
    });
    EXPECT_TRUE(again);
}

// Where the focus goes after an action, as a reader announces it.
TEST_F(AccessibilityTest, theFocusLandsOnWhatTheActionBrings)
{
    {
        // The new recovery key takes the focus on its page, named by its
        // title, and the arrows move from block to block.
        gallery::Shown shown = gallery::show(page(QStringLiteral("onboarding-recovery-key")), false);
        activate(shown.widget.get());
        auto* grid = qobject_cast<RecoveryKeyGrid*>(QApplication::focusWidget());
        ASSERT_NE(grid, nullptr) << describe(QApplication::focusWidget()).toStdString();
        QAccessibleInterface* step = QAccessible::queryAccessibleInterface(grid->parentWidget()->parentWidget());
        EXPECT_EQ(step->text(QAccessible::Name), QStringLiteral("Dein Notfallschlüssel"));
        Heard heard;
        QTest::keyClick(grid, Qt::Key_Right);
        QTest::keyClick(grid, Qt::Key_Down);
        QCoreApplication::processEvents();
        ASSERT_TRUE(heard.focus().has_value());
        const QString ninth = QStringLiteral("Block 9: ") + grid->blocks().at(8);
        EXPECT_EQ(heard.focus()->name, ninth);
        EXPECT_TRUE(heard.focus()->focused);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(grid);
        ASSERT_NE(iface->focusChild(), nullptr);
        EXPECT_EQ(iface->focusChild()->text(QAccessible::Name), ninth);
    }
    {
        // On the account page, with no default button, the first choice.
        gallery::Shown shown = gallery::show(page(QStringLiteral("onboarding-account")), false);
        activate(shown.widget.get());
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("createChoice"));
    }
}

// Tab into the sidebar and the grid lands on an item, which the reader
// names; opening a card names its document and reads its whole title.
TEST_F(AccessibilityTest, listsFocusAnItemAndACardOpensNamed)
{
    auto stage = gallery::demoStage(gallery::demoDocuments());
    AppModel* model = stage->model.get();
    auto window = shownWindow(model);
    Heard heard;
    QWidget* sidebar = tabTo(window.get(), [](QWidget* w) { return qobject_cast<Sidebar*>(w) != nullptr; });
    ASSERT_NE(sidebar, nullptr);
    QCoreApplication::processEvents();
    ASSERT_TRUE(heard.focus().has_value());
    EXPECT_EQ(heard.focus()->role, QAccessible::ListItem);
    EXPECT_EQ(heard.focus()->name, QStringLiteral("Übersicht"));
    EXPECT_TRUE(heard.focus()->focused);
    QTest::keyClick(sidebar, Qt::Key_Down);

    QWidget* grid = tabTo(window.get(), [](QWidget* w) { return qobject_cast<DocumentGrid*>(w) != nullptr; });
    ASSERT_NE(grid, nullptr);
    QCoreApplication::processEvents();
    const QList<Document> shownDocuments = model->visibleDocuments();
    ASSERT_FALSE(shownDocuments.isEmpty());
    ASSERT_TRUE(heard.focus().has_value());
    EXPECT_EQ(heard.focus()->role, QAccessible::ListItem);
    EXPECT_EQ(heard.focus()->name, shownDocuments.first().title);

    const Document opened = shownDocuments.first();
    QTest::keyClick(grid, Qt::Key_Return);
    QCoreApplication::processEvents();
    auto* title = qobject_cast<TitleField*>(QApplication::focusWidget());
    ASSERT_NE(title, nullptr) << describe(QApplication::focusWidget()).toStdString();
    auto* detail = qobject_cast<DocumentDetailView*>(window->findChild<DocumentDetailView*>());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(detail)->text(QAccessible::Name), opened.title);
    // A title long enough to wrap reads as a whole.
    title->setFixedWidth(60);
    title->setText(opened.title + QStringLiteral(" mit einem langen Zusatz"));
    QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(title)->textInterface();
    ASSERT_NE(text, nullptr);
    int start = -1;
    int end = -1;
    EXPECT_EQ(text->textAtOffset(0, QAccessible::LineBoundary, &start, &end), title->text());
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(title)->state().multiLine);
}

bool textEvent(QAccessible::Event type)
{
    return type == QAccessible::TextCaretMoved || type == QAccessible::TextInserted || type == QAccessible::TextRemoved
        || type == QAccessible::TextUpdated || type == QAccessible::TextSelectionChanged;
}

// Every way into a document lands on its title, and the reader hears just
// that: the focus moves once, straight to the title, in a view named after
// the document, and nothing of the title's text comes before (a reader that
// handles that text only once the title has the focus is silent).
TEST_F(AccessibilityTest, everyWayIntoADocumentLandsOnItsTitle)
{
    const auto named = [](const char* name) {
        return [name](QWidget* w) { return w->objectName() == QString::fromUtf8(name); };
    };
    const struct {
        const char* way;
        std::optional<SidebarItem> selection;
        QString search;
        std::function<bool(QWidget*)> control;
        Qt::Key key;
    } rows[] = {
        {"library card", SidebarItem::all(), {}, [](QWidget* w) { return qobject_cast<DocumentGrid*>(w) != nullptr; },
            Qt::Key_Return},
        {"search result", SidebarItem::all(), QStringLiteral("Lohnabrechnung"),
            [](QWidget* w) { return qobject_cast<DocumentGrid*>(w) != nullptr; }, Qt::Key_Return},
        // A month that holds a payslip offers to open it.
        {"dashboard month by Return", SidebarItem::ofKind(DocumentKind::payslip), {},
            [](QWidget* w) {
                return w->objectName().startsWith(QStringLiteral("month")) && w->toolTip() == QStringLiteral("Öffnen");
            },
            Qt::Key_Return},
        {"dashboard month by Space", SidebarItem::ofKind(DocumentKind::payslip), {},
            [](QWidget* w) {
                return w->objectName().startsWith(QStringLiteral("month")) && w->toolTip() == QStringLiteral("Öffnen");
            },
            Qt::Key_Space},
        {"dashboard table row", SidebarItem::ofKind(DocumentKind::payslip), {}, named("monthRow"), Qt::Key_Space},
        {"overview deadline", SidebarItem::overview(), {}, named("deadline"), Qt::Key_Space},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.way);
        auto stage = gallery::demoStage(gallery::demoDocuments());
        AppModel* model = stage->model.get();
        auto window = shownWindow(model);
        model->setSelection(row.selection);
        model->setSearch(row.search);
        QCoreApplication::processEvents();
        QWidget* control = tabTo(window.get(), row.control);
        ASSERT_NE(control, nullptr) << "Tab never reaches it";

        Heard heard;
        QTest::keyClick(control, row.key);
        QCoreApplication::processEvents();
        auto* detail = window->findChild<DocumentDetailView*>();
        ASSERT_NE(detail, nullptr);
        auto* title = qobject_cast<TitleField*>(QApplication::focusWidget());
        ASSERT_NE(title, nullptr) << describe(QApplication::focusWidget()).toStdString();
        EXPECT_TRUE(detail->isAncestorOf(title));
        const std::optional<Document> opened = detail->stored();
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(QAccessible::queryAccessibleInterface(detail)->text(QAccessible::Name), opened->title);

        QStringList focused;
        bool titleTextFirst = false;
        for (const Heard::Event& event : heard.events()) {
            if (event.type == QAccessible::Focus && event.focused)
                focused << describe(qobject_cast<QWidget*>(event.object));
            else if (event.object == title && focused.isEmpty() && textEvent(event.type))
                titleTextFirst = true;
        }
        EXPECT_EQ(focused, QStringList {describe(title)});
        EXPECT_FALSE(titleTextFirst);
    }
}

// Tabbing through a payslip's amounts changes nothing: no amount becomes
// the user's, and the detail view offers nothing to save.
TEST_F(AccessibilityTest, tabbingThroughAmountsChangesNothing)
{
    gallery::Shown shown = gallery::show(page(QStringLiteral("detail-payslip")), false);
    auto* view = qobject_cast<DocumentDetailView*>(shown.widget.get());
    ASSERT_NE(view, nullptr);
    activate(view);
    QLineEdit* gross = view->findChild<QLineEdit*>(QStringLiteral("amount:gross"));
    ASSERT_NE(gross, nullptr);
    ASSERT_FALSE(gross->text().isEmpty());
    gross->setFocus(Qt::TabFocusReason);
    const QList<QLineEdit*> amounts = view->findChildren<QLineEdit*>(QRegularExpression(QStringLiteral("^amount:")));
    for (qsizetype i = 0; i < 2 * amounts.size() + 4; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_FALSE(view->workingCopy().has_value());
    EXPECT_FALSE(view->findChild<QWidget*>(QStringLiteral("save"))->isVisible());

    // The month is one stop, read as a whole date: Tab leaves it at once
    // rather than walking its day, month and year.
    auto* date = view->findChild<QDateEdit*>(QStringLiteral("date"));
    ASSERT_NE(date, nullptr);
    date->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(date->hasFocus());
    QTest::keyClick(date, Qt::Key_Tab);
    EXPECT_FALSE(date->hasFocus());
    EXPECT_FALSE(view->workingCopy().has_value());

    // Typed, it is the user's.
    gross->setFocus(Qt::TabFocusReason);
    gross->selectAll();
    QTest::keyClicks(gross, QStringLiteral("4000"));
    QTest::keyClick(gross, Qt::Key_Tab);
    ASSERT_TRUE(view->workingCopy().has_value());
    EXPECT_EQ(view->workingCopy()->fields.value(QStringLiteral("gross")).source, FieldSource::user);
}

// A value reached by Tab, forwards or back, is read whole: its caret stands
// at the end and nothing is selected, so a screen reader reads the text as
// it stands rather than a selection (which Orca reads one character short).
// Strg+A still selects it all in one stroke.
TEST_F(AccessibilityTest, aFieldReachedByTabHasItsCaretAtTheEnd)
{
    FieldFocus::install();
    for (const char* name : {"detail-payslip", "review-payslip", "move-server-error"}) {
        SCOPED_TRACE(name);
        gallery::Shown shown = gallery::show(page(QString::fromLatin1(name)), false);
        activate(shown.widget.get());
        // A date's text is in a line edit of its own, which Tab reaches
        // through the date field.
        const auto editOf = [](QWidget* widget) {
            if (qobject_cast<QAbstractSpinBox*>(widget))
                return widget->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly);
            return qobject_cast<QLineEdit*>(widget);
        };
        QSet<QLineEdit*> filled;
        for (QLineEdit* field : shown.widget->findChildren<QLineEdit*>()) {
            if (field->isVisible() && field->isEnabled() && !field->text().isEmpty())
                filled.insert(field);
        }
        ASSERT_FALSE(filled.isEmpty());
        QSet<QLineEdit*> reached;
        for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
            for (int i = 0; i < 120; ++i) {
                QWidget* from = QApplication::focusWidget();
                QTest::keyClick(from ? from : shown.widget.get(), key);
                QLineEdit* field = editOf(QApplication::focusWidget());
                if (!field || !filled.contains(field))
                    continue;
                reached.insert(field);
                SCOPED_TRACE(field->objectName().toStdString());
                EXPECT_FALSE(field->hasSelectedText());
                EXPECT_EQ(field->cursorPosition(), field->text().size());
                // As a screen reader asks it; a date reads through its field.
                if (QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(field)->textInterface()) {
                    EXPECT_EQ(text->selectionCount(), 0);
                    EXPECT_EQ(text->cursorPosition(), field->text().size());
                    // One run of attributes over the whole value: Orca reads a
                    // field as far as its runs reach.
                    int start = -1;
                    int end = -1;
                    (void)text->attributes(int(field->text().size()) - 1, &start, &end);
                    EXPECT_EQ(start, 0);
                    EXPECT_EQ(end, field->text().size());
                }
            }
        }
        EXPECT_EQ(reached, filled) << "Tab does not reach every filled field";
        QLineEdit* some = *reached.begin();
        some->setFocus(Qt::TabFocusReason);
        QTest::keyClick(some, Qt::Key_A, Qt::ControlModifier);
        EXPECT_EQ(some->selectedText(), some->text());
    }
}

// A password field gives a screen reader its bullets, never what was typed,
// and takes no text from it.
TEST_F(AccessibilityTest, aPasswordFieldKeepsItsText)
{
    Accessibility::installFactory();
    QLineEdit field;
    field.setEchoMode(QLineEdit::Password);
    field.setText(QStringLiteral("geheim"));
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&field);
    ASSERT_NE(iface, nullptr);
    EXPECT_TRUE(iface->state().passwordEdit);
    EXPECT_FALSE(iface->text(QAccessible::Value).contains(QStringLiteral("geheim")));
    QAccessibleTextInterface* text = iface->textInterface();
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(text->text(0, text->characterCount()).contains(QStringLiteral("geheim")));
    iface->editableTextInterface()->insertText(0, QStringLiteral("x"));
    EXPECT_EQ(field.text(), QStringLiteral("geheim"));
}

// The demo archive with every amount of the first document that `pick`
// accepts taken out (for a form, every value but the form itself), and that
// document's id.
std::pair<std::unique_ptr<gallery::Stage>, QUuid> demoWithoutAmounts(const std::function<bool(const Document&)>& pick)
{
    QList<Document> documents = gallery::demoDocuments();
    QUuid id;
    for (Document& document : documents) {
        if (id.isNull() && pick(document)) {
            const auto form = document.fields.constFind(Document::formKey);
            const std::optional<Field> kept = form == document.fields.cend() ? std::nullopt : std::optional(*form);
            document.fields.clear();
            if (kept)
                document.fields.insert(Document::formKey, *kept);
            id = document.id;
        }
    }
    return {gallery::demoStage(documents), id};
}

// Tab round `window`: each time the focus lands on one of `fields`, what the
// reader heard of that field first was its taking the focus (a reader told
// of its caret first is silent about it). Returns the fields reached.
QSet<QWidget*> tabThroughHearingFocusFirst(QWidget* window, const QList<QLineEdit*>& fields)
{
    QSet<QWidget*> reached;
    Heard heard;
    for (int i = 0; i < 120 && reached.size() < fields.size(); ++i) {
        heard.clear();
        QWidget* from = QApplication::focusWidget();
        QTest::keyClick(from ? from : window, Qt::Key_Tab);
        auto* focus = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        if (!focus || !fields.contains(focus))
            continue;
        reached.insert(focus);
        const auto first = std::find_if(heard.events().cbegin(), heard.events().cend(),
            [focus](const Heard::Event& event) { return event.object == focus; });
        EXPECT_TRUE(first != heard.events().cend() && first->type == QAccessible::Focus)
            << describe(focus).toStdString() << " is first heard by its text or caret";
    }
    return reached;
}

// An amount field with no value still speaks: its label as its name, and
// "leer" rather than the dash it shows, which a reader does not speak (a
// date says what it expects). Every empty amount of the review sheet and
// the detail view, reached by Tab.
TEST_F(AccessibilityTest, emptyAmountFieldsSayTheirLabelAndLeer)
{
    QHash<QString, QString> labels;
    for (const PayslipField field : PayslipField::allCases())
        labels.insert(QStringLiteral("amount:") + field.rawValue(), field.title());
    for (const FormField& field : DocumentForm(DocumentForm::taxCertificate).fields())
        labels.insert(QStringLiteral("formValue:") + field.key, field.title);
    const auto isPayslip = [](const Document& d) { return d.kind == DocumentKind::payslip; };
    const auto isCertificate = [](const Document& d) { return d.form() == DocumentForm::taxCertificate; };
    const struct {
        const char* place;
        const char* fields;
        std::function<std::pair<std::unique_ptr<gallery::Stage>, QUuid>()> stage;
        bool review;
    } rows[] = {
        {"review sheet", "^amount:", [] {
             // A payslip read with no amount found at all.
             ImportDraft draft;
             draft.id = QUuid::createUuid();
             draft.document.id = QUuid::createUuid();
             draft.document.kind = DocumentKind::payslip;
             draft.document.title = QStringLiteral("Lohnabrechnung Juni 2024");
             auto stage = gallery::demoStage(gallery::demoDocuments());
             stage->model->setDrafts({draft});
             return std::pair {std::move(stage), draft.id};
         }, true},
        {"payslip detail", "^amount:", [&] { return demoWithoutAmounts(isPayslip); }, false},
        {"tax certificate detail", "^formValue:", [&] { return demoWithoutAmounts(isCertificate); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.place);
        auto [stage, id] = row.stage();
        ASSERT_FALSE(id.isNull());
        std::unique_ptr<QWidget> view;
        if (row.review)
            view = std::make_unique<ReviewSheet>(stage->model.get(), id);
        else
            view = std::make_unique<DocumentDetailView>(stage->model.get(), id, OpenDocument {});
        view->resize(1240, 800);
        view->show();
        activate(view.get());
        const QList<QLineEdit*> fields = view->findChildren<QLineEdit*>(QRegularExpression(QString::fromUtf8(row.fields)));
        ASSERT_FALSE(fields.isEmpty());
        for (QLineEdit* field : fields) {
            SCOPED_TRACE(field->objectName().toStdString());
            ASSERT_TRUE(field->text().isEmpty());
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(field);
            EXPECT_EQ(iface->text(QAccessible::Name), labels.value(field->objectName()));
            const QString expected = field->placeholderText() == QStringLiteral("TT.MM.JJJJ")
                ? QStringLiteral("leer, TT.MM.JJJJ") : QStringLiteral("leer");
            EXPECT_EQ(iface->text(QAccessible::Description), expected);
        }
        const QSet<QWidget*> reached = tabThroughHearingFocusFirst(view.get(), fields);
        EXPECT_EQ(reached.size(), fields.size()) << "Tab does not reach every amount";
    }

    // Emptied by hand, a field reads as empty at once; typed again, as the user's.
    auto [stage, id] = demoWithoutAmounts([](const Document&) { return false; });
    const QUuid payslip = std::find_if(stage->model->documents().cbegin(), stage->model->documents().cend(),
        [](const Document& d) { return d.fields.contains(QStringLiteral("solidarity")); })->id;
    DocumentDetailView view(stage->model.get(), payslip, {});
    view.resize(1240, 800);
    view.show();
    activate(&view);
    auto* soli = view.findChild<QLineEdit*>(QStringLiteral("amount:solidarity"));
    ASSERT_NE(soli, nullptr);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(soli);
    EXPECT_EQ(iface->text(QAccessible::Description), QStringLiteral("Automatisch erkannt"));
    soli->setFocus(Qt::TabFocusReason);
    QTest::keyClick(soli, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(soli, Qt::Key_Backspace);
    EXPECT_EQ(iface->text(QAccessible::Description), QStringLiteral("leer"));
    QTest::keyClick(soli, Qt::Key_Tab);
    EXPECT_EQ(iface->text(QAccessible::Description), QStringLiteral("leer"));
    soli->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(soli, QStringLiteral("12,50"));
    QTest::keyClick(soli, Qt::Key_Tab);
    EXPECT_EQ(iface->text(QAccessible::Description), QStringLiteral("Von dir eingegeben"));
}

// The last document of a scanned run is saved with "Verschlüsselt sichern".
TEST_F(AccessibilityTest, theLastOfARunSaysVerschluesseltSichern)
{
    const gallery::Shown shown = gallery::show(page(QStringLiteral("review-last-of-three")), false);
    auto* save = shown.widget->findChild<QPushButton*>(QStringLiteral("saveButton"));
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(save)->text(QAccessible::Name),
        QStringLiteral("Verschlüsselt sichern"));
    EXPECT_EQ(shown.widget->findChild<QLabel*>(QStringLiteral("progressBadge"))->text(), QStringLiteral("3 von 3"));
}

// Closing the review sheet gives the focus back to the documents.
TEST_F(AccessibilityTest, theFocusComesBackWhenTheReviewSheetCloses)
{
    auto stage = gallery::demoStage(gallery::demoDocuments());
    AppModel* model = stage->model.get();
    auto window = shownWindow(model);
    QWidget* grid = tabTo(window.get(), [](QWidget* w) { return qobject_cast<DocumentGrid*>(w) != nullptr; });
    ASSERT_NE(grid, nullptr);
    ImportDraft draft;
    draft.id = QUuid::createUuid();
    draft.document.id = QUuid::createUuid();
    draft.document.kind = DocumentKind::other;
    draft.document.title = QStringLiteral("Scan");
    model->setDrafts({draft});
    QCoreApplication::processEvents();
    auto* sheet = window->findChild<ReviewSheet*>();
    ASSERT_NE(sheet, nullptr);
    // The grid that had the focus goes while the sheet is open, as when a
    // save moves the sidebar to the saved document's kind.
    model->setSelection(SidebarItem::ofKind(DocumentKind::payslip));
    QCoreApplication::processEvents();
    QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    ASSERT_TRUE(model->drafts().isEmpty());
    activate(window.get());
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_TRUE(qobject_cast<DocumentGrid*>(focus) || qobject_cast<Sidebar*>(focus)) << describe(focus).toStdString();
    EXPECT_TRUE(focus->isVisible());
}

// The document view reads as a document and tells what changes in it as a
// notification: the page that came into view, the zoom after a zoom, a page
// in view that cannot be drawn. Space and Shift+Space page down and up.
TEST_F(AccessibilityTest, theDocumentViewSpeaksItsPagesAndZoom)
{
    const auto spoken = [](const Heard& heard, const QString& text) {
        return std::any_of(heard.events().cbegin(), heard.events().cend(), [&](const Heard::Event& event) {
            return event.type == QAccessible::ObjectShow && event.role == QAccessible::Notification
                && event.name == text;
        });
    };
    {
        Heard heard;
        const gallery::Shown shown = gallery::show(page(QStringLiteral("detail-file-pages")), false);
        auto* view = shown.widget->findChild<PDFKitView*>();
        ASSERT_NE(view, nullptr);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(view);
        EXPECT_EQ(iface->role(), QAccessible::Document);
        EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Dokument"));
        EXPECT_EQ(iface->text(QAccessible::Description), QStringLiteral("3\u00A0Seiten"));
        // Opening says nothing more than the document and its pages.
        EXPECT_FALSE(std::any_of(heard.events().cbegin(), heard.events().cend(),
            [](const Heard::Event& event) { return event.role == QAccessible::Notification; }));

        activate(shown.widget.get());
        view->setFocus(Qt::TabFocusReason);
        QScrollBar* bar = view->verticalScrollBar();
        ASSERT_EQ(bar->value(), 0);
        QTest::keyClick(view, Qt::Key_Space);
        EXPECT_EQ(bar->value(), bar->pageStep());
        QTest::keyClick(view, Qt::Key_Space, Qt::ShiftModifier);
        EXPECT_EQ(bar->value(), 0);
        for (int i = 0; i < 10 && view->currentPage() == 0; ++i)
            QTest::keyClick(view, Qt::Key_Space);
        ASSERT_EQ(view->currentPage(), 1);
        EXPECT_TRUE(spoken(heard, QStringLiteral("Seite 2 von 3")));
        QTest::keyClick(view, Qt::Key_End);
        EXPECT_TRUE(spoken(heard, QStringLiteral("Seite 3 von 3")));
        EXPECT_EQ(view->announcement(), QStringLiteral("Seite 3 von 3"));

        QTest::keyClick(view, Qt::Key_Plus, Qt::ControlModifier);
        EXPECT_TRUE(spoken(heard, QStringLiteral("Zoom 125 %")));
        heard.clear();
        QTest::keyClick(view, Qt::Key_0, Qt::ControlModifier);
        EXPECT_TRUE(spoken(heard, QStringLiteral("Zoom 100 %")));
    }
    {
        // The reader fails on the second page, which is in view.
        Heard heard;
        const gallery::Shown shown = gallery::show(page(QStringLiteral("detail-file-page-failed")), false);
        auto* view = shown.widget->findChild<PDFKitView*>();
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(view->pageState(1), PDFKitView::PageState::failed);
        EXPECT_TRUE(spoken(heard, QStringLiteral("Seite 2 lässt sich nicht anzeigen.")));
    }
}

// The settings window's tab widget, focused whenever its tabs are, has a name.
TEST_F(AccessibilityTest, theSettingsTabsAreNamed)
{
    const gallery::Shown shown = gallery::show(page(QStringLiteral("settings-account-empty")), false);
    auto* tabs = shown.widget->findChild<QTabWidget*>(QStringLiteral("settingsTabs"));
    ASSERT_NE(tabs, nullptr);
    // It reads as focused while its row of tabs has the focus.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(tabs)->text(QAccessible::Name), QStringLiteral("Einstellungen"));
}

// A row of choices is one stop for Tab, at the chosen one: on the share
// sheet Tab lands on "7 Tage", and the arrows choose another.
TEST_F(AccessibilityTest, tabLandsOnTheChosenChoice)
{
    const gallery::Shown shown = gallery::show(page(QStringLiteral("share-sheet")), false);
    activate(shown.widget.get());
    QWidget* days = shown.widget->findChild<QWidget*>(QStringLiteral("sharePickerDays"));
    ASSERT_NE(days, nullptr);
    QWidget* focus = tabTo(shown.widget.get(), [&](QWidget* w) { return days->isAncestorOf(w); });
    ASSERT_NE(focus, nullptr) << "Tab never reaches the days";
    auto* chosen = qobject_cast<QAbstractButton*>(focus);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->text(), QStringLiteral("7 Tage"));
    EXPECT_TRUE(chosen->isChecked());
    QTest::keyClick(chosen, Qt::Key_Right);
    auto* next = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->text(), QStringLiteral("30 Tage"));
    EXPECT_TRUE(next->isChecked());
    // Tab leaves the row instead of stepping onto "1 Tag".
    QTest::keyClick(next, Qt::Key_Tab);
    EXPECT_FALSE(days->isAncestorOf(QApplication::focusWidget()));
}

} // namespace
