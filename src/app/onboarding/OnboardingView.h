#pragma once



#include <QWidget>

namespace kestrovalen {

class AppModel;

class OnboardingView : public QWidget {
    Q_OBJECT
public:
    OnboardingView(AppModel* model, QWidget* parent = nullptr);
};

} // namespace kestrovalen
