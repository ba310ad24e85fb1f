#pragma once

#include "kit/extraction/ReadingBudget.h"
#include "kit/reader/Reader.h"

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSizeF>
#include <QTimer>

#include <memory>

class QLabel;

namespace kestrovalen {

// Shows a whole PDF given as bytes: every page one below the other, fitted
// to the view's width, with a gap between pages. The document is never
// parsed here: a reader process tells the pages' sizes and draws each page
// at the size it is shown when it comes into view, off the GUI thread and
// within a time per page. A page still being drawn says so on blank paper,
// one that could not be drawn (in time or at all) says that; bytes that are
// no PDF say why. Given the same bytes again it keeps its pages, zoom and
// scroll position. Ctrl with the wheel, Ctrl +, Ctrl − and Ctrl 0 zoom;
// Space and Shift+Space page down and up. It reads as a document, and
// tells as a notification the page that came into view, the zoom after a
// zoom and a page in view that cannot be drawn.
class PDFKitView final : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit PDFKitView(QWidget* parent = nullptr);
    PDFKitView(const QByteArray& data, const ReaderLimits& limits, QWidget* parent = nullptr);
    ~PDFKitView() override;

    // The reader's limits for the documents set from now on; each page gets
    // the time forDrawing() gives it.
    void setLimits(const ReaderLimits& limits);
    // Shows a copy of `data`, which is wiped from memory when the document
    // goes (other bytes set, or the view closed).
    void setData(const QByteArray& data);
    [[nodiscard]] const QByteArray& data() const { return m_data; }

    enum class Status { empty, loading, shown, failed };
    [[nodiscard]] Status status() const { return m_status; }
    // Why the document cannot be shown; empty unless it failed.
    [[nodiscard]] QString failure() const { return m_failure; }
    [[nodiscard]] qsizetype pageCount() const { return m_pages.size(); }

    enum class PageState { pending, drawn, failed };
    [[nodiscard]] PageState pageState(qsizetype index) const;
    // The drawn image of page `index`; null while it is not held.
    [[nodiscard]] QImage pageImage(qsizetype index) const;
    // Where page `index` lies, in the viewport's coordinates.
    [[nodiscard]] QRect pageRect(qsizetype index) const;

    // 1 fits the widest page to the view's width; more zooms in.
    [[nodiscard]] double zoom() const { return m_zoom; }
    void setZoom(double zoom);
    // The page at the middle of the view (the first and the last at the
    // ends); -1 without pages.
    [[nodiscard]] qsizetype currentPage() const;
    // What the view last told, as it shows over the pages for a moment.
    [[nodiscard]] QString announcement() const;

    static constexpr double minZoom = 0.25;
    static constexpr double maxZoom = 5;

Q_SIGNALS:
    // The pages became known, or the document cannot be shown.
    void statusChanged();
    // Page `index` was drawn or failed.
    void pageChanged(qsizetype index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    struct Page {
        QSizeF points; // 0 × 0 when the reader could not tell it
        QImage image; // as drawn at `drawnWidth` pixels
        int drawnWidth = 0;
        bool drawing = false;
        bool failed = false;
    };
    struct Laid;

    void laidOut(quint64 generation, const Laid& laid);
    void setStatus(Status status, const QString& failure = {});
    void showScrollBars(bool shown);
    // Recomputes where each page lies, keeping the part in view.
    void relayout();
    [[nodiscard]] double scale() const;
    [[nodiscard]] QSizeF shownSize(qsizetype index) const;
    // The pages in view, and those a view's height on either side.
    [[nodiscard]] std::pair<qsizetype, qsizetype> pagesAround(int above, int below) const;
    [[nodiscard]] int wantedWidth(qsizetype index) const;
    void drawWanted();
    void drawn(quint64 generation, qsizetype index, int width, const QImage& image);
    void dropFarPages();
    void paintPage(QPainter& painter, qsizetype index, const QRect& rect) const;
    void paintFailure(QPainter& painter) const;
    // Shows `text` over the pages for a moment, spoken as it shows.
    void announce(const QString& text);
    void followCurrentPage();
    void zoomBy(double zoom);

    QByteArray m_data;
    ReaderLimits m_limits;
    Status m_status = Status::empty;
    QString m_failure;
    QList<Page> m_pages;
    QList<int> m_tops; // each page's top in the content's coordinates
    int m_contentWidth = 0;
    int m_contentHeight = 0;
    double m_widest = 0; // points
    double m_zoom = 1;
    // Shared with the drawing threads; the cancel ends their readers when
    // the document goes.
    std::shared_ptr<Reader::Pages> m_reader;
    ReadingBudget m_cancel;
    quint64 m_generation = 0;
    int m_drawing = 0;
    // While the size changes, pages are shown scaled and drawn anew only
    // once it has settled.
    QTimer m_settle;
    bool m_settling = false;
    // The focus ring shows unless a click brought the focus.
    bool m_keyboardFocus = false;
    qsizetype m_currentPage = -1;
    QLabel* m_announcement = nullptr;
    QTimer m_announcementShown;
};

} // namespace kestrovalen
