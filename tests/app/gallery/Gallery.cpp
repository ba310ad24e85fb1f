#include "Gallery.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimeZone>

namespace kestrovalen::gallery {

namespace {

const char* const focusProperty = "galleryFocus";

QList<Page>& registered()
{
    static QList<Page> all;
    return all;
}

} // namespace

int addPage(Page page)
{
    registered().append(std::move(page));
    return int(registered().size());
}

const QList<Page>& pages()
{
    return registered();
}

QDateTime galleryNow()
{
    return QDateTime(QDate(2026, 5, 15), QTime(10, 30), QTimeZone("Europe/Berlin"));
}

std::unique_ptr<Stage> demoStage(QList<Document> documents)
{
    auto stage = std::make_unique<Stage>();
    stage->rig.clock.set(galleryNow());
    AppServices services = stage->rig.services();
    services.demo.active = true;
    services.demo.documents = [documents] { return documents; };
    stage->model = std::make_unique<AppModel>(services);
    stage->model->start();
    return stage;
}

void focusWhenShown(QWidget* widget, QWidget* target)
{
    widget->setProperty(focusProperty, QVariant::fromValue(QPointer<QWidget>(target)));
}

Shown show(const Page& page, bool offscreenOnly)
{
    Shown shown;
    shown.stage = demoStage(page.emptyArchive ? QList<Document> {} : demoDocuments());
    shown.widget.reset(page.build(*shown.stage));
    const QPointer<QWidget> focus = shown.widget->property(focusProperty).value<QPointer<QWidget>>();
    // Only a window on the (offscreen) screen becomes active and shows focus.
    if (offscreenOnly && !focus)
        shown.widget->setAttribute(Qt::WA_DontShowOnScreen);
    shown.widget->resize(page.size);
    shown.widget->show();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    if (focus) {
        shown.widget->activateWindow();
        QCoreApplication::processEvents();
        focus->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    return shown;
}

} // namespace kestrovalen::gallery
