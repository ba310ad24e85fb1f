// Every page of the gallery, at each size the window gives it, with nothing
// cut off (see LayoutCheck.h).
#include "Gallery.h"
#include "TestScreen.h"
#include "LayoutCheck.h"

#include "app/look/Theme.h"
#include "app/shell/AppIdentity.h"

#include <QApplication>
#include <QScopeGuard>
#include <QScreen>
#include <QStyleOptionToolButton>
#include <QToolButton>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

using namespace kestrovalen;

namespace {

std::vector<std::string> pageNames()
{
    std::vector<std::string> names;
    for (const gallery::Page& page : gallery::pages())
        names.push_back(page.name.toStdString());
    return names;
}

class GalleryLayout : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(GalleryLayout, NothingIsCutOff)
{
    const QString name = QString::fromStdString(GetParam());
    const gallery::Page* page = nullptr;
    for (const gallery::Page& candidate : gallery::pages()) {
        if (candidate.name == name)
            page = &candidate;
    }
    ASSERT_TRUE(page);
    QList<QSize> sizes {page->size};
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        const gallery::Shown shown = gallery::show(*page, true, sizes.at(i));
        if (i == 0)
            sizes = gallery::checkedSizes(*page, shown.widget.get());
        const QStringList faults = gallery::layoutFaults(shown.widget.get(), sizes.at(i));
        EXPECT_TRUE(faults.isEmpty()) << "at " << sizes.at(i).width() << "x" << sizes.at(i).height() << ":\n  "
                                      << faults.join(QStringLiteral("\n  ")).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, GalleryLayout, ::testing::ValuesIn(pageNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

// A step that fits the smallest window has nothing to scroll, also after a
// taller step was shown before it.
TEST(FirstRun, AShortStepDoesNotScrollInTheSmallestWindow)
{
    for (const QString& name : {QStringLiteral("onboarding-account"), QStringLiteral("onboarding-sign-in"),
                               QStringLiteral("onboarding-recovery-key")}) {
        const auto page = std::find_if(gallery::pages().begin(), gallery::pages().end(),
                                       [&](const gallery::Page& candidate) { return candidate.name == name; });
        ASSERT_NE(page, gallery::pages().end()) << name.toStdString();
        const gallery::Shown shown = gallery::show(*page, true, gallery::windowMinimum());
        auto* scroll = shown.widget->findChild<QScrollArea*>(QStringLiteral("onboardingScroll"));
        ASSERT_TRUE(scroll);
        EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << name.toStdString();
    }
}

// Every window and sheet opens within a laptop's screen, leaving room for a
// title bar, with nothing cut off at the size it takes there, nor in the
// window's screens and pages at what the window opening there gives them.
class ScreenFit : public ::testing::TestWithParam<QSize> {};

TEST_P(ScreenFit, EveryWindowAndSheetOpensWithinTheScreen)
{
    const QSize screen = GetParam();
    const QSize before = test::setScreenSize(screen);
    const auto restore = qScopeGuard([&] { test::setScreenSize(before); });
    ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry().size(), screen);
    // A title bar as a desktop draws it, which the screen must leave room for.
    constexpr int titleBar = 32;
    int windows = 0;
    for (const gallery::Page& page : gallery::pages()) {
        const std::optional<QSize> size = gallery::onScreen(page);
        if (!size)
            continue;
        const gallery::Shown shown = gallery::show(page, true, *size);
        QWidget* widget = shown.widget.get();
        SCOPED_TRACE(page.name.toStdString());
        if (size->isValid()) {
            const QStringList faults = gallery::layoutFaults(widget, *size);
            EXPECT_TRUE(faults.isEmpty()) << "at " << size->width() << "x" << size->height() << ":\n  "
                                          << faults.join(QStringLiteral("\n  ")).toStdString();
            continue;
        }
        ++windows;
        EXPECT_LE(widget->width(), screen.width());
        EXPECT_LE(widget->height() + titleBar, screen.height());
        EXPECT_LE(widget->minimumHeight() + titleBar, screen.height());
        const QStringList faults = gallery::layoutFaults(widget, widget->size());
        EXPECT_TRUE(faults.isEmpty()) << "at " << widget->width() << "x" << widget->height() << ":\n  "
                                      << faults.join(QStringLiteral("\n  ")).toStdString();
    }
    EXPECT_GT(windows, 10);
}

INSTANTIATE_TEST_SUITE_P(Laptops, ScreenFit, ::testing::Values(QSize(1366, 768), QSize(1280, 720)),
                         [](const ::testing::TestParamInfo<QSize>& info) {
                             return std::to_string(info.param.width()) + "x" + std::to_string(info.param.height());
                         });

// The arrow of a split button ("Abbrechen ▾" in the review) is wide enough
// to hit on its own.
TEST(SplitButtons, TheArrowIsATargetOfItsOwn)
{
    const auto page = std::find_if(gallery::pages().begin(), gallery::pages().end(),
        [](const gallery::Page& candidate) { return candidate.name == QStringLiteral("review-payslip"); });
    ASSERT_NE(page, gallery::pages().end());
    const gallery::Shown shown = gallery::show(*page, true);
    auto* button = shown.widget->findChild<QToolButton*>(QStringLiteral("discardButton"));
    ASSERT_NE(button, nullptr);
    ASSERT_EQ(button->popupMode(), QToolButton::MenuButtonPopup);
    QStyleOptionToolButton option;
    option.initFrom(button);
    option.rect = button->rect();
    option.subControls = QStyle::SC_ToolButton | QStyle::SC_ToolButtonMenu;
    option.features = QStyleOptionToolButton::MenuButtonPopup | QStyleOptionToolButton::HasMenu;
    const QRect arrow = button->style()->subControlRect(QStyle::CC_ToolButton, &option, QStyle::SC_ToolButtonMenu, button);
    EXPECT_GE(arrow.width(), 24);
    EXPECT_GE(button->width(), arrow.width() + button->fontMetrics().horizontalAdvance(button->text()));
}

// The gallery's look: the application's theme, not the bare test main's.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    AppIdentity::apply();
    test::setScreenSize(test::desktopScreen);
    Theme::apply(app);
    return RUN_ALL_TESTS();
}
