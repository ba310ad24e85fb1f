// Renders every view and sheet of the application into PNG files, offscreen,
// on the demo archive and an empty one: `app_gallery DIR [NAME-FILTER]`.
// Pages that the window shrinks are written at its smallest size too, as
// NAME-small.png.
#include "Gallery.h"

#include "app/look/Theme.h"
#include "app/shell/AppIdentity.h"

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
        QList<QSize> sizes {page.size};
        for (qsizetype i = 0; i < sizes.size(); ++i) {
            const gallery::Shown shown = gallery::show(page, true, sizes.at(i));
            if (i == 0)
                sizes = gallery::checkedSizes(page, shown.widget.get());
            const QString name = i == 0 ? page.name : page.name + QStringLiteral("-small");
            const QString path = out.filePath(name + QStringLiteral(".png"));
            if (!shown.widget->grab().save(path)) {
                std::fprintf(stderr, "could not write %s\n", qPrintable(path));
                return 1;
            }
            std::printf("%s\n", qPrintable(path));
            ++written;
        }
    }
    std::printf("%d pictures\n", written);
    return 0;
}
