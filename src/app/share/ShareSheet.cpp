#include "app/share/ShareSheet.h"

#include <QLabel>
#include <QVBoxLayout>

namespace kestrovalen {

// Not built yet: shows only its title.
ShareSheet::ShareSheet(AppModel*, const QSet<QUuid>&, QWidget* parent)
    : QDialog(parent)
{
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("Teilen"), this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

} // namespace kestrovalen
