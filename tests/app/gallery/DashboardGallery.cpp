/*
 * Shows the payslip dashboard on the demo archive and on an empty one, with a callback that does
 * nothing.
 */
#include "Gallery.h"

#include "app/dashboard/PayslipDashboard.h"

using namespace kestrovalen;

GALLERY_PAGE("dashboard-demo", QSize(1240, 800), false)
{
    return new PayslipDashboard(stage.model.get(), [](const QUuid&) {});
}

GALLERY_PAGE("dashboard-empty", QSize(1240, 800), true)
{
    return new PayslipDashboard(stage.model.get(), [](const QUuid&) {});
}
