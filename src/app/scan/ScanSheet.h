#pragma once

#include <QDialog>

namespace kestrovalen {

class AppModel;

class ScanSheet : public QDialog {
    Q_OBJECT
public:
    ScanSheet(AppModel* model, QWidget* parent = nullptr);
};

} // namespace kestrovalen
