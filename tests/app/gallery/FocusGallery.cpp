// The keyboard focus as it shows on the controls that draw themselves.
#include "Gallery.h"

#include "app/dashboard/PayslipDashboard.h"
#include "app/library/DocumentGrid.h"
#include "app/library/LibraryView.h"
#include "app/onboarding/OnboardingFlow.h"
#include "app/onboarding/OnboardingView.h"
#include "app/shell/MainWindow.h"
#include "app/shell/Sidebar.h"
#include "app/shell/StatusViews.h"

#include <QAbstractButton>

using namespace kestrovalen;

namespace {

// Registers the target and hands the page back, so a builder can end in one return. If findChild
// found nothing, the target is null and show() takes the picture without setting any focus.
template<typename T>
QWidget* focusOn(QWidget* page, T* target)
{
    gallery::focusWhenShown(page, target);
    return page;
}

} // namespace

GALLERY_PAGE("focus-library-card", QSize(1240, 800), false)
{
    // The selection is made before the view is built on the model.
    stage.model->setSelection(SidebarItem::all());
    auto* view = new LibraryView(stage.model.get(), QStringLiteral("Alle Dokumente"), std::nullopt, {});
    return focusOn(view, view->findChild<DocumentGrid*>());
}

GALLERY_PAGE("focus-sidebar", QSize(1240, 800), false)
{
    auto* window = new MainWindow(stage.model.get());
    return focusOn(window, window->findChild<Sidebar*>());
}

GALLERY_PAGE("focus-sync-button", QSize(1240, 800), false)
{
    auto* window = new MainWindow(stage.model.get());
    return focusOn(window, window->findChild<SyncIndicator*>());
}

GALLERY_PAGE("focus-server-choice", QSize(1240, 800), true)
{
    auto* view = new OnboardingView(stage.model.get());
    // Animation goes off before the step changes, so that the change to the server step is not
    // animated.
    view->setAnimated(false);
    view->flow()->setStep(OnboardingFlow::Step::server);
    // Looked up by object name, since by type alone findChild could return another button of the
    // view.
    return focusOn(view, view->findChild<QAbstractButton*>(QStringLiteral("officialChoice")));
}

GALLERY_PAGE("focus-dashboard-month", QSize(1240, 800), false)
{
    auto* dashboard = new PayslipDashboard(stage.model.get(), [](const QUuid&) {});
    return focusOn(dashboard, dashboard->findChild<QAbstractButton*>(QStringLiteral("month1")));
}
