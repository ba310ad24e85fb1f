/*
 * Sets up the Qt application, names it, shows the main window and runs the event loop.
 */
#include "app/support/MainWindow.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrovalen"));
    QApplication::setOrganizationName(QStringLiteral("Kestrovalen"));
    kestrovalen::MainWindow window;
    window.show();
    return app.exec();
}
