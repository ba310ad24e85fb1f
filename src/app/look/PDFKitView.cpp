/*
 * Shows a document's pages in one scrolling column and draws them on worker threads. setData()
 * starts a reader that measures the pages; laidOut() takes the sizes, relayout() places them, and
 * drawWanted() requests pictures near the view, which drawn() stores before it asks for more.
 * Scrolling, zooming and resizing lead back to drawWanted() and dropFarPages(), so pictures come
 * and go with the view. A generation number ties each result to the data it was started for.
 * Limits must be set before the data.
 */
#include "app/look/PDFKitView.h"

#include "app/look/Accessibility.h"
#include "app/look/Icons.h"
#include "app/look/Theme.h"
#include "app/model/Background.h"
#include "app/model/Formatters.h"
#include "app/model/PagePreviews.h"
#include "kit/core/TypedError.h"
#include "kit/crypto/WipedBytes.h"
#include "kit/extraction/RecognizerError.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace kestrovalen {

namespace {

constexpr int kMargin = 12;
constexpr int kSpacing = 12;
// A page whose size the reader could not tell takes the room of an A4 page.
const QSizeF kUnknownPage(595.28, 841.89);
// As many as there are drawing threads: a page that comes into view never
// waits behind more than one far away.
constexpr int kDrawAtOnce = 2;
// The reader draws no page with more pixels than a preview has; a page
// shown larger is drawn at that and scaled up.
constexpr double kMaxPagePixels = 7'900'000;
// However tall its box says it is, no page is laid out taller than this:
// the whole stays within the scroll bars' range.
constexpr double kMaxPageHeight = 60'000;
// Started anew by each zoom change or resize, so sharp redrawing waits for a pause in them.
constexpr std::chrono::milliseconds kSettleTime(150);
constexpr double kZoomStep = 1.25;
// How long the page or zoom just reached shows over the pages.
constexpr std::chrono::milliseconds kAnnouncementTime(1500);

// Whole pixels that hold `length`; a hair over a whole number is taken for it.
int whole(double length)
{
    // 300.0000001 gives 300, where plain rounding up would give 301; 300.2 still gives 301.
    return int(std::ceil(length - 1e-6));
}

QString unreadable()
{
    return RecognizerError::messageFor(RecognizerError::Case::unreadable);
}

// The centred symbol and texts of something that cannot be shown.
void paintNotice(QPainter& painter, const QRect& area, int iconSize, const QString& title, const QString& text)
{
    const QFontMetrics metrics(painter.font());
    const int width = std::min(area.width() - 24, 360);
    QFont bold = painter.font();
    bold.setWeight(QFont::DemiBold);
    // The height of 10'000 is only room to wrap in; the box that comes back has the height the
    // wrapped text needs.
    const QRect titleBox = QFontMetrics(bold).boundingRect(QRect(0, 0, width, 10'000), Qt::TextWordWrap, title);
    const QRect textBox = metrics.boundingRect(QRect(0, 0, width, 10'000), Qt::TextWordWrap, text);
    const int gap = 10;
    const int height = iconSize + gap + titleBox.height() + (text.isEmpty() ? 0 : gap + textBox.height());
    // The block of symbol, title and text is measured as a whole first, so that it can be centred
    // and then painted downwards from y.
    int y = area.center().y() - height / 2;
    const QColor faint = Theme::secondaryText();
    const QPixmap icon = Icons::icon(QStringLiteral("exclamationmark.triangle.fill"), faint)
                             .pixmap(QSize(iconSize, iconSize), painter.device()->devicePixelRatioF());
    painter.drawPixmap(QRect(area.center().x() - iconSize / 2, y, iconSize, iconSize), icon);
    y += iconSize + gap;
    painter.save();
    painter.setFont(bold);
    painter.drawText(QRect(area.center().x() - width / 2, y, width, titleBox.height()),
        Qt::AlignHCenter | Qt::TextWordWrap, title);
    painter.restore();
    y += titleBox.height() + gap;
    if (!text.isEmpty()) {
        painter.save();
        painter.setPen(faint);
        painter.drawText(QRect(area.center().x() - width / 2, y, width, textBox.height()),
            Qt::AlignHCenter | Qt::TextWordWrap, text);
        painter.restore();
    }
}

// White words on a dark rounded ground, over the pages.
class Pill final : public QLabel {
public:
    explicit Pill(QWidget* parent)
        : QLabel(parent)
    {
        setAlignment(Qt::AlignCenter);
        setContentsMargins(12, 4, 12, 4);
        QPalette colours = palette();
        colours.setColor(QPalette::WindowText, Qt::white);
        setPalette(colours);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(20, 22, 48, 190));
        painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        // The label's own painting opens another painter on this widget, so this one has to end
        // first. The text then lands on top of the ground.
        painter.end();
        QLabel::paintEvent(event);
    }
};

} // namespace

// What the layout job hands back: page sizes in points, or the text to show when reading failed.
// Errors travel as text, so the job's result can be handled without a catch.
struct PDFKitView::Laid {
    QList<QSizeF> sizes;
    QString failure;
};

PDFKitView::PDFKitView(QWidget* parent)
    : QAbstractScrollArea(parent)
    , m_limits(forDrawing(ReaderLimits {}))
{
    setObjectName(QStringLiteral("pdfView"));
    setFrameShape(QFrame::NoFrame);
    // The pages lie on the ground of what holds the view.
    viewport()->setAutoFillBackground(false);
    showScrollBars(false);
    verticalScrollBar()->setSingleStep(40);
    horizontalScrollBar()->setSingleStep(40);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Dokument"));
    Accessibility::setRole(this, QAccessible::Document);
    // A pill at the foot of the view: the page or zoom just reached, which a
    // screen reader speaks as it shows.
    m_announcement = new Pill(this);
    m_announcement->setObjectName(QStringLiteral("pdfAnnouncement"));
    m_announcement->setAttribute(Qt::WA_TransparentForMouseEvents);
    Accessibility::setNotification(m_announcement);
    m_announcement->hide();
    m_announcementShown.setSingleShot(true);
    m_announcementShown.setInterval(kAnnouncementTime);
    connect(&m_announcementShown, &QTimer::timeout, m_announcement, &QWidget::hide);
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleTime);
    // Once the size has come to rest, pages whose picture has the wrong width count as wanted
    // again and are drawn sharp.
    connect(&m_settle, &QTimer::timeout, this, [this] {
        m_settling = false;
        drawWanted();
    });
}

PDFKitView::PDFKitView(const QByteArray& data, const ReaderLimits& limits, QWidget* parent)
    : PDFKitView(parent)
{
    setLimits(limits);
    setData(data);
}

PDFKitView::~PDFKitView()
{
    // A page still being drawn is of no use now: its reader is ended.
    m_cancel.cancel();
}

// Takes effect when setData() builds a reader from m_limits.
void PDFKitView::setLimits(const ReaderLimits& limits)
{
    m_limits = forDrawing(limits);
}

void PDFKitView::setData(const QByteArray& data)
{
    // The same bytes again keep pages, zoom and scroll position. While the status is still empty
    // even equal bytes go on, so that empty data ends in the failed state instead of showing
    // nothing.
    if (m_status != Status::empty && data == m_data)
        return;
    m_cancel.cancel();
    // Running jobs hold the budget just cancelled; the jobs of the new document need a fresh one.
    m_cancel = ReadingBudget();
    // Results of the old document still arrive, but with the old number, and are dropped without
    // touching m_drawing. That is why the count can go straight back to zero.
    ++m_generation;
    m_drawing = 0;
    m_pages.clear();
    m_currentPage = -1;
    m_zoom = 1;
    // A copy of its own, shared only with the reader below: the document's
    // bytes are wiped once both let go of them, and the caller's stay.
    m_data = QByteArray(data.constData(), data.size());
    // m_data has let go of the old bytes by now. A job still running holds the old reader through
    // its own pointer, so the reader is deleted when the last holder is done.
    m_reader.reset();
    if (data.isEmpty()) {
        setStatus(Status::failed, unreadable());
        relayout();
        return;
    }
    m_reader = std::shared_ptr<Reader::Pages>(new Reader::Pages(m_data, m_limits),
        [held = m_data](Reader::Pages* pages) mutable {
            // The reader was built on these bytes, so it goes before they are wiped.
            delete pages;
            // A closed document, or one behind the lock, leaves no trace.
            secureWipe(held);
        });
    setStatus(Status::loading);
    relayout();
    // The job captures the reader and the budget but not the view, so it can outlive the view.
    QFuture<Laid> laying = QtConcurrent::run(drawingThreads(), [reader = m_reader, cancel = m_cancel] {
        Laid laid;
        try {
            laid.sizes = reader->layout(cancel);
        } catch (const TypedError& error) {
            laid.failure = error.message();
        } catch (const std::exception&) {
            laid.failure = unreadable();
        }
        return laid;
    });
    continueLater(std::move(laying), this,
        [this, generation = m_generation](const Laid& laid) { laidOut(generation, laid); });
}

// Takes over the page sizes. A document without pages counts as failed, with the general text
// since there is no message of its own.
void PDFKitView::laidOut(quint64 generation, const Laid& laid)
{
    if (generation != m_generation)
        return;
    if (!laid.failure.isEmpty() || laid.sizes.isEmpty()) {
        setStatus(Status::failed, laid.failure.isEmpty() ? unreadable() : laid.failure);
        return;
    }
    m_pages.reserve(laid.sizes.size());
    m_widest = 0;
    for (const QSizeF& points : laid.sizes) {
        m_pages.append(Page {points});
        // A page of unknown size counts with the A4 width here, just as shownSize() lays it out.
        m_widest = std::max(m_widest, points.isEmpty() ? kUnknownPage.width() : points.width());
    }
    // The bars come before the layout: the vertical one takes width from the viewport, and scale()
    // fits the pages to what is left.
    showScrollBars(true);
    relayout();
    setAccessibleDescription(Formatters::counted(m_pages.size(), QStringLiteral("Seite"), QStringLiteral("Seiten")));
    // The first page needs no word: the document is read with its count.
    m_currentPage = currentPage();
    // drawWanted() returns at once in any other status, so this has to come first. Scroll bar
    // moves made by the layout above were ignored for the same reason.
    setStatus(Status::shown);
    drawWanted();
}

void PDFKitView::setStatus(Status status, const QString& failure)
{
    m_status = status;
    m_failure = failure;
    // While loading, the failure text is empty and clears the old description. For shown pages
    // laidOut() has already set the page count as description, which must stay.
    if (status != Status::shown) {
        showScrollBars(false);
        setAccessibleDescription(failure);
    }
    viewport()->update();
    Q_EMIT statusChanged();
}

void PDFKitView::showScrollBars(bool shown)
{
    // The vertical one is always there with pages, so that fitting them to
    // the width never makes it come and go.
    setVerticalScrollBarPolicy(shown ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(shown ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

// An index out of range counts as failed. A page whose picture was dropped is pending again, since
// it can be drawn anew.
PDFKitView::PageState PDFKitView::pageState(qsizetype index) const
{
    if (index < 0 || index >= m_pages.size())
        return PageState::failed;
    const Page& page = m_pages.at(index);
    if (page.failed)
        return PageState::failed;
    return page.image.isNull() ? PageState::pending : PageState::drawn;
}

QImage PDFKitView::pageImage(qsizetype index) const
{
    return index >= 0 && index < m_pages.size() ? m_pages.at(index).image : QImage();
}

// The page's place in viewport coordinates, so it moves with the scroll bars; empty for an index
// that has not been laid out.
QRect PDFKitView::pageRect(qsizetype index) const
{
    if (index < 0 || index >= m_tops.size())
        return {};
    const QSizeF size = shownSize(index);
    const int width = whole(size.width());
    // Pages are centred in the wider of content and viewport. With a content width of 1000, a
    // narrower viewport, a page 976 wide and a scroll value of 50, x is 12 - 50 = -38.
    const int room = std::max(m_contentWidth, viewport()->width());
    const int x = (room - width) / 2 - horizontalScrollBar()->value();
    return QRect(x, m_tops.at(index) - verticalScrollBar()->value(), width, whole(size.height()));
}

qsizetype PDFKitView::currentPage() const
{
    // The tops lag behind the pages until relayout() has run; no page can be told until then.
    if (m_pages.isEmpty() || m_tops.size() != m_pages.size())
        return -1;
    const QScrollBar* bar = verticalScrollBar();
    if (bar->value() <= bar->minimum())
        return 0;
    // At the very end the last page counts, even when it is so short that the middle of the view
    // lies on an earlier one. If everything fits, the test above has already chosen the first.
    if (bar->value() >= bar->maximum())
        return m_pages.size() - 1;
    const int middle = bar->value() + viewport()->height() / 2;
    // Finds the first page that starts below the middle; the one before it is current. With tops
    // at 12, 824 and 1636 and a middle of 900 that is index 2, so the result is 1.
    const auto after = std::upper_bound(m_tops.cbegin(), m_tops.cend(), middle);
    return std::max<qsizetype>(0, (after - m_tops.cbegin()) - 1);
}

QString PDFKitView::announcement() const
{
    return m_announcement->text();
}

void PDFKitView::announce(const QString& text)
{
    m_announcement->setText(text);
    m_announcement->setAccessibleName(text);
    // The new text sets the width that the centring below relies on.
    m_announcement->adjustSize();
    const QRect room = viewport()->geometry();
    m_announcement->move(room.center().x() - m_announcement->width() / 2,
        room.bottom() - m_announcement->height() - 12);
    m_announcement->raise();
    if (m_announcement->isVisible())
        Accessibility::announce(m_announcement);
    else
        m_announcement->show();
    // Starting a running timer begins its time again, so quick messages keep the pill up until the
    // last has had its full time.
    m_announcementShown.start();
}

// Announces the page in the middle when it differs from the one last noted. Called after scroll
// bar moves, it stays silent while the view moves within a page.
void PDFKitView::followCurrentPage()
{
    if (m_status != Status::shown)
        return;
    const qsizetype page = currentPage();
    if (page == m_currentPage || page < 0)
        return;
    m_currentPage = page;
    announce(QStringLiteral("Seite %1 von %2").arg(page + 1).arg(m_pages.size()));
}

void PDFKitView::zoomBy(double zoom)
{
    setZoom(zoom);
    // Announced after setZoom(), so the zoom replaces a page number its layout may have put in the
    // pill. It uses the clamped m_zoom, so at a limit the pill shows that limit.
    announce(QStringLiteral("Zoom %1 %").arg(std::lround(m_zoom * 100)));
}

void PDFKitView::setZoom(double zoom)
{
    zoom = std::clamp(zoom, minZoom, maxZoom);
    if (zoom == m_zoom)
        return;
    m_zoom = zoom;
    // Settling before the new layout moves the scroll bars, whose moves draw.
    m_settling = true;
    m_settle.start();
    relayout();
    viewport()->update();
    // While settling, this fetches only pages without a picture; the others are shown scaled until
    // the timer ends.
    drawWanted();
    dropFarPages();
}

// Pixels per point. At zoom 1 the widest page fills the viewport between the margins: a viewport
// of 619 and a widest page of 595 give (619 - 24) / 595 = 1. Without pages it is 1, which avoids
// dividing by zero.
double PDFKitView::scale() const
{
    const double room = std::max(1, viewport()->width() - 2 * kMargin);
    return m_widest > 0 ? room / m_widest * m_zoom : 1;
}

QSizeF PDFKitView::shownSize(qsizetype index) const
{
    const QSizeF points = m_pages.at(index).points.isEmpty() ? kUnknownPage : m_pages.at(index).points;
    const double scale = this->scale();
    // The height is capped but the width is not, so a page beyond the cap is shown squeezed
    // instead of narrower.
    return QSizeF(std::max(1.0, points.width() * scale), std::clamp(points.height() * scale, 1.0, kMaxPageHeight));
}

void PDFKitView::relayout()
{
    // What is at the middle of the view stays there.
    QScrollBar* vertical = verticalScrollBar();
    QScrollBar* horizontal = horizontalScrollBar();
    // Taken as shares of the old content before anything changes, since setting the ranges below
    // can already move the values. A middle at 1000 of 2000 is 0.5; if the content grows to 4000
    // and the view is 600 high, the new value is 2000 - 300 = 1700.
    const double down = m_contentHeight > 0 ? (vertical->value() + viewport()->height() / 2.0) / m_contentHeight : 0;
    const double across = m_contentWidth > 0 ? (horizontal->value() + viewport()->width() / 2.0) / m_contentWidth : 0;
    m_tops.resize(m_pages.size());
    double y = kMargin;
    double widest = 0;
    for (qsizetype index = 0; index < m_pages.size(); ++index) {
        m_tops[index] = int(y);
        const QSizeF size = shownSize(index);
        y += whole(size.height()) + kSpacing;
        widest = std::max(widest, double(whole(size.width())));
    }
    // The gap after the last page is swapped for the bottom margin. Two pages 800 high start at 12
    // and 824, y ends at 1636, and the height is 1636 - 12 + 12 = 1636.
    m_contentHeight = m_pages.isEmpty() ? 0 : int(y) - kSpacing + kMargin;
    m_contentWidth = m_pages.isEmpty() ? 0 : int(widest) + 2 * kMargin;
    // Changing range or value can call scrollContentsBy(), which reads the tops and content size,
    // so those have to be complete by now.
    vertical->setRange(0, std::max(0, m_contentHeight - viewport()->height()));
    vertical->setPageStep(viewport()->height());
    horizontal->setRange(0, std::max(0, m_contentWidth - viewport()->width()));
    horizontal->setPageStep(viewport()->width());
    vertical->setValue(int(std::lround(down * m_contentHeight - viewport()->height() / 2.0)));
    horizontal->setValue(int(std::lround(across * m_contentWidth - viewport()->width() / 2.0)));
}

// First and last index, both included, of the pages that touch the view widened by `above` and
// `below`. When none does, the last is smaller than the first and the callers' loops do not run;
// without pages it is 0 and -1.
std::pair<qsizetype, qsizetype> PDFKitView::pagesAround(int above, int below) const
{
    const int top = verticalScrollBar()->value() - above;
    const int bottom = verticalScrollBar()->value() + viewport()->height() + below;
    // The first page that ends below the top, the last that starts above the bottom.
    const auto first = std::upper_bound(m_tops.cbegin(), m_tops.cend(), top);
    qsizetype from = std::max<qsizetype>(0, (first - m_tops.cbegin()) - 1);
    // The search gives the page that starts at or above the top, but it may already have ended
    // there. With pages 800 high at 12 and 824 and a top of 815, page 0 ends at 812 and is
    // skipped.
    while (from < m_tops.size() && m_tops.at(from) + shownSize(from).height() < top)
        ++from;
    const auto last = std::upper_bound(m_tops.cbegin(), m_tops.cend(), bottom);
    return {from, (last - m_tops.cbegin()) - 1};
}

// The picture width in device pixels at which the page would look sharp now. drawWanted() compares
// it with drawnWidth to tell whether a picture is out of date.
int PDFKitView::wantedWidth(qsizetype index) const
{
    const Page& page = m_pages.at(index);
    const QSizeF points = page.points.isEmpty() ? kUnknownPage : page.points;
    const double ratio = devicePixelRatioF();
    double width = std::round(shownSize(index).width() * ratio);
    const double height = width * points.height() / points.width();
    if (width * height > kMaxPagePixels)
        width = std::floor(std::sqrt(kMaxPagePixels * points.width() / points.height()));
    return int(std::clamp(width, 1.0, double(1 << 20)));
}

// Keeps no queue: each call chooses anew from the present scroll position, so pages scrolled past
// are not drawn first. It is cheap to call again, as pages in work, failed or up to date are
// skipped.
void PDFKitView::drawWanted()
{
    if (m_status != Status::shown || !m_reader)
        return;
    const int height = viewport()->height();
    // The pages in view first, then a view's height on either side.
    for (const auto& [first, last] : {pagesAround(0, 0), pagesAround(height, height)}) {
        for (qsizetype index = first; index <= last; ++index) {
            // The rest is not lost: drawn() calls this method again when a job ends.
            if (m_drawing >= kDrawAtOnce)
                return;
            Page& page = m_pages[index];
            if (page.failed || page.drawing)
                continue;
            const int width = wantedWidth(index);
            // During zooming or resizing an old picture will do. Afterwards a changed width is
            // reason enough to draw again, and the old picture stays up meanwhile.
            if (!page.image.isNull() && (m_settling || page.drawnWidth == width))
                continue;
            page.drawing = true;
            ++m_drawing;
            // Never inside this loop: drawn() schedules again and changes m_pages.
            QFuture<QImage> drawing = QtConcurrent::run(drawingThreads(),
                [reader = m_reader, cancel = m_cancel, index, width] { return reader->page(int(index), width, cancel); });
            // The width travels along, since the page may be wanted at another one by the time the
            // picture arrives.
            continueLater(std::move(drawing), this, [this, generation = m_generation, index, width](const QImage& image) {
                drawn(generation, index, width, image);
            });
        }
    }
}

void PDFKitView::drawn(quint64 generation, qsizetype index, int width, const QImage& image)
{
    // A result of an earlier document must not lower the count, which setData() has already reset.
    if (generation != m_generation || index >= m_pages.size())
        return;
    --m_drawing;
    Page& page = m_pages[index];
    page.drawing = false;
    // A page that did not draw once would only hold the view up again.
    page.failed = image.isNull();
    page.image = image;
    // The width asked for is noted, not that of the picture. Should the two differ, comparing the
    // picture's own width would have the page drawn over and over.
    page.drawnWidth = image.isNull() ? 0 : width;
    viewport()->update(pageRect(index));
    if (page.failed) {
        const auto [first, last] = pagesAround(0, 0);
        // A page drawn ahead of the view fails silently; paintPage() shows the notice in its place
        // once it scrolls in.
        if (index >= first && index <= last)
            announce(QStringLiteral("Seite %1 lässt sich nicht anzeigen.").arg(index + 1));
    }
    Q_EMIT pageChanged(index);
    // Dropping comes first, so a page that was scrolled far away while being drawn does not keep
    // its picture.
    dropFarPages();
    drawWanted();
}

void PDFKitView::dropFarPages()
{
    // Only the pages near the view stay drawn: a long document holds about
    // as much as a short one.
    const int height = viewport()->height();
    // Two view heights are kept, while drawWanted() reaches just one. The wider range keeps a
    // picture from being dropped right after it was drawn and then requested again.
    const auto [first, last] = pagesAround(2 * height, 2 * height);
    for (qsizetype index = 0; index < m_pages.size(); ++index) {
        if ((index < first || index > last) && !m_pages.at(index).image.isNull()) {
            m_pages[index].image = QImage();
            m_pages[index].drawnWidth = 0;
        }
    }
}

void PDFKitView::paintEvent(QPaintEvent* event)
{
    QPainter painter(viewport());
    if (m_status == Status::failed)
        paintFailure(painter);
    if (m_status == Status::shown) {
        const auto [first, last] = pagesAround(0, 0);
        for (qsizetype index = first; index <= last; ++index) {
            const QRect rect = pageRect(index);
            // The soft edge painted by paintPage() lies outside the page's rectangle, so the test
            // is widened to repaint it too.
            if (rect.adjusted(-2, -2, 2, 3).intersects(event->rect()))
                paintPage(painter, index, rect);
        }
    }
    if (hasFocus() && m_keyboardFocus) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::violet(), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(viewport()->rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
}

void PDFKitView::paintPage(QPainter& painter, qsizetype index, const QRect& rect) const
{
    // Paper with a soft edge below it, as the page lies on the ground.
    painter.fillRect(rect.adjusted(-1, -1, 1, 1), QColor(0, 0, 0, 28));
    painter.fillRect(rect.adjusted(0, 1, 0, 2), QColor(0, 0, 0, 36));
    painter.fillRect(rect, Qt::white);
    const Page& page = m_pages.at(index);
    if (!page.image.isNull()) {
        painter.save();
        // Smoothing is used only when the picture has to be scaled; at matching width it would
        // merely cost sharpness.
        painter.setRenderHint(QPainter::SmoothPixmapTransform, page.image.width() != qRound(rect.width() * devicePixelRatioF()));
        painter.drawImage(rect, page.image);
        painter.restore();
    } else if (page.failed) {
        painter.save();
        painter.setPen(Theme::secondaryText());
        // Centred in the visible part, so the notice can be seen on a page taller than the view.
        paintNotice(painter, rect.intersected(viewport()->rect()), 28,
            QStringLiteral("Diese Seite lässt sich nicht anzeigen."), {});
        painter.restore();
    } else {
        // Drawn in a moment: said near the page's top, where the eye is.
        painter.save();
        painter.setPen(Theme::secondaryText());
        const QRect visible = rect.intersected(viewport()->rect());
        painter.drawText(visible.adjusted(12, 24, -12, -12), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
            QStringLiteral("Seite %1 wird geladen …").arg(index + 1));
        painter.restore();
    }
}

void PDFKitView::paintFailure(QPainter& painter) const
{
    painter.setPen(palette().color(QPalette::WindowText));
    paintNotice(painter, viewport()->rect(), 44, QStringLiteral("Die Datei lässt sich nicht anzeigen."), m_failure);
}

void PDFKitView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // As in setZoom(), settling begins before the layout, whose scroll bar moves call
    // drawWanted(). The layout is needed because scale() follows the viewport's width.
    m_settling = true;
    m_settle.start();
    relayout();
    drawWanted();
    dropFarPages();
}

void PDFKitView::scrollContentsBy(int, int)
{
    // The pages are painted from the scroll bars' values, so the whole viewport is painted again
    // instead of being shifted.
    viewport()->update();
    drawWanted();
    dropFarPages();
    followCurrentPage();
}

void PDFKitView::wheelEvent(QWheelEvent* event)
{
    if (event->modifiers() & Qt::ControlModifier) {
        const int delta = event->angleDelta().y();
        // One step for each event, however large its delta. Two steps up from 1 give 1.5625,
        // announced as 156 %. A purely sideways turn has a delta of 0: it zooms nothing but is
        // still accepted.
        if (delta != 0)
            zoomBy(delta > 0 ? m_zoom * kZoomStep : m_zoom / kZoomStep);
        event->accept();
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

void PDFKitView::keyPressEvent(QKeyEvent* event)
{
    if (event->modifiers() & Qt::ControlModifier) {
        switch (event->key()) {
        case Qt::Key_Plus:
        // On many keyboards plus is the shifted equals key, so Ctrl with that key zooms in without
        // Shift as well.
        case Qt::Key_Equal:
            zoomBy(m_zoom * kZoomStep);
            return;
        case Qt::Key_Minus:
            zoomBy(m_zoom / kZoomStep);
            return;
        case Qt::Key_0:
            zoomBy(1);
            return;
        default:
            break;
        }
    }
    // Space pages as in a browser; with Ctrl or Alt it is someone else's.
    if (event->key() == Qt::Key_Space && !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier))) {
        verticalScrollBar()->triggerAction(event->modifiers() & Qt::ShiftModifier ? QAbstractSlider::SliderPageStepSub
                                                                                   : QAbstractSlider::SliderPageStepAdd);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Home:
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
        return;
    case Qt::Key_End:
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
        return;
    default:
        QAbstractScrollArea::keyPressEvent(event);
    }
}

void PDFKitView::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    // Decides whether paintEvent() draws the focus ring: a click into the pages brings none, the
    // Tab key does.
    m_keyboardFocus = event->reason() != Qt::MouseFocusReason;
    viewport()->update();
}

void PDFKitView::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    // Paints the ring away; m_keyboardFocus may stay set, since paintEvent() also asks for
    // hasFocus().
    viewport()->update();
}

} // namespace kestrovalen
