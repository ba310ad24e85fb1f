#include "Gallery.h"

#include "app/library/MainView.h"
#include "app/support/MainWindow.h"
#include "app/support/RootView.h"

using namespace kestrovalen;

GALLERY_PAGE("shell-main-filled", QSize(1240, 800), false)
{
    return new MainWindow(stage.model.get());
}

GALLERY_PAGE("shell-main-empty", QSize(1240, 800), true)
{
    return new MainWindow(stage.model.get());
}

GALLERY_PAGE("shell-locked", QSize(1240, 800), false)
{
    stage.rig.authenticator.answer = false;
    return new LockView(stage.model.get());
}
