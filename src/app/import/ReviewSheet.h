#pragma once



#include <QDialog>

namespace kestrovalen {

class AppModel;

class ReviewSheet : public QDialog {
    Q_OBJECT
public:
    ReviewSheet(AppModel* model, const QUuid& draftId, QWidget* parent = nullptr);
};

} // namespace kestrovalen
