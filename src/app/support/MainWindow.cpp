/*
 * Gives the window its title and a starting size.
 */
#include "app/support/MainWindow.h"

namespace kestrovalen {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Kestrovalen"));
    resize(1100, 720);
}

} // namespace kestrovalen
