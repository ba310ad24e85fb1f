#pragma once

#include "app/look/Accessibility.h"
#include "app/model/ModelTypes.h"

#include <QListView>

#include <optional>

class QStandardItemModel;

namespace kestrovalen {

class AppModel;

// The list that sets the window's selection: the overview, all documents and
// one row per kind in the archive, each with its count. Arrow keys move
// through the sections, stepping over the heading.
class Sidebar : public QListView, public Accessibility::ItemActions {
    Q_OBJECT
public:
    explicit Sidebar(AppModel* model, QWidget* parent = nullptr);

    // A screen reader's "press" chooses the section, as a click does.
    [[nodiscard]] QString pressName() const override { return QStringLiteral("Auswählen"); }
    void pressItem(const QModelIndex& index) override;
    [[nodiscard]] bool isHeading(const QModelIndex& index) const override;

    // One row as shown; pure, for tests.
    struct Row {
        QString title;
        QString symbol;
        std::optional<qsizetype> count;
        std::optional<SidebarItem> value; // none for the section heading
    };
    [[nodiscard]] static QList<Row> rows(const QList<Document>& documents);

Q_SIGNALS:
    // A section was clicked or pressed, also the one already chosen: the
    // window shows that section's own page again.
    void sectionPressed();

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void rebuild();
    void showSelection();

    AppModel* m_model;
    QStandardItemModel* m_items;
    bool m_updating = false;
};

} // namespace kestrovalen
