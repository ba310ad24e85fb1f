#pragma once

#include "app/library/DocumentCard.h"
#include "app/look/Accessibility.h"
#include "app/look/OpenDocument.h"
#include "kit/model/Document.h"

#include <QAbstractListModel>
#include <QFuture>
#include <QHash>
#include <QListView>
#include <QSet>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>

class QTimer;

namespace kestrovalen {

class AppModel;

// The documents of a grid as a list model: one row per document; the card's
// face (subtitle, badges, cached thumbnail) is made when a row is painted.
class DocumentListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { DocumentRole = Qt::UserRole + 1, IdRole };

    // A thumbnail already at hand; none while it is missing.
    using ThumbnailLookup = std::function<std::optional<QImage>(const QUuid& id)>;
    // Starts loading a thumbnail; the grid is told through thumbnailArrived().
    using ThumbnailRequest = std::function<void(const Document& document)>;

    explicit DocumentListModel(QObject* parent = nullptr);

    // The shown documents; `all` is what the "Korrigiert" badge compares with.
    void setDocuments(QList<Document> shown, const QList<Document>& all);
    // The documents at these positions of `all`, in this order, without a
    // copy of any; false when they are the rows shown already.
    bool showPositions(const QList<Document>& all, QList<qsizetype> positions);
    void setThumbnails(ThumbnailLookup lookup, ThumbnailRequest request);
    void thumbnailArrived(const QUuid& id);

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] const Document& document(int row) const { return m_source.at(m_positions.at(row)); }

    // The face of a row; asks for its thumbnail once when none is cached.
    [[nodiscard]] DocumentCard::Face face(int row) const;
    [[nodiscard]] qsizetype thumbnailRequests() const { return m_requested.size(); }

private:
    void takeAll(const QList<Document>& all);

    // Row r shows m_source[m_positions[r]].
    QList<Document> m_source;
    QList<qsizetype> m_positions;
    QList<Document> m_all;
    // Rows by id, made when a thumbnail first arrives.
    QHash<QUuid, int> m_rows;
    QSet<QUuid> m_replaced;
    ThumbnailLookup m_lookup;
    ThumbnailRequest m_request;
    mutable QSet<QUuid> m_requested;
};

// Paints a card per row; counts its paints so tests and the benchmark see
// that only visible cards are drawn.
class DocumentCardDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit DocumentCardDelegate(QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    void setCardWidth(int width) { m_cardWidth = width; }
    [[nodiscard]] int cardWidth() const { return m_cardWidth; }
    void setHoverProgress(std::function<qreal(const QUuid&)> progress) { m_hover = std::move(progress); }
    [[nodiscard]] qint64 paints() const { return m_paints; }
    void resetPaints() { m_paints = 0; }

private:
    int m_cardWidth = 200;
    std::function<qreal(const QUuid&)> m_hover;
    mutable qint64 m_paints = 0;
};

// A grid's adaptive column: its narrowest and widest card and the gaps.
struct DocumentGridColumns {
    int min = 180;
    int max = 240;
    int columnGap = 20;
    int rowGap = 24;
};

// The grid of document cards: one adaptive column of 180 to 240 points with
// 20 points between columns and 24 between rows. A click opens a card's
// document; its context menu exports, shares or deletes it. By keys: the
// arrows move between cards, Return opens one, the menu key shows its menu.
class DocumentGrid final : public QListView, public Accessibility::ItemActions {
    Q_OBJECT
public:
    using Columns = DocumentGridColumns;
    // The overview's tighter grid of recent documents.
    static constexpr Columns recent {170, 220, 20, 20};

    DocumentGrid(AppModel* model, OpenDocument open, QWidget* parent = nullptr);

    // Shows these documents in this order.
    void setDocuments(QList<Document> documents);
    // Shows the model's documents at these positions, in this order.
    void showPositions(QList<qsizetype> positions);
    [[nodiscard]] DocumentListModel* listModel() const { return m_list; }
    [[nodiscard]] DocumentCardDelegate* delegate() const { return m_delegate; }

    void setColumns(Columns columns);
    // A grid inside a scrolling page: no scroll bar of its own, as tall as its cards.
    void setFitsContent(bool fits);
    // Makes the card of document `id` the current one and gives the grid
    // the focus; false when the grid does not show it.
    bool focusDocument(const QUuid& id);

    static constexpr int minColumn = Columns {}.min;
    static constexpr int maxColumn = Columns {}.max;
    static constexpr int columnGap = Columns {}.columnGap;
    static constexpr int rowGap = Columns {}.rowGap;
    // Width of one card for a viewport `available` points wide.
    [[nodiscard]] static int columnWidth(int available, Columns columns = {});
    // Height the cards need for `count` documents at `width`: lets a page
    // that does not scroll the grid itself size it to its content.
    [[nodiscard]] int heightFor(int width, int count) const;

    [[nodiscard]] QString pressName() const override { return QStringLiteral("Öffnen"); }
    void pressItem(const QModelIndex& index) override;
    [[nodiscard]] bool hasItemMenu() const override { return true; }
    void showItemMenu(const QModelIndex& index) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void relayout();
    [[nodiscard]] int available() const;
    void fitHeight();
    void setHovered(const QUuid& id);
    void stepHover();

    AppModel* m_model;
    OpenDocument m_open;
    Columns m_columns;
    bool m_fits = false;
    DocumentListModel* m_list;
    DocumentCardDelegate* m_delegate;
    QUuid m_hovered;
    QHash<QUuid, qreal> m_hover;
    QTimer* m_hoverTimer;
};

// The model's shared thumbnail loading wired into a grid's list model.
void connectThumbnails(AppModel* model, DocumentListModel* list);

} // namespace kestrovalen
