// Renders every view and sheet of the application into PNG files, offscreen,
// on the demo archive and an empty one: `app_gallery DIR [NAME-FILTER
// [SCREEN]]`. Pages that the window shrinks are written at its smallest size
// too, as NAME-small.png. With a SCREEN such as 1366x768 the windows and
// sheets are written at the size they open with on it instead, and the
// window's screens and pages at what the window opening there gives them,
// as NAME-1366x768.png.
#include "Gallery.h"
#include "TestScreen.h"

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
    test::setScreenSize(test::desktopScreen);
    Theme::apply(app);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: app_gallery DIR [NAME-FILTER]\n");
        return 2;
    }
    const QDir out(args.at(1));
    QDir().mkpath(out.path());
    const QString filter = args.value(2);
    const QStringList screen = args.value(3).split(QLatin1Char('x'));
    const bool onScreen = screen.size() == 2;
    if (onScreen)
        test::setScreenSize(QSize(screen.at(0).toInt(), screen.at(1).toInt()));
    int written = 0;
    for (const gallery::Page& page : gallery::pages()) {
        if (!filter.isEmpty() && !page.name.contains(filter))
            continue;
        if (onScreen) {
            const std::optional<QSize> size = gallery::onScreen(page);
            if (!size)
                continue;
            const gallery::Shown shown = gallery::show(page, true, *size);
            QWidget* widget = shown.widget.get();
            const QString path = out.filePath(page.name + QStringLiteral("-") + args.value(3) + QStringLiteral(".png"));
            if (!widget->grab().save(path)) {
                std::fprintf(stderr, "could not write %s\n", qPrintable(path));
                return 1;
            }
            std::printf("%s\n", qPrintable(path));
            ++written;
            continue;
        }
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
