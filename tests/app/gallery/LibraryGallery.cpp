/*
 * Builds library pages for the gallery by setting the sidebar selection, and on some pages a
 * search word, on the stage's model and then handing that model to a new view. The stage keeps the
 * model, and the view goes back without a parent, so whoever receives it has to own it.
 */
#include "Gallery.h"

#include "app/library/LibraryView.h"
#include "app/library/OverviewView.h"

using namespace kestrovalen;

GALLERY_PAGE("library-demo", QSize(1240, 800), false)
{
    AppModel* model = stage.model.get();
    model->setSelection(SidebarItem::all());
    return new LibraryView(model, QStringLiteral("Alle Dokumente"), std::nullopt, {});
}

GALLERY_PAGE("library-payslips-filtered", QSize(1240, 800), false)
{
    AppModel* model = stage.model.get();
    model->setSelection(SidebarItem::ofKind(DocumentKind::payslip));
    model->setSearch(QStringLiteral("Lohn"));
    // The title comes from the same kind that the sidebar item and the filter use, so change the
    // kind in three places together.
    return new LibraryView(model, DocumentKind(DocumentKind::payslip).title(), DocumentKind::payslip, {});
}

GALLERY_PAGE("library-search", QSize(1240, 800), false)
{
    AppModel* model = stage.model.get();
    model->setSelection(SidebarItem::all());
    model->setSearch(QStringLiteral("Rente"));
    return new LibraryView(model, QStringLiteral("Alle Dokumente"), std::nullopt, {});
}

GALLERY_PAGE("library-search-none", QSize(1240, 800), false)
{
    AppModel* model = stage.model.get();
    model->setSelection(SidebarItem::all());
    model->setSearch(QStringLiteral("Segelboot"));
    return new LibraryView(model, QStringLiteral("Alle Dokumente"), std::nullopt, {});
}

GALLERY_PAGE("library-empty", QSize(1240, 800), true)
{
    stage.model->setSelection(SidebarItem::all());
    return new LibraryView(stage.model.get(), QStringLiteral("Alle Dokumente"), std::nullopt, {});
}

// The whole overview, down to its recent documents drawn as library cards.
GALLERY_PAGE("overview-recent-cards", QSize(1240, 1500), false)
{
    return new OverviewView(stage.model.get(), {});
}
