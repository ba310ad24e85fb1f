#include "Gallery.h"

#include "app/library/LibraryView.h"
#include "app/support/Demo.h"

using namespace kestrovalen;

namespace {

// The demo household, whatever the stage was given.
AppModel* demoModel(gallery::Stage& stage)
{
    const QList<Document> documents = Demo::documents(gallery::galleryNow());
    AppServices services = stage.rig.services();
    services.demo.active = true;
    services.demo.documents = [documents] { return documents; };
    stage.model = std::make_unique<AppModel>(services);
    stage.model->start();
    return stage.model.get();
}

} // namespace

GALLERY_PAGE("library-demo", QSize(1240, 800), false)
{
    AppModel* model = demoModel(stage);
    model->setSelection(SidebarItem::all());
    return new LibraryView(model, QStringLiteral("Alle Dokumente"), std::nullopt, {});
}

GALLERY_PAGE("library-payslips-filtered", QSize(1240, 800), false)
{
    AppModel* model = demoModel(stage);
    model->setSelection(SidebarItem::ofKind(DocumentKind::payslip));
    model->setSearch(QStringLiteral("Lohn"));
    return new LibraryView(model, DocumentKind(DocumentKind::payslip).title(), DocumentKind::payslip, {});
}

GALLERY_PAGE("library-search", QSize(1240, 800), false)
{
    AppModel* model = demoModel(stage);
    model->setSelection(SidebarItem::all());
    model->setSearch(QStringLiteral("Rente"));
    return new LibraryView(model, QStringLiteral("Alle Dokumente"), std::nullopt, {});
}

GALLERY_PAGE("library-search-none", QSize(1240, 800), false)
{
    AppModel* model = demoModel(stage);
    model->setSelection(SidebarItem::all());
    model->setSearch(QStringLiteral("Segelboot"));
    return new LibraryView(model, QStringLiteral("Alle Dokumente"), std::nullopt, {});
}

GALLERY_PAGE("library-empty", QSize(1240, 800), true)
{
    stage.model->setSelection(SidebarItem::all());
    return new LibraryView(stage.model.get(), QStringLiteral("Alle Dokumente"), std::nullopt, {});
}
