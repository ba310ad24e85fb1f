#pragma once

#include "app/support/OpenDocument.h"

#include <QWidget>

namespace kestrovalen {

class AppModel;

class PayslipDashboard : public QWidget {
    Q_OBJECT
public:
    PayslipDashboard(AppModel* model, OpenDocument open, QWidget* parent = nullptr);
};

} // namespace kestrovalen
