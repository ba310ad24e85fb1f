// Renders every view and sheet of the application into PNG files, offscreen,
// on the demo archive and an empty one: `app_gallery DIR [NAME-FILTER]`.
#include "Gallery.h"

#include "app/support/AppIdentity.h"
#include "app/support/Theme.h"

#include <QApplication>
#include <QDir>
#include <QTimeZone>

#include <cstdio>

namespace kestrovalen::gallery {

namespace {

QList<Page>& pages()
{
    static QList<Page> all;
    return all;
}

} // namespace

int addPage(Page page)
{
    pages().append(std::move(page));
    return int(pages().size());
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

} // namespace kestrovalen::gallery

int main(int argc, char** argv)
{
    using namespace kestrovalen;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppIdentity::apply();
    Theme::apply(app);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: app_gallery DIR [NAME-FILTER]\n");
        return 2;
    }
    const QDir out(args.at(1));
    QDir().mkpath(out.path());
    const QString filter = args.value(2);
    int written = 0;
    for (const gallery::Page& page : gallery::pages()) {
        if (!filter.isEmpty() && !page.name.contains(filter))
            continue;
        auto stage = gallery::demoStage(page.emptyArchive ? QList<Document> {} : gallery::demoDocuments());
        QWidget* widget = page.build(*stage);
        widget->setAttribute(Qt::WA_DontShowOnScreen);
        widget->resize(page.size);
        widget->show();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        const QString path = out.filePath(page.name + QStringLiteral(".png"));
        if (!widget->grab().save(path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            return 1;
        }
        std::printf("%s\n", qPrintable(path));
        delete widget;
        ++written;
    }
    std::printf("%d pictures\n", written);
    return 0;
}
