#pragma once

#include "app/support/OpenDocument.h"

#include <QWidget>

namespace kestrovalen {

class AppModel;

class OverviewView : public QWidget {
    Q_OBJECT
public:
    OverviewView(AppModel* model, OpenDocument open, QWidget* parent = nullptr);
};

} // namespace kestrovalen
