#include "app/library/LibraryView.h"

#include <QLabel>
#include <QVBoxLayout>

namespace kestrovalen {

// Not built yet: shows only its title.
LibraryView::LibraryView(AppModel*, const QString& title, std::optional<DocumentKind>, OpenDocument, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(title, this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

} // namespace kestrovalen
