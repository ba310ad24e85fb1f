/*
 * Draws the building blocks of the scan sheet: page thumbnails, the placeholder of a page still
 * being read, a row per document of a batch, the rows of the scanner choice and the grid that
 * flows the cells. The widgets hold no scan state of their own. They are built from a page, a
 * device or a list of pages, and report what the user does through callbacks or the button
 * signals. Thumbnails pass through one cache shared by all widgets and keyed by the page's id, so
 * drawing again seldom decodes again. Sizes follow from the width: a cell answers heightForWidth,
 * and the matching resize or paint code has to divide the height the same way.
 */
#include "app/scan/ScanSheetParts.h"

#include "app/look/Accessibility.h"
#include "app/look/Icons.h"
#include "app/look/KindChip.h"
#include "app/look/Theme.h"
#include "app/model/Formatters.h"
#include "kit/extraction/BatchSplitter.h"
#include "kit/extraction/Period.h"
#include "kit/extraction/ScanProcessor.h"
#include "kit/model/Classifier.h"

#include <QBuffer>
#include <QCache>
#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QKeyEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace kestrovalen {

namespace {

// Works on the point size, so the base font must be sized in points: Qt reports -1 for a font set
// in pixels. A base of 10 points with factor 0.85 gives 8.5.
QFont scaled(const QFont& base, qreal factor, QFont::Weight weight = QFont::Normal)
{
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

// A faint wash over the panel: white on a dark window, ink on a light one,
// so the same share of opacity reads the same in both.
QColor faint(double alpha)
{
    // The dark window takes the share as it is. The light one takes half as much again, so 0.04
    // becomes 0.06, capped at 1 because a colour's alpha may not go beyond it.
    if (Theme::isDark())
        return QColor::fromRgbF(1, 1, 1, float(alpha));
    return QColor::fromRgbF(0.08f, 0.09f, 0.19f, float(std::min(1.0, alpha * 1.5)));
}

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

// The font and the palette are set on the label itself, so it keeps them whatever its parent uses.
// Plain text keeps Qt from reading markup into a string that contains angle brackets.
QLabel* secondaryLabel(const QString& text, const QFont& font, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::secondaryText());
    label->setPalette(palette);
    return label;
}

// A spinner of the platform's kind: an indeterminate bar kept small.
QWidget* spinner(QWidget* parent)
{
    auto* bar = new QProgressBar(parent);
    // A range from 0 to 0 is what makes a QProgressBar show a busy animation instead of a share
    // done.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(28, 6);
    return bar;
}

} // namespace

QString ScanSheetText::skipped(qint64 count)
{
    return Formatters::counted(count, QStringLiteral("leere Seite"), QStringLiteral("leere Seiten")) + QStringLiteral(" übersprungen");
}

QString ScanSheetText::processing(qint64 count)
{
    if (count == 1)
        return QStringLiteral("Eine Seite wird gelesen …");
    return QString::number(count) + QStringLiteral(" Seiten werden gelesen …");
}

// A missing name and an empty one are treated alike, so the result is never empty and a row always
// has something to show.
QString ScanSheetText::deviceName(const ScannerDevice& device)
{
    const std::optional<QString> name = device.displayName();
    return name && !name->isEmpty() ? *name : QStringLiteral("Scanner");
}

QString ScannerLabel::text() const
{
    return detail.isEmpty() ? name : name + QStringLiteral(" (") + detail + QLatin1Char(')');
}

// Gives one label per device, in the order of the list, so index i fits both. The pointers must
// not be null. A detail is added only where a name occurs more than once: two devices called
// "Büro", one on USB with the system name "Scan-2", give "Büro (USB · Scan-2)" for that one, while
// a name that stands alone stays bare.
QList<ScannerLabel> ScannerLabel::of(const QList<const ScannerDevice*>& devices)
{
    // All names are gathered first, since whether a name is a duplicate is known only once the
    // whole list has been seen.
    QStringList names;
    for (const ScannerDevice* device : devices)
        names << ScanSheetText::deviceName(*device);
    QList<ScannerLabel> labels;
    for (qsizetype i = 0; i < devices.size(); ++i) {
        QStringList marks;
        if (names.count(names[i]) > 1) {
            // An unknown transport adds no mark. If the system name is missing too, or equals the
            // shown name, the detail stays empty and the label is the name alone.
            if (const std::optional<ScannerDevice::Transport> transport = devices[i]->transportType())
                marks << (*transport == ScannerDevice::Transport::usb ? QStringLiteral("USB") : QStringLiteral("Netzwerk"));
            if (const std::optional<QString> system = devices[i]->name(); system && !system->isEmpty() && *system != names[i])
                marks << *system;
        }
        labels << ScannerLabel {names[i], marks.join(QStringLiteral(" · "))};
    }
    return labels;
}

// Returns the decoded thumbnail, or nothing if the data is not a JPEG within the bounds. Only
// successes are cached, so a page that fails is tried again at each call. The id alone is the key:
// a page whose thumbnail changed under the same id would still show the old picture.
std::optional<QImage> ThumbStore::image(const ScanPage& page)
{
    // Cost in KiB; a 520-pixel thumbnail is about 0.7 MiB decoded.
    static QCache<QUuid, QImage> cache(512 * 1024);
    // The cache owns the object and may drop it at a later insert, so the caller gets a copy.
    // QImage shares its pixels, which makes that copy cheap.
    if (const QImage* hit = cache.object(page.id))
        return *hit;
    // The reader made it a JPEG of known bounds: read as nothing else, and
    // no larger than it can be.
    QBuffer buffer;
    buffer.setData(page.thumbnail);
    QImageReader reader(&buffer, "jpeg");
    reader.setDecideFormatFromContent(false);
    // The size comes from the header, before any pixels are decoded, so an oversized picture is
    // turned away without the memory for it being taken.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > ScanProcessor::thumbnailMaxPixel
        || size.height() > ScanProcessor::thumbnailMaxPixel)
        return std::nullopt;
    const QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    // The cost is at least 1, since a picture under 1 KiB would otherwise count as nothing and
    // never press on the limit. QCache deletes an object at once if it costs more than the whole
    // cache, hence the return of the local image below rather than the inserted one.
    cache.insert(page.id, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes() / 1024));
    return image;
}

ThumbImage::ThumbImage(ScanPage page, QWidget* parent)
    : QWidget(parent)
    , m_page(std::move(page))
{
    setObjectName(QStringLiteral("thumbImage"));
    Accessibility::setRole(this, QAccessible::Graphic);
    setAccessibleName(QStringLiteral("Seite"));
    // The height follows the width; a layout asks heightForWidth only if the size policy says so.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Asks the store just as painting does, so the answer matches what is drawn. It decodes the
// thumbnail if the cache does not hold it.
bool ThumbImage::showsPlaceholder() const
{
    return !ThumbStore::image(m_page).has_value();
}

void ThumbImage::setOpacity(double opacity)
{
    m_opacity = opacity;
    update();
}

// The aspect is width divided by height, so dividing by it gives the height of a page that fills
// the width.
int ThumbImage::heightForWidth(int width) const
{
    return int(std::lround(width / aspect));
}

// The picture keeps its own proportions and is centred in the widget: one of 100 by 200 in a
// widget of 120 by 170 is drawn 85 by 170, starting at x 17.5. Without a picture the default
// aspect gives the shape of the faint placeholder.
void ThumbImage::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter.setOpacity(m_opacity);
    const std::optional<QImage> image = ThumbStore::image(m_page);
    const QSizeF shape = image ? QSizeF(image->size()) : QSizeF(aspect, 1.0);
    QSizeF fitted = shape.scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF box(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    const QPainterPath clip = Theme::continuousRoundedRect(box, 6);
    if (!image) {
        painter.fillPath(clip, faint(0.05));
        return;
    }
    painter.setClipPath(clip);
    painter.drawImage(box, *image);
    // The clip belongs to the picture alone; the focus ring is drawn after it, unclipped.
    painter.setClipping(false);
    // The page's thumbnail shows the keyboard focus of the page.
    if (parentWidget() && parentWidget()->hasFocus())
        Theme::paintFocusRing(&painter, Theme::continuousRoundedRect(box.adjusted(1, 1, -1, -1), 6));
}

// The remove button is a child of the image, so it lies over the picture and its position is
// counted from the image's corner. The callback runs on each removal, by pointer or key, and must
// not be empty.
PageThumb::PageThumb(const ScanPage& page, const QString& label, std::function<void()> onDelete, QWidget* parent)
    : QWidget(parent)
    , m_page(page)
    , m_image(new ThumbImage(page, this))
    , m_label(secondaryLabel(label, scaled(font(), 0.85), this))
    , m_remove(new QToolButton(m_image))
{
    setObjectName(QStringLiteral("pageThumb"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    m_label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    auto* shadow = new QGraphicsDropShadowEffect(m_image);
    shadow->setColor(QColor::fromRgbF(0, 0, 0, 0.3f));
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 3);
    m_image->setGraphicsEffect(shadow);

    m_remove->setObjectName(QStringLiteral("removePageButton"));
    m_remove->setAutoRaise(true);
    m_remove->setIcon(Icons::icon(QStringLiteral("xmark.circle.fill"), Theme::secondaryText()));
    m_remove->setIconSize(QSize(22, 22));
    m_remove->setToolTip(QStringLiteral("Seite entfernen"));
    m_remove->setAccessibleName(QStringLiteral("Seite entfernen"));
    m_remove->setCursor(Qt::PointingHandCursor);
    // Hidden explicitly, so that showing the thumb does not show the button with it; from here on
    // showRemoveButton alone decides.
    m_remove->hide();
    // The button's loss of focus is not reported to the thumb's own focus handlers, so the thumb
    // listens in on its events.
    m_remove->installEventFilter(this);
    connect(m_remove, &QToolButton::clicked, this, [onDelete = std::move(onDelete)] { onDelete(); });

    // By keys: Tab reaches the page, which then shows its remove button as
    // the pointer does; Delete removes it at once.
    setFocusPolicy(Qt::TabFocus);
    Accessibility::setRole(this, QAccessible::Graphic);
    setAccessibleName(label);
    m_image->setAccessibleName(label);
}

// Brings the button in line with the three reasons to show it: the pointer is over the thumb, the
// thumb has the focus, or the button has it. The last keeps it in place when Tab moves from the
// page to its button. Call this after any of the three changes.
void PageThumb::showRemoveButton()
{
    const bool shown = m_hovering || hasFocus() || m_remove->hasFocus();
    if (shown == m_remove->isVisible())
        return;
    m_remove->setVisible(shown);
    if (shown)
        m_remove->raise();
}

void PageThumb::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    showRemoveButton();
    // The image draws the focus ring on behalf of this widget, so it has to be repainted whenever
    // the focus comes or goes.
    m_image->update();
}

void PageThumb::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    showRemoveButton();
    m_image->update();
}

void PageThumb::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        // Goes through the button, so keys and pointer share one path to the callback. The handler
        // returns at once and touches nothing of the thumb after the removal.
        m_remove->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool PageThumb::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_remove && event->type() == QEvent::FocusOut)
        showRemoveButton();
    // The event is only observed, not swallowed: the button still has to handle its own loss of
    // focus.
    return QWidget::eventFilter(watched, event);
}

QSize PageThumb::sizeHint() const
{
    return QSize(160, heightForWidth(160));
}

QString PageThumb::label() const
{
    return m_label->text();
}

// Image, a gap of 6 and the caption, the same split that resizeEvent undoes. Change the gap in
// both places.
int PageThumb::heightForWidth(int width) const
{
    return m_image->heightForWidth(width) + 6 + m_label->sizeHint().height();
}

void PageThumb::enterEvent(QEnterEvent*)
{
    m_hovering = true;
    showRemoveButton();
}

void PageThumb::leaveEvent(QEvent*)
{
    m_hovering = false;
    showRemoveButton();
}

// Placed by hand: the image takes what the caption leaves, so a cell of any
// width shows the page as large as it fits.
void PageThumb::resizeEvent(QResizeEvent*)
{
    // With a height of 190 and a caption of 14 the image gets 170. In a cell too low for the
    // caption and the gap, the image height stops at 0 instead of turning negative.
    const int labelHeight = m_label->sizeHint().height();
    m_image->setGeometry(0, 0, width(), std::max(0, height() - labelHeight - 6));
    m_label->setGeometry(0, height() - labelHeight, width(), labelHeight);
    // Has to follow the image's new geometry, since the button is placed by the image's width.
    placeRemoveButton();
}

void PageThumb::placeRemoveButton()
{
    const QSize hint = m_remove->sizeHint();
    // The top right corner, 6 in from both edges: a button 28 wide on an image of 120 starts at x
    // 86.
    m_remove->setGeometry(m_image->width() - hint.width() - 6, 6, hint.width(), hint.height());
}

ProcessingThumb::ProcessingThumb(QWidget* parent)
    : QWidget(parent)
    , m_spinner(spinner(this))
    , m_label(secondaryLabel(QStringLiteral("Wird gelesen"), scaled(font(), 0.78), this))
{
    setObjectName(QStringLiteral("processingThumb"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QSize ProcessingThumb::sizeHint() const
{
    return QSize(160, heightForWidth(160));
}

void ProcessingThumb::resizeEvent(QResizeEvent*)
{
    const QSize spin = m_spinner->size();
    const QSize label = m_label->sizeHint();
    // Centres spinner, gap and caption as one block. At a height of 160, with a spinner of 6 and a
    // caption of 14, the block starts at 67 and the caption at 79.
    const int top = (height() - spin.height() - 6 - label.height()) / 2;
    m_spinner->move((width() - spin.width()) / 2, top);
    m_label->setGeometry((width() - label.width()) / 2, top + spin.height() + 6, label.width(), label.height());
}

// Uses the aspect of a page but adds no caption height, because the caption here lies inside the
// page shape.
int ProcessingThumb::heightForWidth(int width) const
{
    return int(std::lround(width / ThumbImage::aspect));
}

void ProcessingThumb::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QSizeF fitted = QSizeF(ThumbImage::aspect, 1.0).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF box(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter.fillPath(Theme::continuousRoundedRect(box, 8), faint(0.04));
}

// Builds the whole row once from the given pages; nothing in it is updated later. The index counts
// from 0 and is shown from 1. The merge callback is used only if canMerge is set, while split and
// remove receive the page concerned.
BatchDocumentRow::BatchDocumentRow(qint64 index, const QList<ScanPage>& pages, bool canMerge,
                                   std::function<void()> merge, std::function<void(const ScanPage&)> split,
                                   std::function<void(const ScanPage&)> remove, QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("batchRow"));
    // Recomputed with every drawing of the list, never cached: the user's
    // splits change which lines a document has.
    const QList<TextLine> lines = BatchSplitter::lines(pages);
    // The kind is judged from the text of all the document's pages together, and colours both the
    // number and the frame. The date is optional, and its label is left out when none is found.
    m_kind = Classifier::kind(joinedText(lines));
    m_date = Period::find(lines);
    const QColor kindColor = Theme::color(m_kind);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* number = new QLabel(QString::number(index + 1), this);
    number->setObjectName(QStringLiteral("documentNumber"));
    number->setAccessibleName(QStringLiteral("Dokument %1").arg(index + 1));
    number->setAlignment(Qt::AlignCenter);
    number->setFixedSize(22, 22);
    number->setFont(scaled(font(), 0.85, QFont::Bold));
    // A radius of half the fixed 22 pixels makes the label a circle; an alpha of 64 out of 255 is
    // about a quarter.
    number->setStyleSheet(QStringLiteral("background: rgba(%1, %2, %3, 64); border-radius: 11px;")
                              .arg(kindColor.red())
                              .arg(kindColor.green())
                              .arg(kindColor.blue()));
    header->addWidget(number);

    auto* chip = new KindChip(m_kind, this);
    chip->setObjectName(QStringLiteral("kindChip"));
    header->addWidget(chip);

    if (m_date) {
        auto* date = new QLabel(dateText(m_kind, *m_date), this);
        date->setObjectName(QStringLiteral("documentDate"));
        date->setTextFormat(Qt::PlainText);
        date->setFont(scaled(font(), 0.95));
        header->addWidget(date);
    }
    auto* count = secondaryLabel(Formatters::counted(pages.size(), QStringLiteral("Seite"), QStringLiteral("Seiten")),
                                 scaled(font(), 0.95), this);
    count->setObjectName(QStringLiteral("pageCount"));
    header->addWidget(count);
    header->addStretch();
    if (canMerge) {
        auto* button = new QPushButton(Icons::icon(QStringLiteral("arrow.up.and.line.horizontal.and.arrow.down")),
                                       QStringLiteral("Mit vorherigem verbinden"), this);
        button->setObjectName(QStringLiteral("mergeButton"));
        button->setFlat(true);
        // Push buttons in a dialog are auto-default, so Enter could otherwise trigger a merge.
        button->setAutoDefault(false);
        button->setToolTip(QStringLiteral("Diese Seiten gehören zum Dokument darüber"));
        connect(button, &QPushButton::clicked, this, [merge = std::move(merge)] { merge(); });
        header->addWidget(button);
    }
    column->addLayout(header);

    // Has no parent yet; the scroll area takes ownership when it is given the strip below.
    auto* strip = new QWidget;
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(6);
    // Each page has its own handler, so they share one copy of the callback through a pointer. The
    // page itself is captured by value, as the list it comes from need not live as long as the
    // row.
    const auto sharedSplit = std::make_shared<std::function<void(const ScanPage&)>>(std::move(split));
    const auto sharedRemove = std::make_shared<std::function<void(const ScanPage&)>>(std::move(remove));
    for (qsizetype i = 0; i < pages.size(); ++i) {
        const ScanPage& page = pages.at(i);
        // Scissors stand only between pages, and pass on the page to their right. For pages A, B
        // and C there are two: the first hands over B, the second C.
        if (i > 0) {
            auto* scissors = new QToolButton(strip);
            scissors->setObjectName(QStringLiteral("splitButton"));
            scissors->setIcon(Icons::icon(QStringLiteral("scissors")));
            scissors->setFixedSize(26, 26);
            scissors->setToolTip(QStringLiteral("Hier in zwei Dokumente trennen"));
            scissors->setAccessibleName(QStringLiteral("Hier in zwei Dokumente trennen"));
            scissors->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 13px; "
                                                   "background: rgba(20, 22, 48, 20); }"
                                                   "QToolButton:hover { background: rgba(20, 22, 48, 40); }"));
            connect(scissors, &QToolButton::clicked, this, [sharedSplit, page] { (*sharedSplit)(page); });
            row->addWidget(scissors, 0, Qt::AlignVCenter);
        }
        auto* thumb = new PageThumb(page, QStringLiteral("Seite ") + QString::number(i + 1),
                                    [sharedRemove, page] { (*sharedRemove)(page); }, strip);
        thumb->setFixedWidth(120);
        // The height is fixed to fit the width of 120, so the strip's size hint, which sets the
        // height of the scroll area, is exact.
        thumb->setFixedHeight(thumb->heightForWidth(120));
        row->addWidget(thumb, 0, Qt::AlignVCenter);
    }
    row->addStretch();

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // Tab goes to the pages inside, which the strip scrolls into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setWidget(strip);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to come after setWidget, which switches the background filling on. Both it and the
    // viewport stay unfilled so that the row's own wash shows through.
    strip->setAutoFillBackground(false);
    // Taken once the strip is filled, since the hint depends on its contents. Room for the
    // horizontal bar is added up front: vertical scrolling is off, and a bar appearing later would
    // cover the bottom of the pages.
    scroll->setFixedHeight(strip->sizeHint().height() + scroll->horizontalScrollBar()->sizeHint().height());
    column->addWidget(scroll);
}

// A payslip stands for a month, so its day is left out; the other kinds show the full short date.
QString BatchDocumentRow::dateText(DocumentKind kind, const QDateTime& date)
{
    if (kind == DocumentKind::payslip)
        return Formatters::monthYear(date);
    return Formatters::shortDate(date);
}

void BatchDocumentRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = Theme::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14);
    painter.fillPath(shape, faint(0.04));
    painter.strokePath(shape, QPen(withAlpha(Theme::color(m_kind), 0.25), 1));
}

// The row keeps the label and the symbol but not the device, which need not outlive the
// constructor. A device of unknown transport gets the network symbol, as only a known USB compares
// equal.
ScannerRow::ScannerRow(const ScannerDevice& device, ScannerLabel label, bool selected, QWidget* parent)
    : QAbstractButton(parent)
    , m_label(std::move(label))
    , m_symbol(device.transportType() == ScannerDevice::Transport::usb ? QStringLiteral("cable.connector")
                                                                       : QStringLiteral("wifi"))
    , m_selected(selected)
{
    setObjectName(QStringLiteral("scannerRow"));
    // The row paints itself from the label's parts; the button text carries the full label for
    // assistive tools.
    setText(m_label.text());
    setToolTip(m_label.text());
    setCursor(Qt::PointingHandCursor);
    // One scanner of a choice of one: it reads as a radio button, checked
    // when selected; the sheet makes the rows anew for each choice.
    setCheckable(true);
    setAutoExclusive(true);
    setChecked(selected);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The width is icon 16, gap 8, the name, gap 8, checkmark 16 and margins of 10 on each side. The
// detail adds to the height but not to the width, so a long one is shortened when painted.
QSize ScannerRow::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int detail = m_label.detail.isEmpty() ? 0 : QFontMetrics(scaled(font(), 0.85)).height();
    return QSize(16 + 8 + metrics.horizontalAdvance(m_label.name) + 8 + 16 + 20,
                 std::max(16, metrics.height() + detail) + 20);
}

void ScannerRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = Theme::continuousRoundedRect(QRectF(rect()), 10);
    painter.fillPath(shape, m_selected ? withAlpha(Theme::violet(), 0.15) : faint(0.04));
    const QRect inner = rect().adjusted(10, 10, -10, -10);
    const int iconY = inner.center().y() - 8;
    Icons::icon(m_symbol, Theme::secondaryText()).paint(&painter, QRect(inner.left(), iconY, 16, 16));
    int right = inner.right();
    if (m_selected) {
        // QRect's right edge is the last pixel inside, so a mark 16 wide starts at right - 15. The
        // text then gives up 24: the mark and a gap of 8.
        Icons::icon(QStringLiteral("checkmark"), Theme::teal()).paint(&painter, QRect(right - 15, iconY, 16, 16));
        right -= 24;
    }
    QRect textRect(inner.left() + 24, inner.top(), right - inner.left() - 24, inner.height());
    if (!m_label.detail.isEmpty()) {
        // What tells twins apart gets a line of its own; its end differs most.
        const QFont small = scaled(font(), 0.85);
        const int lower = QFontMetrics(small).height();
        painter.setFont(small);
        painter.setPen(Theme::secondaryText());
        // The bottom edge is inclusive too, hence the + 1. With a bottom of 49 and a line height
        // of 14 the detail fills 36 to 49, and the name's area then ends at 35.
        const QRect detailRect(textRect.left(), textRect.bottom() + 1 - lower, textRect.width(), lower);
        painter.drawText(detailRect, Qt::AlignLeft | Qt::AlignVCenter,
                         painter.fontMetrics().elidedText(m_label.detail, Qt::ElideMiddle, detailRect.width()));
        textRect.setBottom(detailRect.top() - 1);
        // Back to the row's font, or the name would be drawn in the small one while being
        // shortened by the metrics of the large.
        painter.setFont(font());
    }
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(m_label.name, Qt::ElideRight, textRect.width()));
    if (hasFocus())
        Theme::paintFocusRing(&painter, Theme::continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 9));
}

// QAbstractButton calls this on a click, and its own version would toggle the check. Left empty,
// the check state stays equal to m_selected, which the painting uses.
void ScannerRow::nextCheckState()
{
    // The sheet selects the scanner on the click and makes the rows anew.
}

AdaptiveGridLayout::AdaptiveGridLayout(int minimumWidth, int spacing, QWidget* parent)
    : QLayout(parent)
    , m_minimumWidth(minimumWidth)
    , m_spacing(spacing)
{
    // arrange lays the cells out over the full rectangle and takes no margins into account, so
    // they are set to 0.
    setContentsMargins(0, 0, 0, 0);
}

AdaptiveGridLayout::~AdaptiveGridLayout()
{
    // The layout owns its items and deletes them here. The widgets inside belong to their parent
    // widget and are not touched.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void AdaptiveGridLayout::addItem(QLayoutItem* item)
{
    m_items.append(item);
}

// Hands the item over to the caller, who must delete it. Null for an index out of range is what
// ends the usual loops, the destructor's among them.
QLayoutItem* AdaptiveGridLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    return m_items.takeAt(index);
}

// Asks for room for three columns; with a minimum of 150 and a spacing of 10 that is a width of
// 470.
QSize AdaptiveGridLayout::sizeHint() const
{
    return QSize(m_minimumWidth * 3 + m_spacing * 2, heightForWidth(m_minimumWidth * 3 + m_spacing * 2));
}

// One column is the least that works. The height is left at 0 because it depends on the width and
// comes from heightForWidth.
QSize AdaptiveGridLayout::minimumSize() const
{
    return QSize(m_minimumWidth, 0);
}

// A dry run of the same arrangement, so the height asked for and the one later used cannot drift
// apart.
int AdaptiveGridLayout::heightForWidth(int width) const
{
    return arrange(QRect(0, 0, width, 0), false);
}

void AdaptiveGridLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// Fills rows from left to right and returns the total height; items are moved only if apply is
// set. All cells have the same width, and each row is as high as its tallest item. The minimum
// width and the spacing must add up to more than 0, as their sum is a divisor.
int AdaptiveGridLayout::arrange(const QRect& rect, bool apply) const
{
    if (m_items.isEmpty())
        return 0;
    // The last column needs no spacing after it, so one spacing is added to the width before
    // dividing. With a width of 500, a minimum of 150 and a spacing of 10, 510 / 160 gives 3
    // columns of 160 each. A width below the minimum still gets one column.
    const int columns = std::max(1, (rect.width() + m_spacing) / (m_minimumWidth + m_spacing));
    const int cell = (rect.width() - m_spacing * (columns - 1)) / columns;
    int y = rect.top();
    for (qsizetype start = 0; start < m_items.size(); start += columns) {
        int rowHeight = 0;
        for (qsizetype i = start; i < std::min<qsizetype>(start + columns, m_items.size()); ++i) {
            QLayoutItem* item = m_items.at(i);
            rowHeight = std::max(rowHeight, item->hasHeightForWidth() ? item->heightForWidth(cell)
                                                                      : item->sizeHint().height());
        }
        if (apply) {
            for (qsizetype i = start; i < std::min<qsizetype>(start + columns, m_items.size()); ++i) {
                const int x = rect.left() + int(i - start) * (cell + m_spacing);
                m_items.at(i)->setGeometry(QRect(x, y, cell, rowHeight));
            }
        }
        y += rowHeight + m_spacing;
    }
    // The loop adds a spacing after the last row as well, which is taken off here: rows of 200 and
    // 180 with a spacing of 10 give 390.
    return y - m_spacing - rect.top();
}

} // namespace kestrovalen
