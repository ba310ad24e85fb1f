#include "Gallery.h"

#include "app/shell/MainView.h"
#include "app/shell/MainWindow.h"
#include "app/shell/RootView.h"
#include "app/shell/StatusViews.h"
#include "app/shell/SyncNotice.h"

#include <QSplitter>

using namespace kestrovalen;

GALLERY_PAGE("shell-main-filled", QSize(1240, 800), false)
{
    return new MainWindow(stage.model.get());
}

GALLERY_PAGE("shell-main-empty", QSize(1240, 800), true)
{
    return new MainWindow(stage.model.get());
}

// Nothing to review yet: the veil over the window's page says which file is
// being read, with a button that stops it (alone: what it veils is the
// overview's own picture).
GALLERY_PAGE("shell-reading", QSize(1000, 680), false)
{
    readBehindSlowFile(stage, {});
    return new RecognizingOverlay(stage.model.get());
}

// Two files that take long, each with its own button, one of a long name.
GALLERY_PAGE("shell-reading-two", QSize(1000, 680), false)
{
    readBehindSlowFile(stage, {},
        {QStringLiteral("Handbuch.pdf"),
            QStringLiteral("Scan Steuerunterlagen 2025 mit allen Belegen und Bescheinigungen für das Finanzamt.pdf")});
    return new RecognizingOverlay(stage.model.get());
}

// The veil over the window while two files that take long are read, on a
// page whose one card leaves the middle to it.
GALLERY_PAGE("shell-main-reading", QSize(1240, 800), false)
{
    readBehindSlowFile(stage, {}, {QStringLiteral("Handbuch.pdf"), QStringLiteral("Scan Steuerunterlagen 2025.pdf")});
    stage.model->setSelection(SidebarItem::ofKind(DocumentKind::identity));
    return new MainWindow(stage.model.get());
}

GALLERY_PAGE("shell-locked", QSize(1240, 800), false)
{
    stage.rig.authenticator.answer = false;
    return new LockView(stage.model.get());
}

// The sidebar dragged to its narrowest, with the payslips chosen: the bold
// title keeps clear of its count, the search prompt shows whole.
GALLERY_PAGE("shell-sidebar-narrowest", QSize(1240, 800), false)
{
    stage.model->setSelection(SidebarItem::ofKind(DocumentKind::payslip));
    auto* window = new MainWindow(stage.model.get());
    if (auto* splitter = window->findChild<QSplitter*>())
        splitter->setSizes({0, 2000});
    return window;
}

// The account's server no longer keeps it: the window says where it went
// and offers the way on, and the sync indicator says the sync has stopped.
static QWidget* departedWindow(gallery::Stage& stage, const model::Departure& departure)
{
    auto* window = new MainWindow(stage.model.get());
    window->findChild<SyncNotice*>()->preview(departure);
    window->findChild<SyncIndicator*>()->previewStopped(departure.message);
    return window;
}

GALLERY_PAGE("shell-main-moved", QSize(1240, 800), false)
{
    return departedWindow(stage, gallery::departure(gallery::movedTo()));
}

GALLERY_PAGE("shell-main-deleted", QSize(1240, 800), false)
{
    return departedWindow(stage, gallery::departure(std::nullopt));
}
