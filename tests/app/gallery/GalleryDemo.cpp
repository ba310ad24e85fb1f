/*
 * Makes the demo documents for galleryNow(), the time the stage's clock shows.
 */
#include "Gallery.h"

#include "app/model/Demo.h"

namespace kestrovalen::gallery {

QList<Document> demoDocuments()
{
    return Demo::documents(galleryNow());
}

} // namespace kestrovalen::gallery
