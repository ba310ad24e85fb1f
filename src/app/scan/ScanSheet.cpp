#include "app/scan/ScanSheet.h"

#include <QLabel>
#include <QVBoxLayout>

namespace kestrovalen {

// Not built yet: shows only its title.
ScanSheet::ScanSheet(AppModel*, QWidget* parent)
    : QDialog(parent)
{
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("Scannen"), this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

} // namespace kestrovalen
