/*
 * Shows documents as a grid of painted cards. DocumentListModel maps rows to documents,
 * DocumentCardDelegate turns a row into a Face and has DocumentCard paint it, and DocumentGrid
 * handles layout, hover, keys and menus. The card width flows from the viewport through relayout()
 * into both the delegate and the grid cell, which must agree. Thumbnails are requested while a
 * row's face is made, and thumbnailArrived() later triggers its repaint. Hover progress is kept by
 * document id in the grid and read by the delegate through a callback.
 */
#include "app/library/DocumentGrid.h"

#include "app/model/AppModel.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <numeric>

namespace kestrovalen {

DocumentListModel::DocumentListModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

void DocumentListModel::setDocuments(QList<Document> shown, const QList<Document>& all)
{
    beginResetModel();
    m_positions.resize(shown.size());
    // Positions 0, 1, 2 and so on make each row show the document at its own index, so document()
    // works the same way for both ways of filling the model.
    std::iota(m_positions.begin(), m_positions.end(), qsizetype(0));
    m_source = std::move(shown);
    // The old row numbers no longer hold. The map stays empty until a thumbnail arrives.
    m_rows.clear();
    takeAll(all);
    endResetModel();
}

bool DocumentListModel::showPositions(const QList<Document>& all, QList<qsizetype> positions)
{
    // Holding the list keeps its data alive, so the same data pointer means
    // the same documents.
    const bool same = m_source.constData() == all.constData() && m_source.size() == all.size();
    // Unchanged rows cause no reset, so the view keeps its current card and scroll position.
    if (same && m_positions == positions)
        return false;
    beginResetModel();
    m_source = all;
    m_positions = std::move(positions);
    m_rows.clear();
    takeAll(all);
    endResetModel();
    return true;
}

void DocumentListModel::takeAll(const QList<Document>& all)
{
    // The monthly payslip view depends on all documents, not on what a search
    // shows: worked out once per list of all documents.
    if (m_all.constData() != all.constData() || m_all.size() != all.size()) {
        // Keeping a share of the list also keeps its data pointer from being reused, which the
        // comparison above relies on. A list changed elsewhere detaches from this share and so
        // gets a new pointer.
        m_all = all;
        m_replaced.clear();
        const Payslips::Monthly monthly = Payslips::monthly(all);
        for (auto it = monthly.replacedBy.cbegin(); it != monthly.replacedBy.cend(); ++it)
            m_replaced.insert(it.key());
    }
}

void DocumentListModel::setThumbnails(ThumbnailLookup lookup, ThumbnailRequest request)
{
    m_lookup = std::move(lookup);
    m_request = std::move(request);
    // Earlier requests went to the old source, so each document may be asked for again.
    m_requested.clear();
}

void DocumentListModel::thumbnailArrived(const QUuid& id)
{
    // An empty map beside a non-empty list means it has not been built since the last reset.
    // Building it once makes each later arrival a single lookup instead of a walk over the rows.
    if (m_rows.isEmpty() && !m_positions.isEmpty()) {
        m_rows.reserve(m_positions.size());
        for (int i = 0; i < m_positions.size(); ++i)
            m_rows.insert(document(i).id, i);
    }
    const auto it = m_rows.constFind(id);
    // The thumbnail may belong to a document that this list does not show.
    if (it == m_rows.cend())
        return;
    const QModelIndex at = index(*it);
    // The image is not stored here: the signal makes the view repaint the row, and face() then
    // finds it through the lookup.
    Q_EMIT dataChanged(at, at, {Qt::DecorationRole});
}

int DocumentListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: rows have no children, so a valid parent has none.
    return parent.isValid() ? 0 : int(m_positions.size());
}

QVariant DocumentListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_positions.size())
        return {};
    const Document& doc = document(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return doc.title;
    case Qt::AccessibleDescriptionRole:
        return DocumentCard::accessibleDescription(doc, m_replaced.contains(doc.id));
    case Qt::ToolTipRole:
        return m_replaced.contains(doc.id) ? DocumentCard::replacedTooltip : QVariant();
    case IdRole:
        return doc.id;
    default:
        return {};
    }
}

DocumentCard::Face DocumentListModel::face(int row) const
{
    const Document& doc = document(row);
    DocumentCard::Face face;
    face.document = doc;
    face.subtitle = DocumentCard::subtitle(doc);
    face.replaced = doc.kind == DocumentKind::payslip && m_replaced.contains(doc.id);
    face.net = DocumentCard::netBadge(doc);
    if (m_lookup)
        face.thumbnail = m_lookup(doc.id);
    if (!face.thumbnail && m_request && !m_requested.contains(doc.id)) {
        // Marked before the call, so a repaint that happens during the request cannot ask a second
        // time. The set is mutable because painting goes through const methods.
        m_requested.insert(doc.id);
        m_request(doc);
    }
    return face;
}

DocumentCardDelegate::DocumentCardDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
{
}

void DocumentCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    ++m_paints;
    const auto* list = qobject_cast<const DocumentListModel*>(index.model());
    if (!list)
        return;
    DocumentCard::Face face = list->face(index.row());
    face.focused = option.state & QStyle::State_HasFocus;
    // Without a callback the card is painted at rest.
    const qreal hover = m_hover ? m_hover(face.document.id) : 0.0;
    const QRectF rect(option.rect.left(), option.rect.top(), m_cardWidth, option.rect.height());
    DocumentCard::paint(painter, rect, face, option.font, hover);
}

QSize DocumentCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    return QSize(m_cardWidth, DocumentCard::height(m_cardWidth, option.font));
}

DocumentGrid::DocumentGrid(AppModel* model, OpenDocument open, QWidget* parent)
    : QListView(parent)
    , m_model(model)
    , m_open(std::move(open))
    , m_list(new DocumentListModel(this))
    , m_delegate(new DocumentCardDelegate(this))
    , m_hoverTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("documentGrid"));
    setViewMode(QListView::IconMode);
    setMovement(QListView::Static);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    // All cards have the same size, so the view need not ask for each row's size hint.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(24);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that is always there keeps the viewport's width, and so the columns, from changing
    // with the number of cards.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    setModel(m_list);
    setItemDelegate(m_delegate);
    // Cards without an entry are at rest, so the map holds only those being hovered or fading.
    m_delegate->setHoverProgress([this](const QUuid& id) { return m_hover.value(id, 0.0); });
    connectThumbnails(model, m_list);

    connect(this, &QListView::clicked, this, &DocumentGrid::pressItem);
    setAccessibleName(QStringLiteral("Dokumente"));
    Accessibility::adopt(this);
    m_hoverTimer->setInterval(16);
    connect(m_hoverTimer, &QTimer::timeout, this, &DocumentGrid::stepHover);
    // Comes last because it uses the model's row count, the delegate and the viewport set up
    // above.
    relayout();
}

void DocumentGrid::setDocuments(QList<Document> documents)
{
    // Cards of the old list must not go on fading in the new one. A running timer finds the map
    // empty at its next step and stops itself.
    m_hovered = QUuid();
    m_hover.clear();
    m_list->setDocuments(std::move(documents), m_model->documents());
    if (m_fits)
        fitHeight();
}

void DocumentGrid::showPositions(QList<qsizetype> positions)
{
    if (!m_list->showPositions(m_model->documents(), std::move(positions)))
        return;
    m_hovered = QUuid();
    m_hover.clear();
    if (m_fits)
        fitHeight();
}

void DocumentGrid::setColumns(Columns columns)
{
    m_columns = columns;
    // No real column is 0 wide, so relayout() cannot return early. Without this, a new row gap
    // would be missed whenever the card width stays the same.
    m_delegate->setCardWidth(0);
    relayout();
}

void DocumentGrid::setFitsContent(bool fits)
{
    m_fits = fits;
    setVerticalScrollBarPolicy(fits ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAlwaysOn);
    setSizePolicy(QSizePolicy::Expanding, fits ? QSizePolicy::Fixed : QSizePolicy::Expanding);
    if (fits) {
        fitHeight();
    } else {
        // Undoes the fixed height that fitHeight() set, which would otherwise hold the grid at its
        // last size.
        setMinimumHeight(0);
        setMaximumHeight(QWIDGETSIZE_MAX);
    }
}

int DocumentGrid::columnWidth(int available, Columns columns)
{
    // As many columns of the minimum width as fit, with the gap added once because the last column
    // has none: 900 wide gives 920 / 200 = 4 columns, each (900 - 60) / 4 = 210 wide.
    const int count = std::max(1, (available + columns.columnGap) / (columns.min + columns.columnGap));
    const int width = (available - columns.columnGap * (count - 1)) / count;
    // One column alone can fall outside the range: 379 wide gives a single card, held to 240, and
    // 150 wide still gives 180.
    return std::clamp(width, columns.min, columns.max);
}

int DocumentGrid::heightFor(int width, int count) const
{
    if (count == 0)
        return 0;
    const int card = columnWidth(width, m_columns);
    const int columns = std::max(1, (width + m_columns.columnGap) / (card + m_columns.columnGap));
    // Rounds up to whole rows: 9 cards in 4 columns make (9 + 3) / 4 = 3 rows.
    const int rows = (count + columns - 1) / columns;
    return rows * (DocumentCard::height(card, font()) + m_columns.rowGap);
}

int DocumentGrid::available() const
{
    // The view wraps a row when a whole grid cell (card and gap) no longer
    // fits, so the last column's gap is kept free; it also leaves room for
    // the lift of a hovered card.
    return std::max(m_columns.min, viewport()->width() - m_columns.columnGap);
}

void DocumentGrid::fitHeight()
{
    setFixedHeight(heightFor(available(), m_list->rowCount()) + 2 * frameWidth());
}

void DocumentGrid::relayout()
{
    const int width = columnWidth(available(), m_columns);
    // Done before the early return, because the number of columns can change while the card width
    // does not: 380 and 580 available both give cards 180 wide, but in 2 and 3 columns.
    if (m_fits)
        fitHeight();
    // The grid size is invalid until the first layout, so that one goes through even if the width
    // equals the delegate's initial 200.
    if (width == m_delegate->cardWidth() && gridSize().isValid())
        return;
    m_delegate->setCardWidth(width);
    setGridSize(QSize(width + m_columns.columnGap, DocumentCard::height(width, font()) + m_columns.rowGap));
    // The gaps are already part of the grid cell, so extra spacing would count them twice.
    setSpacing(0);
    scheduleDelayedItemsLayout();
}

void DocumentGrid::resizeEvent(QResizeEvent* event)
{
    QListView::resizeEvent(event);
    relayout();
}

void DocumentGrid::pressItem(const QModelIndex& index)
{
    if (index.isValid() && m_open)
        m_open(m_list->document(index.row()).id);
}

bool DocumentGrid::focusDocument(const QUuid& id)
{
    for (int row = 0; row < m_list->rowCount(); ++row) {
        if (m_list->document(row).id != id)
            continue;
        const QModelIndex index = m_list->index(row, 0);
        // Made current before the focus arrives, so focusInEvent() already finds this card as the
        // current item.
        setCurrentIndex(index);
        scrollTo(index);
        setFocus(Qt::OtherFocusReason);
        return true;
    }
    return false;
}

void DocumentGrid::showItemMenu(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    const QRect card = visualRect(index);
    // A copy, because the menu runs its own event loop, during which the list may be reset and a
    // reference into it would dangle.
    const Document document = m_list->document(index.row());
    DocumentCard::showMenu(m_model, m_open, document, viewport()->mapToGlobal(card.center()), this);
}

void DocumentGrid::contextMenuEvent(QContextMenuEvent* event)
{
    // From the keyboard the menu belongs to the current card, not the pointer's.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        showItemMenu(currentIndex());
        return;
    }
    const QModelIndex index = indexAt(viewport()->mapFrom(this, event->pos()));
    if (!index.isValid())
        return;
    const Document document = m_list->document(index.row());
    DocumentCard::showMenu(m_model, m_open, document, event->globalPos(), this);
}

void DocumentGrid::focusInEvent(QFocusEvent* event)
{
    QListView::focusInEvent(event);
    Accessibility::focusCurrentItem(this);
}

void DocumentGrid::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
        // Handled here and not passed on, so the base view does not act on the same key press.
        pressItem(currentIndex());
        return;
    }
    QListView::keyPressEvent(event);
}

void DocumentGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QListView::currentChanged(current, previous);
    // A grid as tall as its cards sits in a page that scrolls: bring the
    // card that the keys reached into that page's view.
    if (!m_fits || !current.isValid() || !hasFocus())
        return;
    for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(up)) {
            const QRect card = visualRect(current);
            // ensureVisible() expects coordinates of the scrolled page, not of this viewport. Half
            // the card plus 8 as margins brings the whole card into view and not just its centre.
            const QPoint centre = viewport()->mapTo(area->widget(), card.center());
            area->ensureVisible(centre.x(), centre.y(), card.width() / 2 + 8, card.height() / 2 + 8);
            break;
        }
    }
}

void DocumentGrid::mouseMoveEvent(QMouseEvent* event)
{
    QListView::mouseMoveEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    setHovered(index.isValid() ? m_list->document(index.row()).id : QUuid());
}

void DocumentGrid::leaveEvent(QEvent* event)
{
    QListView::leaveEvent(event);
    setHovered(QUuid());
}

void DocumentGrid::setHovered(const QUuid& id)
{
    if (id == m_hovered)
        return;
    m_hovered = id;
    viewport()->setCursor(id.isNull() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    // A card that is still fading out keeps its value, so it rises again from there instead of
    // jumping back to 0.
    if (!id.isNull() && !m_hover.contains(id))
        m_hover.insert(id, 0.0);
    if (!m_hoverTimer->isActive())
        m_hoverTimer->start();
}

void DocumentGrid::stepHover()
{
    // A critically damped approach: no overshoot, about a quarter second.
    constexpr qreal rate = 0.22;
    bool moving = false;
    for (auto it = m_hover.begin(); it != m_hover.end();) {
        const qreal target = it.key() == m_hovered ? 1.0 : 0.0;
        // Covers 22 % of the remaining distance per step: 0, 0.22, 0.39 and so on. After 19 steps
        // less than 0.01 is left.
        qreal value = it.value() + (target - it.value()) * rate;
        // The approach alone would never arrive. Snapping lets the timer stop and gives an exact
        // 0.0, which the erase below and the cached plate in DocumentCard both test for.
        if (std::abs(target - value) < 0.01)
            value = target;
        else
            moving = true;
        it.value() = value;
        // Only cards that have faded out are dropped. erase() returns the next entry, so the
        // iterator must not be advanced as well.
        if (value == 0.0 && target == 0.0)
            it = m_hover.erase(it);
        else
            ++it;
    }
    viewport()->update();
    // Nothing is left to animate. setHovered() starts the timer again at the next change.
    if (!moving)
        m_hoverTimer->stop();
}

} // namespace kestrovalen
