#pragma once



#include <QWidget>

namespace kestrovalen {

class AppModel;

class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    SettingsWindow(AppModel* model, QWidget* parent = nullptr);
};

} // namespace kestrovalen
