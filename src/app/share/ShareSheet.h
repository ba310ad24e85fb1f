#pragma once


#include <QSet>
#include <QDialog>

namespace kestrovalen {

class AppModel;

class ShareSheet : public QDialog {
    Q_OBJECT
public:
    ShareSheet(AppModel* model, const QSet<QUuid>& selected, QWidget* parent = nullptr);
};

} // namespace kestrovalen
