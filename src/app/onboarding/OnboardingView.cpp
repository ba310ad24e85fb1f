#include "app/onboarding/OnboardingView.h"

#include <QLabel>
#include <QVBoxLayout>

namespace kestrovalen {

// Not built yet: shows only its title.
OnboardingView::OnboardingView(AppModel*, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("Willkommen bei Kestrovalen"), this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

} // namespace kestrovalen
