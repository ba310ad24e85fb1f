#pragma once

#include "app/support/OpenDocument.h"
#include "kit/model/DocumentKind.h"

#include <optional>
#include <QWidget>

namespace kestrovalen {

class AppModel;

class LibraryView : public QWidget {
    Q_OBJECT
public:
    LibraryView(AppModel* model, const QString& title, std::optional<DocumentKind> kind, OpenDocument open, QWidget* parent = nullptr);
};

} // namespace kestrovalen
