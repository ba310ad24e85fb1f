// Renders every view and sheet of the application into PNG files, offscreen,
// on the demo archive and an empty one: `app_gallery DIR [NAME-FILTER]`.
#include "Gallery.h"

#include "app/support/AppIdentity.h"
#include "app/support/Theme.h"

#include <QApplication>
#include <QDir>

#include <cstdio>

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
        const gallery::Shown shown = gallery::show(page, true);
        const QString path = out.filePath(page.name + QStringLiteral(".png"));
        if (!shown.widget->grab().save(path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            return 1;
        }
        std::printf("%s\n", qPrintable(path));
        ++written;
    }
    std::printf("%d pictures\n", written);
    return 0;
}
