/*
 * Describes widgets to a screen reader through QAccessibleInterface classes of its own. The
 * setters mark a widget with a dynamic property and call adopt(); factory() then chooses a class
 * by the widget's type, the source interface it implements or the mark. Interfaces for rows,
 * tables and lists create their children on demand and keep them in a ChildCache. Events take a
 * second path: update() is installed as Qt's handler, asks reachesReader() and hands what passes
 * to the platform. install() sets up both paths once.
 */
#include "app/look/Accessibility.h"

#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QHash>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <algorithm>

namespace kestrovalen::Accessibility {

namespace {

// Names of the dynamic properties that carry the marks. The role is stored as an int, the other
// three as booleans. factory() reads role, decorative and one-line, while the figure mark is read
// by isFigure().
const char* const roleProperty = "kestrovalenAccessibleRole";
const char* const decorativeProperty = "kestrovalenDecorative";
const char* const figureProperty = "kestrovalenFigure";
const char* const oneLineProperty = "kestrovalenOneLine";

// Children made here rather than by Qt live in Qt's registry so that a
// screen reader sees the same object each time it asks; their owner removes
// them again.
class ChildCache {
public:
    // The registry owns the children and would keep them after their owner is gone, still pointing
    // at it, so they are removed together with the owner.
    ~ChildCache() { clear(); }
    // Returns the child kept under the key, or calls make() and registers the result. The callers
    // check their bounds first, so make() runs only for a child that exists at that moment.
    template<typename Make>
    QAccessibleInterface* get(int key, Make make)
    {
        // An id can outlast its object, and an object can outlast what it describes. Both cases
        // are caught here: the old entry is dropped and the child is made again.
        if (const auto it = m_ids.constFind(key); it != m_ids.cend()) {
            if (QAccessibleInterface* known = QAccessible::accessibleInterface(*it); known && known->isValid())
                return known;
            QAccessible::deleteAccessibleInterface(*it);
            m_ids.remove(key);
        }
        QAccessibleInterface* made = make();
        // Registering hands ownership to Qt's registry, so the object must be removed by its id
        // and never deleted directly.
        m_ids.insert(key, QAccessible::registerAccessibleInterface(made));
        return made;
    }
    void clear()
    {
        for (const QAccessible::Id id : std::as_const(m_ids))
            QAccessible::deleteAccessibleInterface(id);
        m_ids.clear();
    }

private:
    // Ids and not pointers: an interface that was removed from the registry elsewhere is then
    // simply not found, where a pointer would dangle.
    QHash<int, QAccessible::Id> m_ids;
};

// MARK: a role for a plain widget

class RoleAccessible : public QAccessibleWidget {
public:
    explicit RoleAccessible(QWidget* widget)
        : QAccessibleWidget(widget)
    {
    }
    // The property is read at each call, so a later setRole() on the same widget takes effect
    // without a new interface.
    QAccessible::Role role() const override
    {
        return isValid() ? QAccessible::Role(widget()->property(roleProperty).toInt()) : QAccessible::NoRole;
    }
};

// Reports a decorative widget as invisible to the reader, though it stays visible on screen.
class DecorativeAccessible : public QAccessibleWidget {
public:
    explicit DecorativeAccessible(QWidget* widget)
        : QAccessibleWidget(widget)
    {
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // Only a widget without child widgets is hidden. One with children stays in the tree, so
        // that what lies inside it can still be reached.
        if (isValid() && widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty())
            state.invisible = true;
        return state;
    }
};

// MARK: a row of texts

class PartsAccessible;

// One text out of a row that a single widget draws. It has no QObject of its own, so object() is
// null, and it finds its parent through the widget's registered interface. The text is not stored
// but fetched from the owner by index at each call.
class PartAccessible : public QAccessibleInterface {
public:
    PartAccessible(const PartsAccessible* owner, QWidget* widget, int index)
        : m_owner(owner)
        , m_widget(widget)
        , m_index(index)
    {
    }
    bool isValid() const override;
    QObject* object() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_widget); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        // The source gives texts and no geometry, so each part reports the rectangle of the whole
        // widget in screen coordinates.
        if (!m_widget)
            return {};
        return QRect(m_widget->mapToGlobal(QPoint(0, 0)), m_widget->size());
    }
    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QAccessible::State state() const override;
    int index() const { return m_index; }

private:
    // A plain pointer is enough, because the owner's ChildCache removes its parts when the owner
    // is destroyed. The widget can go before either of them, hence the QPointer below.
    const PartsAccessible* m_owner;
    QPointer<QWidget> m_widget;
    int m_index;
};

// Presents a widget that implements PartsSource as a parent with one child per text. The source is
// asked afresh each time, so a change of the texts needs no notice here.
class PartsAccessible : public QAccessibleWidget {
public:
    PartsAccessible(QWidget* widget, const PartsSource* source, QAccessible::Role role)
        : QAccessibleWidget(widget, role)
        , m_source(source)
    {
    }
    QStringList parts() const { return isValid() ? m_source->accessibleParts() : QStringList(); }
    int current() const { return isValid() ? m_source->accessibleCurrentPart() : -1; }
    QAccessibleInterface* focusChild() const override
    {
        // A part has the focus only while the widget itself has it and the source names a current
        // part; -1 stands for none.
        return isValid() && widget()->hasFocus() && current() >= 0 ? child(current()) : nullptr;
    }
    int childCount() const override { return int(parts().size()); }
    QAccessibleInterface* child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        return m_children.get(index, [&] { return new PartAccessible(this, widget(), index); });
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // The role and the parent are checked before the cast: a child with this parent and this
        // role is a PartAccessible, while a real child widget, such as a label with the same role,
        // has to be ruled out first.
        if (!child || child->role() != QAccessible::StaticText || child->parent() != this)
            return -1;
        return static_cast<const PartAccessible*>(child)->index();
    }
    // Since the parts all report the same rectangle, a point cannot be assigned to one of them.
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value && isValid())
            return m_source->accessibleValue();
        return QAccessibleWidget::text(t);
    }

private:
    const PartsSource* m_source;
    // Mutable because child() is const in Qt's interface but creates the children when they are
    // first asked for.
    mutable ChildCache m_children;
};

bool PartAccessible::isValid() const
{
    // The index is compared with the present number of parts. If a row shrinks from five texts to
    // three, parts 3 and 4 turn invalid and answer with empty text.
    return m_widget && m_index < m_owner->childCount();
}

QAccessible::State PartAccessible::state() const
{
    QAccessible::State state;
    state.readOnly = true;
    state.invisible = !m_widget || !m_widget->isVisible();
    if (isValid() && m_widget->focusPolicy() != Qt::NoFocus) {
        state.focusable = true;
        // The widget holds the keyboard focus for the whole row, so just the part that the source
        // calls current reports itself as focused.
        state.focused = m_widget->hasFocus() && m_owner->current() == m_index;
    }
    return state;
}

QString PartAccessible::text(QAccessible::Text t) const
{
    if (t != QAccessible::Name || !isValid())
        return {};
    return m_owner->parts().value(m_index);
}

// MARK: a table of values

class TableAccessible;

// One value of a TableAccessible, known by row and column. Like a part it stores no text and reads
// the table again at each call, so it shows the present data until its position falls outside the
// table.
class ValueCellAccessible : public QAccessibleInterface, public QAccessibleTableCellInterface {
public:
    ValueCellAccessible(TableAccessible* table, int row, int column)
        : m_table(table)
        , m_row(row)
        , m_column(column)
    {
    }
    bool isValid() const override;
    QObject* object() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::Cell; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.readOnly = true;
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The result is a void pointer, so the cast to the wanted base has to happen here. With
        // two base classes their parts lie at different addresses, and returning this directly
        // would give the caller the wrong one.
        return type == QAccessible::TableCellInterface ? static_cast<QAccessibleTableCellInterface*>(this) : nullptr;
    }

    bool isSelected() const override { return false; }
    QList<QAccessibleInterface*> columnHeaderCells() const override { return {}; }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return m_column; }
    int rowIndex() const override { return m_row; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override;

private:
    // Not guarded: the cell is kept in the table's ChildCache, which removes it when the table
    // goes.
    TableAccessible* m_table;
    int m_row;
    int m_column;
};

// Offers the values behind a drawn chart as a table, with the role Chart. Both ways of reading it,
// child by index and cell by row and column, end in cellAt(), so a cell is the same object
// whichever way it is reached.
class TableAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    TableAccessible(QWidget* widget, const TableSource* source)
        : QAccessibleWidget(widget, QAccessible::Chart)
        , m_source(source)
    {
    }
    // Builds the table from the source on each call; an invalid interface gives an empty table, so
    // the counts below drop to 0. Code that needs several values from one state should keep the
    // result, as childCount() does.
    Table data() const { return isValid() ? m_source->accessibleTable() : Table {}; }
    QWidget* view() const { return widget(); }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override
    {
        // A description set on the widget comes first, and the summary of the table only fills in
        // when there is none.
        QString text = QAccessibleWidget::text(t);
        if (t == QAccessible::Description && text.isEmpty())
            text = data().summary;
        return text;
    }
    int childCount() const override
    {
        const Table table = data();
        // Counts full rows, even where a row has fewer values than there are columns. The cells
        // beyond its end exist and read as empty.
        return int(table.rows.size() * table.columns.size());
    }
    QAccessibleInterface* child(int index) const override
    {
        const int columns = int(data().columns.size());
        // Without columns the division below would be by zero, so that case leaves here.
        if (index < 0 || columns == 0 || index >= childCount())
            return nullptr;
        // Children are numbered row by row. With 3 columns, child 7 is row 2, column 1, and
        // indexOfChild() turns it back with 2 * 3 + 1 = 7.
        return cellAt(index / columns, index % columns);
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // As with the parts, role and parent have to match before the cast to ValueCellAccessible
        // is valid.
        if (!child || child->role() != QAccessible::Cell || child->parent() != this)
            return -1;
        const auto* cell = static_cast<const ValueCellAccessible*>(child);
        return cell->rowIndex() * columnCount() + cell->columnIndex();
    }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override
    {
        if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
            return nullptr;
        // The cell hands the table out as its parent, which Qt wants non-const, so the const of
        // this method is cast away. The table itself is not changed.
        auto* self = const_cast<TableAccessible*>(this);
        // Row and column are packed into one key: row 2, column 1 gives 2049. Keys stay distinct
        // as long as a table has fewer than 1024 columns.
        return m_cells.get(row * 1024 + column, [&] { return new ValueCellAccessible(self, row, column); });
    }
    int selectedCellCount() const override { return 0; }
    QList<QAccessibleInterface*> selectedCells() const override { return {}; }
    QString columnDescription(int column) const override { return data().columns.value(column); }
    // The first value of a row serves as its heading. value() returns an empty default for a row
    // or column that does not exist.
    QString rowDescription(int row) const override { return data().rows.value(row).value(0); }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return 0; }
    int columnCount() const override { return int(data().columns.size()); }
    int rowCount() const override { return int(data().rows.size()); }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override { return {}; }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int) const override { return false; }
    bool selectRow(int) override { return false; }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    // After a model change the cells are thrown away and made anew on the next request.
    void modelChange(QAccessibleTableModelChangeEvent*) override { m_cells.clear(); }

private:
    const TableSource* m_source;
    mutable ChildCache m_cells;
};

bool ValueCellAccessible::isValid() const
{
    // Checked against the present size, so a cell kept by a reader turns invalid when the table
    // has shrunk past it.
    return m_table->isValid() && m_row < m_table->rowCount() && m_column < m_table->columnCount();
}

QAccessibleInterface* ValueCellAccessible::parent() const
{
    return m_table;
}

QAccessibleInterface* ValueCellAccessible::table() const
{
    return m_table;
}

QString ValueCellAccessible::text(QAccessible::Text t) const
{
    if (!isValid())
        return {};
    // The name is the value itself and the description is the heading of its column, so a reader
    // can say which column a figure belongs to.
    if (t == QAccessible::Name)
        return m_table->data().rows.value(m_row).value(m_column);
    if (t == QAccessible::Description)
        return m_table->columnDescription(m_column);
    return {};
}

QRect ValueCellAccessible::rect() const
{
    // The source does not tell where a value is drawn, so the cell points to the whole chart.
    return m_table->rect();
}

// MARK: an item view

class ItemViewAccessible;

// One row of an item view, which acts at once as list item, as a target for actions and as a table
// cell. What it says comes from the model's roles, what it does goes to the view's ItemActions,
// and the focus and selection are those of the view.
class ItemAccessible : public QAccessibleInterface,
                       public QAccessibleActionInterface,
                       public QAccessibleTableCellInterface {
public:
    ItemAccessible(ItemViewAccessible* owner, QAbstractItemView* view, const QModelIndex& index)
        : m_owner(owner)
        , m_view(view)
        , m_index(index)
    {
    }
    QModelIndex index() const { return m_index; }
    // Null when the view is gone or does not implement ItemActions; callers have to check, or go
    // through actionNames() first as doAction() does.
    ItemActions* actions() const { return dynamic_cast<ItemActions*>(m_view.data()); }

    bool isValid() const override { return m_view && m_index.isValid(); }
    QObject* object() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        switch (t) {
        case QAccessible::Name: {
            // The text meant for assistive use wins; a model that leaves it empty is read by its
            // display text.
            const QString name = m_index.data(Qt::AccessibleTextRole).toString();
            return name.isEmpty() ? m_index.data(Qt::DisplayRole).toString() : name;
        }
        case QAccessible::Description:
            return m_index.data(Qt::AccessibleDescriptionRole).toString();
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        if (!isValid())
            return {};
        // visualRect() is relative to the viewport and not to the view, so the viewport has to do
        // the mapping to the screen.
        const QRect visual = m_view->visualRect(m_index);
        return QRect(m_view->viewport()->mapToGlobal(visual.topLeft()), visual.size());
    }
    bool heading() const { return isValid() && actions() && actions()->isHeading(m_index); }
    QAccessible::Role role() const override { return heading() ? QAccessible::Heading : QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        const Qt::ItemFlags flags = m_index.flags();
        if (!(flags & Qt::ItemIsEnabled))
            state.disabled = true;
        // A heading reports nothing beyond being disabled or not: it offers no focus and no
        // selection.
        if (heading())
            return state;
        state.focusable = m_view->focusPolicy() != Qt::NoFocus;
        // The view has the keyboard focus, never the item, so focused means that the view has it
        // and this is its current item.
        state.focused = state.focusable && m_view->hasFocus() && m_view->currentIndex() == m_index;
        if ((flags & Qt::ItemIsSelectable) && m_view->selectionMode() != QAbstractItemView::NoSelection) {
            state.selectable = true;
            state.selected = m_view->selectionModel() && m_view->selectionModel()->isSelected(m_index);
        }
        const QRect visual = m_view->visualRect(m_index);
        // A row scrolled out of the viewport still exists for the reader and is marked as off
        // screen, not as invisible.
        if (!visual.intersects(m_view->viewport()->rect()))
            state.offscreen = true;
        if (!m_view->isVisible())
            state.invisible = true;
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        if (type == QAccessible::TableCellInterface)
            return static_cast<QAccessibleTableCellInterface*>(this);
        return nullptr;
    }

    // Actions: what the mouse does with the item, and taking the focus.
    QStringList actionNames() const override
    {
        // No actions for a heading or for a removed item. Otherwise press comes first, the menu is
        // listed only if the view has one for its items, and setting the focus is last.
        if (!isValid() || !actions() || heading())
            return {};
        QStringList names {pressAction()};
        if (actions()->hasItemMenu())
            names << showMenuAction();
        names << setFocusAction();
        return names;
    }
    QString localizedActionName(const QString& name) const override
    {
        // The view supplies the wording for pressing, so it can say what pressing does there.
        // Names that are not handled here get Qt's own wording.
        if (name == pressAction() && actions())
            return actions()->pressName();
        if (name == showMenuAction())
            return QStringLiteral("Menü öffnen");
        if (name == setFocusAction())
            return QStringLiteral("Fokus setzen");
        return QAccessibleActionInterface::localizedActionName(name);
    }
    QString localizedActionDescription(const QString& name) const override { return localizedActionName(name); }
    void doAction(const QString& name) override
    {
        // Does only what actionNames() offers at this moment. This also settles that the item is
        // valid and actions() is not null in the branches below.
        if (!actionNames().contains(name))
            return;
        if (name == setFocusAction()) {
            // The item is made current before the view takes the focus, so the focus arrives on
            // this item and not on the one that was current before.
            m_view->setCurrentIndex(m_index);
            m_view->setFocus(Qt::OtherFocusReason);
        } else if (name == pressAction()) {
            actions()->pressItem(m_index);
        } else if (name == showMenuAction()) {
            actions()->showItemMenu(m_index);
        }
    }
    QStringList keyBindingsForAction(const QString& name) const override
    {
        if (name == pressAction())
            return {QStringLiteral("Return")};
        if (name == showMenuAction())
            return {QStringLiteral("Shift+F10")};
        return {};
    }

    // As a cell of a one-column table, for selection through the table.
    bool isSelected() const override { return state().selected; }
    QList<QAccessibleInterface*> columnHeaderCells() const override { return {}; }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return 0; }
    int rowIndex() const override { return isValid() ? m_index.row() : -1; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override;

private:
    ItemViewAccessible* m_owner;
    QPointer<QAbstractItemView> m_view;
    // Follows its item when rows are inserted or removed above it, and turns invalid when the item
    // itself is removed. cellAt() relies on both.
    QPersistentModelIndex m_index;
};

// Presents a view that implements ItemActions as a list, and the same rows as a table of one
// column, through which a reader can query and set the selection. Child index and row number are
// the same thing here, which focusCurrentItem() depends on.
class ItemViewAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit ItemViewAccessible(QAbstractItemView* view)
        : QAccessibleWidget(view, QAccessible::List)
    {
    }
    QAbstractItemView* view() const { return static_cast<QAbstractItemView*>(widget()); }
    // Looks below the view's root index, in column 0. Without a view or model the result is an
    // invalid index, which the callers treat as no such row.
    QModelIndex indexAt(int row) const
    {
        if (!isValid() || !view()->model())
            return {};
        return view()->model()->index(row, 0, view()->rootIndex());
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    int childCount() const override { return rowCount(); }
    QAccessibleInterface* child(int index) const override { return cellAt(index, 0); }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // tableCellInterface() is not a const method, hence the cast; the child is only read.
        auto* item = const_cast<QAccessibleInterface*>(child);
        if (!item || item->parent() != this || !item->tableCellInterface())
            return -1;
        return item->tableCellInterface()->rowIndex();
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        if (!isValid())
            return nullptr;
        // The reader gives a point on the screen while the view expects one in its viewport. A
        // point below the last row hits no item and gives null.
        const QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? cellAt(index.row(), 0) : nullptr;
    }
    QAccessibleInterface* focusChild() const override
    {
        if (!isValid() || !view()->hasFocus() || !view()->currentIndex().isValid())
            return nullptr;
        return cellAt(view()->currentIndex().row(), 0);
    }

    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override
    {
        const QModelIndex index = indexAt(row);
        if (column != 0 || !index.isValid())
            return nullptr;
        auto* self = const_cast<ItemViewAccessible*>(this);
        QAccessibleInterface* cell
            = m_items.get(row, [&] { return new ItemAccessible(self, view(), index); });
        // A cached row that now holds another item is made again.
        if (static_cast<ItemAccessible*>(cell)->index() != index) {
            // Take a row inserted at the top: the item cached under 3 has followed its entry to
            // row 4, so it no longer matches row 3. The other cached rows have shifted as well, so
            // the whole cache goes. The old cell is deleted by that and has to be fetched again
            // before it is returned.
            m_items.clear();
            cell = m_items.get(row, [&] { return new ItemAccessible(self, view(), index); });
        }
        return cell;
    }
    QList<int> selectedRows() const override
    {
        QList<int> rows;
        if (!isValid() || !view()->selectionModel())
            return rows;
        for (const QModelIndex& index : view()->selectionModel()->selectedIndexes())
            rows << index.row();
        // The selection model gives its indexes in no particular order, so they are sorted into
        // the order of the list.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    int selectedCellCount() const override { return int(selectedRows().size()); }
    QList<QAccessibleInterface*> selectedCells() const override
    {
        QList<QAccessibleInterface*> cells;
        for (const int row : selectedRows())
            cells << cellAt(row, 0);
        return cells;
    }
    QString columnDescription(int) const override { return {}; }
    QString rowDescription(int) const override { return {}; }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return int(selectedRows().size()); }
    int columnCount() const override { return 1; }
    int rowCount() const override
    {
        if (!isValid() || !view()->model())
            return 0;
        return view()->model()->rowCount(view()->rootIndex());
    }
    QList<int> selectedColumns() const override { return {}; }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int row) const override { return selectedRows().contains(row); }
    // Selecting a row is choosing it as with the mouse: the view's current
    // item, which is what the sidebar follows.
    bool selectRow(int row) override
    {
        const QModelIndex index = indexAt(row);
        // Refuses a row that does not exist, a view that does not select, and an item that cannot
        // be selected.
        if (!index.isValid() || view()->selectionMode() == QAbstractItemView::NoSelection
            || !(index.flags() & Qt::ItemIsSelectable))
            return false;
        view()->setCurrentIndex(index);
        // Reports what really happened, since the selection mode of the view decides whether
        // making an item current also selects it.
        return view()->selectionModel()->isSelected(index);
    }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent*) override { m_items.clear(); }

private:
    mutable ChildCache m_items;
};

QAccessibleInterface* ItemAccessible::parent() const
{
    return m_owner;
}

QAccessibleInterface* ItemAccessible::table() const
{
    return m_owner;
}

// MARK: text of one line

// A field's text as a screen reader reads one line: one run of attributes
// over the whole text, which is also the line at every offset. Orca 43 reads
// a field only as far as its runs reach.
class OneLineText : public QAccessibleWidget,
                    public QAccessibleTextInterface,
                    public QAccessibleEditableTextInterface {
public:
    explicit OneLineText(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::EditableText)
    {
    }
    // The text as the reader may know it. Count, line and runs are derived from this one function,
    // so a subclass that hides its contents has to do so here.
    [[nodiscard]] virtual QString whole() const = 0;

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return whole();
        return QAccessibleWidget::text(t);
    }

    int characterCount() const override { return int(whole().size()); }
    QString attributes(int, int* startOffset, int* endOffset) const override
    {
        *startOffset = 0;
        *endOffset = characterCount();
        return {};
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset, int* endOffset) const override
    {
        // A line or a paragraph is the whole text whatever the offset. Characters, words and the
        // other units are left to Qt, which cuts them out of the text this class returns.
        if (type != QAccessible::LineBoundary && type != QAccessible::ParagraphBoundary)
            return QAccessibleTextInterface::textAtOffset(offset, type, startOffset, endOffset);
        *startOffset = 0;
        *endOffset = characterCount();
        return whole();
    }
    // Deleting is replacing by nothing, and inserting is replacing an empty range, so the checks
    // for a read-only field are needed only in replaceText().
    void deleteText(int startOffset, int endOffset) override { replaceText(startOffset, endOffset, QString()); }
    void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
};

// MARK: a wrapping field that holds one line

// Qt reads a text edit by its visual lines, so a screen reader speaking the
// line at the caret says only the part of a wrapped title before its break.
// This one is the single line it holds, edited through the widget's cursor.
class OneLineAccessible : public OneLineText {
public:
    explicit OneLineAccessible(QTextEdit* edit)
        : OneLineText(edit)
    {
    }
    QTextEdit* edit() const { return static_cast<QTextEdit*>(widget()); }
    QString whole() const override { return isValid() ? edit()->toPlainText() : QString(); }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // Editable and read-only are kept as exact opposites, so a reader never hears both or
        // neither. multiLine is cleared because the wrapped lines on screen are one line to the
        // reader.
        state.editable = isValid() && !edit()->isReadOnly();
        state.readOnly = !state.editable;
        state.selectableText = true;
        state.multiLine = false;
        return state;
    }

    QString text(int startOffset, int endOffset) const override
    {
        return whole().mid(startOffset, endOffset - startOffset);
    }
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = 0;
        // There is at most one selection, with the index 0. For another index, or without a
        // selection, both offsets stay 0.
        if (selectionIndex != 0 || !isValid() || !edit()->textCursor().hasSelection())
            return;
        *startOffset = edit()->textCursor().selectionStart();
        *endOffset = edit()->textCursor().selectionEnd();
    }
    int selectionCount() const override { return isValid() && edit()->textCursor().hasSelection() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
    void removeSelection(int) override
    {
        // textCursor() returns a copy, so a change to it has no effect until it is set on the
        // widget again.
        QTextCursor cursor = edit()->textCursor();
        cursor.clearSelection();
        edit()->setTextCursor(cursor);
    }
    void setSelection(int, int startOffset, int endOffset) override
    {
        QTextCursor cursor = edit()->textCursor();
        // The first position drops the old selection and sets the anchor, the second moves the
        // caret and keeps the anchor. The caret therefore ends up at endOffset.
        cursor.setPosition(clamped(startOffset));
        cursor.setPosition(clamped(endOffset), QTextCursor::KeepAnchor);
        edit()->setTextCursor(cursor);
    }
    int cursorPosition() const override { return isValid() ? edit()->textCursor().position() : 0; }
    void setCursorPosition(int position) override
    {
        QTextCursor cursor = edit()->textCursor();
        cursor.setPosition(clamped(position));
        edit()->setTextCursor(cursor);
    }
    QRect characterRect(int offset) const override
    {
        // A separate cursor on the document, so that measuring a character does not move the
        // user's caret. The rectangle comes in viewport coordinates and is mapped from there.
        QTextCursor cursor(edit()->document());
        cursor.setPosition(clamped(offset));
        const QRect rect = edit()->cursorRect(cursor);
        return QRect(edit()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    }
    int offsetAtPoint(const QPoint& point) const override
    {
        return edit()->cursorForPosition(edit()->viewport()->mapFromGlobal(point)).position();
    }
    void scrollToSubstring(int startIndex, int) override
    {
        // The widget can only scroll to its caret, so the caret goes to the start of the wanted
        // text first.
        setCursorPosition(startIndex);
        edit()->ensureCursorVisible();
    }
    void replaceText(int startOffset, int endOffset, const QString& text) override
    {
        // The check is needed because a QTextCursor changes the document directly and pays no heed
        // to the widget being read-only.
        if (!isValid() || edit()->isReadOnly())
            return;
        // Works on a cursor of its own: the range is selected there, and insertText() replaces it.
        // An empty range makes it a plain insertion.
        QTextCursor cursor(edit()->document());
        cursor.setPosition(clamped(startOffset));
        cursor.setPosition(clamped(endOffset), QTextCursor::KeepAnchor);
        cursor.insertText(text);
    }

private:
    // Brings offsets from outside into the text: -1 becomes 0, and 20 in a text of 12 characters
    // becomes 12, the place after the last one.
    int clamped(int offset) const { return std::clamp(offset, 0, characterCount()); }
};

// MARK: a line field read whole

// Qt's interface of a line edit reports an empty run of text attributes at
// every offset. Orca 43 joins those runs into one that ends before the last
// character and reads only that far: "3.458,4" for "3.458,42", "Muster
// Logistik Gmb" for "Muster Logistik GmbH". This one is the same field with
// one run over its whole text. A field that hides what is typed shows its
// bullets, or nothing.
class LineAccessible : public OneLineText {
public:
    explicit LineAccessible(QLineEdit* edit)
        : OneLineText(edit)
    {
        addControllingSignal(QStringLiteral("textChanged(const QString&)"));
        addControllingSignal(QStringLiteral("returnPressed()"));
    }
    QLineEdit* edit() const { return static_cast<QLineEdit*>(widget()); }
    QString whole() const override
    {
        if (!isValid())
            return {};
        // Only the normal mode gives out the real text. Without echo the text is empty, so its
        // length is not told either; the remaining modes give what the field displays.
        switch (edit()->echoMode()) {
        case QLineEdit::Normal:
            return edit()->text();
        case QLineEdit::NoEcho:
            return {};
        default:
            return edit()->displayText();
        }
    }

    QString text(QAccessible::Text t) const override
    {
        QString text = OneLineText::text(t);
        // As Qt's own: a field without a name or label is named by its prompt.
        if (t == QAccessible::Name && text.isEmpty() && isValid())
            text = edit()->placeholderText();
        return text;
    }
    void setText(QAccessible::Text t, const QString& text) override
    {
        // Only the value is the field's text; a name or description goes to Qt's handling. The
        // text is replaced only while the field can be edited.
        if (t != QAccessible::Value) {
            QAccessibleWidget::setText(t, text);
            return;
        }
        if (isValid() && !edit()->isReadOnly())
            edit()->setText(text);
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        const bool readOnly = !isValid() || edit()->isReadOnly();
        state.editable = !readOnly;
        state.readOnly = readOnly;
        state.selectableText = true;
        // Every mode other than the normal one counts as a password field, the one without echo
        // included.
        state.passwordEdit = isValid() && edit()->echoMode() != QLineEdit::Normal;
        return state;
    }

    QString text(int startOffset, int endOffset) const override
    {
        // mid() takes a negative length as "up to the end", so a reversed range has to be caught
        // before it.
        if (startOffset > endOffset)
            return {};
        return whole().mid(startOffset, endOffset - startOffset);
    }
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = 0;
        if (selectionIndex != 0 || !isValid() || !edit()->hasSelectedText())
            return;
        *startOffset = edit()->selectionStart();
        *endOffset = edit()->selectionEnd();
    }
    int selectionCount() const override { return isValid() && edit()->hasSelectedText() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
    void removeSelection(int) override { edit()->deselect(); }
    void setSelection(int, int startOffset, int endOffset) override
    {
        // QLineEdit wants a start and a length, not two offsets: 2 to 6 becomes start 2, length 4.
        // In a text of 8 characters, 2 to 50 is cut to length 6.
        edit()->setSelection(clamped(startOffset), clamped(endOffset) - clamped(startOffset));
    }
    int cursorPosition() const override { return isValid() ? edit()->cursorPosition() : 0; }
    void setCursorPosition(int position) override { edit()->setCursorPosition(clamped(position)); }
    QRect characterRect(int offset) const override
    {
        // From the caret's rectangle, which knows how far the text scrolled.
        const QRect caret = edit()->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        const QFontMetrics metrics = edit()->fontMetrics();
        const QString text = whole();
        // The position is found relative to the caret. Say the caret is at x 40 after 5 characters
        // that measure 35, and 8 characters measure 56: then offset 8 lies at 40 + 56 - 35 = 61.
        const int from = metrics.horizontalAdvance(text.left(edit()->cursorPosition()));
        const int x = caret.x() + metrics.horizontalAdvance(text.left(clamped(offset))) - from;
        // Behind the last character there is nothing to measure, so the place at the end gets a
        // width of 1.
        const int width = offset < text.size() ? metrics.horizontalAdvance(text.at(clamped(offset))) : 1;
        return QRect(edit()->mapToGlobal(QPoint(x, caret.y())), QSize(width, caret.height()));
    }
    int offsetAtPoint(const QPoint& point) const override
    {
        return edit()->cursorPositionAt(edit()->mapFromGlobal(point));
    }
    void scrollToSubstring(int startIndex, int) override { setCursorPosition(startIndex); }
    void replaceText(int startOffset, int endOffset, const QString& text) override
    {
        // Beyond read-only fields, those that hide their text are refused too: offsets refer to
        // whole(), which there is not the text that would be changed.
        if (!isValid() || edit()->isReadOnly() || edit()->echoMode() != QLineEdit::Normal)
            return;
        const int start = clamped(startOffset);
        // A range that ends before it starts becomes empty, so the text is inserted at the start.
        const int end = std::max(start, clamped(endOffset));
        QString whole = edit()->text();
        whole.replace(start, end - start, text);
        edit()->setText(whole);
        // setText() leaves the caret at the end, so it is put behind the new text. Replacing 6 to
        // 8 of "3.458,42" by "50" gives "3.458,50" with the caret at 6 + 2 = 8.
        edit()->setCursorPosition(start + int(text.size()));
    }

private:
    int clamped(int offset) const { return std::clamp(offset, 0, characterCount()); }
};

// MARK: a combo box that says its value

// Qt's combo box names itself by its value on Linux and has no text, so a
// screen reader that speaks the label in front of a focused combo box has
// nothing left to read as its value: "Art, Kombinationsfeld" and no kind.
// This one offers its current text as read-only text, which is what Orca
// reads as the value, and keeps Qt's name, popup list and actions.
class ComboAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit ComboAccessible(QComboBox* box)
        : QAccessibleWidget(box, QAccessible::ComboBox)
    {
        addControllingSignal(QStringLiteral("activated(int)"));
    }
    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
    QString current() const { return isValid() ? box()->currentText() : QString(); }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name || t == QAccessible::Value)
            return current();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        state.hasPopup = true;
        // Whether the box is open is read from its list being visible, and collapsed is set to the
        // opposite.
        state.expanded = isValid() && box()->view() && box()->view()->isVisible();
        state.collapsed = !state.expanded;
        return state;
    }
    // The list behind the popup is the only child, and it is reported whether or not it is open at
    // the moment.
    int childCount() const override { return isValid() && box()->view() ? 1 : 0; }
    QAccessibleInterface* child(int index) const override
    {
        return index == 0 && childCount() == 1 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return child && childCount() == 1 && child->object() == box()->view() ? 0 : -1;
    }

    // Pressing opens the list, as a click does.
    QStringList actionNames() const override { return {pressAction(), showMenuAction()}; }
    void doAction(const QString& name) override
    {
        if (!isValid() || !box()->isEnabled())
            return;
        if (name == pressAction() || name == showMenuAction()) {
            // The same action closes a list that is already open, so pressing twice leads back to
            // where it began.
            if (box()->view() && box()->view()->isVisible())
                box()->hidePopup();
            else
                box()->showPopup();
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    // The current text, read-only.
    QString text(int startOffset, int endOffset) const override { return current().mid(startOffset, endOffset - startOffset); }
    int characterCount() const override { return int(current().size()); }
    // The text is there for reading only: no selection, no caret to move, and the calls that would
    // set them do nothing.
    void selection(int, int* startOffset, int* endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int* startOffset, int* endOffset) const override
    {
        *startOffset = 0;
        *endOffset = characterCount();
        return {};
    }
};

// Chooses the interface for a widget; null leaves it to Qt. The order decides where several rules
// fit: combo boxes and text fields are chosen by their type, so a role set on one of them is not
// looked at. A role also wins over the decorative mark.
QAccessibleInterface* factory(const QString&, QObject* object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    // A combo box the user can type into is not taken here, as ComboAccessible offers its text as
    // read-only.
    if (auto* box = qobject_cast<QComboBox*>(widget); box && !box->isEditable())
        return new ComboAccessible(box);
    if (auto* edit = qobject_cast<QTextEdit*>(widget); edit && edit->property(oneLineProperty).toBool())
        return new OneLineAccessible(edit);
    if (auto* line = qobject_cast<QLineEdit*>(widget))
        return new LineAccessible(line);
    const QVariant role = widget->property(roleProperty);
    if (const auto* source = dynamic_cast<const TableSource*>(widget))
        return new TableAccessible(widget, source);
    // A row of texts may carry a role from setRole(); without one it is a grouping.
    if (const auto* source = dynamic_cast<const PartsSource*>(widget))
        return new PartsAccessible(widget, source,
            role.isValid() ? QAccessible::Role(role.toInt()) : QAccessible::Grouping);
    // An item view is taken over only if it implements ItemActions, since its items rely on that
    // for pressing, menus and headings.
    if (auto* view = qobject_cast<QAbstractItemView*>(widget); view && dynamic_cast<ItemActions*>(view))
        return new ItemViewAccessible(view);
    if (role.isValid())
        return new RoleAccessible(widget);
    if (widget->property(decorativeProperty).toBool())
        return new DecorativeAccessible(widget);
    return nullptr;
}

// Tells whether an interface came from factory(). OneLineText covers both of its subclasses. A new
// class returned by factory() has to be added here, or adopt() would discard its interface at each
// call.
bool made(QAccessibleInterface* iface)
{
    return dynamic_cast<RoleAccessible*>(iface) || dynamic_cast<DecorativeAccessible*>(iface)
        || dynamic_cast<PartsAccessible*>(iface) || dynamic_cast<ComboAccessible*>(iface)
        || dynamic_cast<OneLineText*>(iface)
        || dynamic_cast<TableAccessible*>(iface) || dynamic_cast<ItemViewAccessible*>(iface);
}

// The handler that was installed before ours, or null if there was none. update() passes events on
// to it.
QAccessible::UpdateHandler platformUpdate = nullptr;

// Hands what reaches the reader on, as Qt does without a handler of ours.
void update(QAccessibleEvent* event)
{
    if (!reachesReader(event))
        return;
    if (platformUpdate) {
        platformUpdate(event);
    } else if (QPlatformIntegration* integration = QGuiApplicationPrivate::platformIntegration()) {
        if (QPlatformAccessibility* platform = integration->accessibility())
            platform->notifyAccessibilityUpdate(event);
    }
}

void install()
{
    // The static runs this once however often install() is called. A second run would get update()
    // back as the previous handler, and update() would then call itself without end.
    static const bool installed = [] {
        QAccessible::installFactory(&factory);
        platformUpdate = QAccessible::installUpdateHandler(&update);
        return true;
    }();
    (void)installed;
}

} // namespace

void installFactory()
{
    install();
}

// Decides whether an event is passed on, and remembers the last focus that was. The answer depends
// on the events before it, so it has to see them in order, and a call with a focus event can
// change later answers.
bool reachesReader(const QAccessibleEvent* event)
{
    // A QPointer, so a widget that is deleted counts as no focus, and a new object at the same
    // address is not mistaken for it.
    static QPointer<QObject> heardFocus;
    if (event->type() == QAccessible::Focus) {
        // A window beneath the one in use (the main window under a sheet)
        // says nothing of its focus moving: a reader would speak it as if the
        // keys went there. A popup, a menu say, has the keys without being
        // the active window.
        if (const auto* widget = qobject_cast<const QWidget*>(event->object())) {
            const QWidget* window = widget->window();
            if (window != QApplication::activeWindow() && window != QApplication::activePopupWidget())
                return false;
        }
        heardFocus = event->object();
        return true;
    }
    // Only news about text and caret is examined further. Everything else, an announcement for
    // example, passes.
    switch (event->type()) {
    case QAccessible::TextCaretMoved:
    case QAccessible::TextInserted:
    case QAccessible::TextRemoved:
    case QAccessible::TextUpdated:
    case QAccessible::TextSelectionChanged:
        break;
    default:
        return true;
    }
    const auto* widget = qobject_cast<const QWidget*>(event->object());
    if (!widget)
        return true;
    // Qt tells where a field's caret and selection are as the field takes
    // the focus, before it tells the focus; and as the focus leaves, that its
    // selection went, which a reader would speak before the next field.
    const bool takingFocus = widget->hasFocus() && QApplication::focusWidget() != heardFocus;
    // On Tab from field A to field B, B's caret events come while A is still the last focus heard,
    // so they are dropped. Then B's focus event passes, and from there on its caret moves do too.
    // A's cleared selection is dropped because A no longer has the focus.
    const bool leftBehind = event->type() == QAccessible::TextSelectionChanged && !widget->hasFocus();
    return widget->isVisible() && !takingFocus && !leftBehind;
}

// Makes a new mark count for a widget that may already have an interface. Qt keeps one per object,
// so one not made by factory() is deleted, and the next query asks factory() again. The property
// must be set before this call, because the query here may itself create the interface.
void adopt(QWidget* widget)
{
    install();
    QAccessibleInterface* cached = QAccessible::queryAccessibleInterface(widget);
    if (cached && !made(cached))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(cached));
}

void setRole(QWidget* widget, QAccessible::Role role)
{
    widget->setProperty(roleProperty, int(role));
    adopt(widget);
}

// Tells the reader that a child of the widget has the focus, although for Qt the focus never
// leaves the widget. The index is that of the child in the widget's interface.
void focusPart(QWidget* widget, int index)
{
    if (!QAccessible::isActive())
        return;
    // After the event Qt sends for the widget itself when it takes the focus,
    // which would otherwise have the last word.
    QTimer::singleShot(0, widget, [widget, index] {
        // Checked when the timer fires and not when it is set, as the focus may have moved on in
        // between. With the widget as context, nothing runs once it is destroyed.
        if (!widget->hasFocus() || index < 0)
            return;
        QAccessibleEvent event(widget, QAccessible::Focus);
        event.setChild(index);
        QAccessible::updateAccessibility(&event);
    });
}

void focusCurrentItem(QAbstractItemView* view)
{
    // The row can be used as the child index because ItemViewAccessible numbers its children by
    // row. Without a current item there is nothing to tell.
    if (view->currentIndex().isValid())
        focusPart(view, view->currentIndex().row());
}

void setOneLine(QTextEdit* edit)
{
    edit->setProperty(oneLineProperty, true);
    adopt(edit);
}

void setNotification(QWidget* widget)
{
    setRole(widget, QAccessible::Notification);
}

// Sends a show event for a widget that is already visible, so it has to be shown before this call;
// a hidden one is passed over. The role from setNotification() tells the reader what kind of thing
// appeared.
void announce(QWidget* widget)
{
    if (!QAccessible::isActive() || !widget->isVisible())
        return;
    QAccessibleEvent event(widget, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&event);
}

void setDecorative(QWidget* widget)
{
    widget->setProperty(decorativeProperty, true);
    adopt(widget);
}

// Turns a box of several labels into a single text: the box gets the name to be read, and the
// labels inside are hidden so that they are not read a second time.
void setFigure(QWidget* box, const QString& name)
{
    box->setAccessibleName(name);
    box->setProperty(figureProperty, true);
    setRole(box, QAccessible::StaticText);
    hideLabels(box);
}

bool isFigure(const QWidget* widget)
{
    return widget->property(figureProperty).toBool();
}

void hideLabels(QWidget* widget)
{
    // Finds labels at any depth, but only those that exist now. It therefore belongs after the box
    // has been filled; a label added later would be read by itself.
    for (QLabel* label : widget->findChildren<QLabel*>())
        setDecorative(label);
}

} // namespace kestrovalen::Accessibility
