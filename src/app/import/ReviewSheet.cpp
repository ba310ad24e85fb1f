#include "app/import/ReviewSheet.h"

#include <QLabel>
#include <QVBoxLayout>

namespace kestrovalen {

// Not built yet: shows only its title.
ReviewSheet::ReviewSheet(AppModel*, const QUuid&, QWidget* parent)
    : QDialog(parent)
{
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("Prüfen"), this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

} // namespace kestrovalen
