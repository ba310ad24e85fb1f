#pragma once

#include "app/support/OpenDocument.h"

#include <QWidget>

namespace kestrovalen {

class AppModel;

class DocumentDetailView : public QWidget {
    Q_OBJECT
public:
    DocumentDetailView(AppModel* model, const QUuid& id, OpenDocument open, QWidget* parent = nullptr);
};

} // namespace kestrovalen
