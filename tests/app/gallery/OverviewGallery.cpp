/*
 * Draws the same overview for a filled and for an empty stage; its document callback does nothing.
 */
#include "Gallery.h"

#include "app/library/OverviewView.h"

using namespace kestrovalen;

GALLERY_PAGE("overview-demo", QSize(1240, 800), false)
{
    return new OverviewView(stage.model.get(), [](const QUuid&) {});
}

GALLERY_PAGE("overview-empty", QSize(1240, 800), true)
{
    return new OverviewView(stage.model.get(), [](const QUuid&) {});
}
