#pragma once

#include "app/model/ModelTypes.h"

#include <QListView>

#include <optional>

class QStandardItemModel;

namespace kestrovalen {

class AppModel;

// The list that sets the window's selection: the overview, all documents and
// one row per kind in the archive, each with its count.
class Sidebar : public QListView {
    Q_OBJECT
public:
    explicit Sidebar(AppModel* model, QWidget* parent = nullptr);

    // One row as shown; pure, for tests.
    struct Row {
        QString title;
        QString symbol;
        std::optional<qsizetype> count;
        std::optional<SidebarItem> value; // none for the section heading
    };
    [[nodiscard]] static QList<Row> rows(const QList<Document>& documents);

private:
    void rebuild();
    void showSelection();

    AppModel* m_model;
    QStandardItemModel* m_items;
    bool m_updating = false;
};

} // namespace kestrovalen
