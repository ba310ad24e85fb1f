/*
 * Builds a PDF view straight from the bytes, without FilePane's loading and error pages.
 */
#include "app/detail/FilePane.h"

#include "app/look/PDFKitView.h"

namespace kestrovalen {

QWidget* makePdfViewer(const QByteArray& pdf, QWidget* parent)
{
    return new PDFKitView(pdf, parent);
}

} // namespace kestrovalen
