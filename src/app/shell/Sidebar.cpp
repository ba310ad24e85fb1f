/*
 * Keeps a one-column list and the model's selection in step, in both directions. When the
 * documents change, rebuild() turns what rows() returns into items whose data roles carry what the
 * delegate paints, then calls showSelection() to mark the model's choice. A new current row takes
 * the opposite way: its value is decoded and handed to setSelection. m_updating is raised while
 * the code itself changes items or the current row, so that such a change is not taken for a
 * choice by the user.
 */
#include "app/shell/Sidebar.h"

#include "app/library/LibraryView.h"
#include "app/look/Icons.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"

#include <QPainter>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

namespace kestrovalen {

namespace {

// A heading item carries HeadingRole and none of the others; a section carries ValueRole,
// SymbolRole and TintRole, and CountRole where its row has a count. Readers therefore test
// HeadingRole first.
enum Role { ValueRole = Qt::UserRole + 1, CountRole, HeadingRole, TintRole, SymbolRole };

// Writes the kind even when the case is not about one, so the list has two parts in a fixed order,
// which decoded() reads by position.
QVariant encoded(const SidebarItem& item)
{
    return QStringList {QString::number(int(item.which)), item.kind.rawValue()};
}

// Does not fail on bad input: a missing first part becomes the case numbered 0, an unknown kind
// becomes `other`. A heading, which has no value, would thus pass for a real section, so callers
// sort headings out beforehand.
SidebarItem decoded(const QVariant& value)
{
    const QStringList parts = value.toStringList();
    SidebarItem item;
    item.which = SidebarItem::Case(parts.value(0).toInt());
    item.kind = DocumentKind::fromRawValue(parts.value(1)).value_or(DocumentKind::other);
    return item;
}

// Sidebar rows: a tinted symbol, the title and a quiet count on the right;
// the section heading in small capitals of the secondary colour.
class SidebarDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Room around a row's content: inset of the highlight, then of the symbol
    // and of the count inside it; the title starts after the symbol.
    static constexpr int inset = 10;
    static constexpr int symbolLeft = 8;
    static constexpr int titleLeft = 34;
    static constexpr int right = 8;
    static constexpr int gap = 8;

    static QFont countFont(const QFont& font)
    {
        QFont small = font;
        small.setPointSizeF(font.pointSizeF() * 0.85);
        return Theme::monospacedDigits(small);
    }

    // Empty for a missing count and for zero: a payslip row with no documents is listed without a
    // number.
    static QString countText(const QModelIndex& index)
    {
        const QVariant count = index.data(CountRole);
        return count.isValid() && count.toLongLong() > 0 ? QString::number(count.toLongLong()) : QString();
    }

    // As wide as the list: a wider row would put its count out of sight.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const bool heading = index.data(HeadingRole).toBool();
        return {option.rect.width(), heading ? 34 : 32};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // One pixel off the top and bottom leaves two between the highlights of neighbouring rows.
        const QRect rect = option.rect.adjusted(inset, 1, -inset, -1);
        const QString title = index.data(Qt::DisplayRole).toString();
        // Leaves early because a heading has no value, tint or symbol to read below; the painter
        // has to be restored on this path too.
        if (index.data(HeadingRole).toBool()) {
            QFont font = option.font;
            font.setPointSizeF(font.pointSizeF() * 0.85);
            font.setWeight(QFont::DemiBold);
            painter->setFont(font);
            painter->setPen(Theme::secondaryText());
            // Taking 10 from the top moves the centred text 5 pixels down, away from the section
            // above it.
            painter->drawText(rect.adjusted(symbolLeft, 10, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, title);
            painter->restore();
            return;
        }
        const bool selected = option.state & QStyle::State_Selected;
        const bool hovered = option.state & QStyle::State_MouseOver;
        if (selected || hovered) {
            QColor fill = Theme::violet();
            fill.setAlphaF(selected ? 0.16 : 0.07);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            painter->drawRoundedRect(rect, 8, 8);
        }
        const QColor tint = index.data(TintRole).value<QColor>();
        // In a list 240 wide the highlight runs from x 10 to 230, the 18-pixel symbol from 18 to
        // 36, and the title starts at 44 with 178 pixels to spare.
        const QRect iconRect(rect.left() + symbolLeft, rect.center().y() - 9, 18, 18);
        const SidebarItem value = decoded(index.data(ValueRole));
        const QIcon icon = value.which == SidebarItem::Case::kind ? Icons::icon(value.kind, tint)
                                                                   : Icons::icon(index.data(SymbolRole).toString(), tint);
        icon.paint(painter, iconRect);
        if (option.state & QStyle::State_HasFocus)
            Theme::paintFocusRing(painter, Theme::continuousRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), 8));
        QRect textRect = rect.adjusted(titleLeft, 0, -right, 0);
        // The count keeps its place; a title without room ends in "…" before it.
        const QString count = countText(index);
        if (!count.isEmpty()) {
            const QFont small = countFont(option.font);
            painter->setFont(small);
            painter->setPen(Theme::secondaryText());
            painter->drawText(textRect, Qt::AlignRight | Qt::AlignVCenter, count);
            // A count 20 pixels wide leaves the title 150 of those 178 pixels: 20 for the digits
            // and 8 for the gap.
            textRect.setRight(textRect.right() - QFontMetrics(small).horizontalAdvance(count) - gap);
        }
        // The weight is set before the title is measured, since semi-bold text is wider and would
        // otherwise be elided too late.
        QFont font = option.font;
        if (selected)
            font.setWeight(QFont::DemiBold);
        painter->setFont(font);
        painter->setPen(option.palette.color(QPalette::Text));
        painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(font).elidedText(title, Qt::ElideRight, textRect.width()));
        painter->restore();
    }
};

} // namespace

// Counts the documents per kind in one pass, then lists the fixed rows and after them the kinds in
// the order of allCases(). Three documents, two of kind `other` and one payslip, give five rows:
// overview, all (3), the heading and the two kinds.
QList<Sidebar::Row> Sidebar::rows(const QList<Document>& documents)
{
    QHash<int, qsizetype> perKind;
    for (const Document& document : documents)
        ++perKind[int(DocumentKind::Value(document.kind))];
    QList<Row> rows {
        {QStringLiteral("Übersicht"), QStringLiteral("square.grid.2x2"), std::nullopt, SidebarItem::overview()},
        {QStringLiteral("Alle Dokumente"), QStringLiteral("tray.full"), documents.size(), SidebarItem::all()},
        {QStringLiteral("Ablage"), QString(), std::nullopt, std::nullopt},
    };
    for (const DocumentKind kind : DocumentKind::allCases()) {
        // A kind without documents has no entry in the hash, and value() then gives 0.
        const qsizetype count = perKind.value(int(DocumentKind::Value(kind)));
        // The payslip row stays even at zero; other kinds appear with their first document and go
        // with their last.
        if (count > 0 || kind == DocumentKind::payslip)
            rows.append({kind.title(), kind.symbol(), count, SidebarItem::ofKind(kind)});
    }
    return rows;
}

Sidebar::Sidebar(AppModel* model, QWidget* parent)
    : QListView(parent)
    , m_model(model)
    , m_items(new QStandardItemModel(this))
{
    setObjectName(QStringLiteral("sidebar"));
    // setModel gives the view a new selection model, so the connection to selectionModel() below
    // must come after it. rebuild() later empties this same item model, which keeps that
    // connection alive.
    setModel(m_items);
    setItemDelegate(new SidebarDelegate(this));
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setEditTriggers(NoEditTriggers);
    setSelectionMode(SingleSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setAccessibleName(QStringLiteral("Seitenleiste"));
    Accessibility::adopt(this);
    rebuild();
    connect(model, &AppModel::documentsChanged, this, &Sidebar::rebuild);
    connect(model, &AppModel::selectionChanged, this, &Sidebar::showSelection);
    // Runs for arrow keys as well as clicks. A heading is no choice, and changes made under
    // m_updating came from the model already.
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& index) {
        if (m_updating || !index.isValid() || index.data(HeadingRole).toBool())
            return;
        m_model->setSelection(decoded(index.data(ValueRole)));
    });
    // currentChanged is silent when the row is already the current one, so presses are reported
    // separately. A double click can bring both signals; receivers must bear sectionPressed more
    // than once.
    for (auto signal : {&QAbstractItemView::clicked, &QAbstractItemView::activated}) {
        connect(this, signal, this, [this](const QModelIndex& index) {
            if (index.isValid() && !isHeading(index))
                Q_EMIT sectionPressed();
        });
    }
}

void Sidebar::rebuild()
{
    // clear() drops the current row, and the view would report that as a change.
    m_updating = true;
    m_items->clear();
    for (const Row& row : rows(m_model->documents())) {
        auto* item = new QStandardItem(row.title);
        item->setEditable(false);
        if (!row.value) {
            item->setData(true, HeadingRole);
            // Enabled but not selectable: it paints as normal text and a click cannot select it.
            item->setFlags(Qt::ItemIsEnabled);
        } else {
            item->setData(encoded(*row.value), ValueRole);
            item->setData(row.symbol, SymbolRole);
            item->setData(row.value->which == SidebarItem::Case::kind ? Theme::color(row.value->kind) : Theme::violet(),
                TintRole);
            // Stored as qlonglong because countText() reads it with toLongLong().
            if (row.count)
                item->setData(qlonglong(*row.count), CountRole);
            item->setAccessibleText(row.title);
            if (row.count && *row.count > 0)
                item->setAccessibleDescription(LibraryView::countLine(*row.count));
        }
        m_items->appendRow(item);
    }
    // Lowered before the call because showSelection() raises and lowers the flag itself; it has to
    // run here since the new items have no current row yet.
    m_updating = false;
    showSelection();
}

// Sets the current row first, so the model has the new selection by the time sectionPressed goes
// out, as with a mouse click.
void Sidebar::pressItem(const QModelIndex& index)
{
    if (!index.isValid() || isHeading(index))
        return;
    setCurrentIndex(index);
    Q_EMIT sectionPressed();
}

bool Sidebar::isHeading(const QModelIndex& index) const
{
    return index.data(HeadingRole).toBool();
}

void Sidebar::focusInEvent(QFocusEvent* event)
{
    QListView::focusInEvent(event);
    Accessibility::focusCurrentItem(this);
}

// With the heading in row 2, Down from row 1 lands on it and goes on to 3, and Up from 3 goes on
// to 1.
QModelIndex Sidebar::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    const QModelIndex next = QListView::moveCursor(action, modifiers);
    if (!next.isValid() || !isHeading(next))
        return next;
    // A heading is no section: go on past it the way the key went, or stay.
    const bool up = action == MoveUp || action == MovePrevious || action == MoveHome || action == MovePageUp
        || action == MoveLeft;
    // A row before the first or after the last gives an invalid index, and the cursor then stays
    // where it is.
    const QModelIndex beyond = m_items->index(next.row() + (up ? -1 : 1), 0);
    return beyond.isValid() && !isHeading(beyond) ? beyond : currentIndex();
}

// Looks for the row that equals the model's selection and makes it current. With no selection, or
// a selected kind that has lost its row, the highlight is cleared and the model's selection is
// left alone.
void Sidebar::showSelection()
{
    m_updating = true;
    const std::optional<SidebarItem> selection = m_model->selection();
    QModelIndex found;
    for (int row = 0; selection && row < m_items->rowCount(); ++row) {
        const QModelIndex index = m_items->index(row, 0);
        if (!index.data(HeadingRole).toBool() && decoded(index.data(ValueRole)) == *selection) {
            found = index;
            break;
        }
    }
    if (found.isValid())
        selectionModel()->setCurrentIndex(found, QItemSelectionModel::ClearAndSelect);
    else
        selectionModel()->clearSelection();
    m_updating = false;
}

} // namespace kestrovalen
