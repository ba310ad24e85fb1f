/*
 * Supplies the texts, menu, size and painting of a document card as free functions that keep no
 * card state. A caller fills a Face, partly from subtitle() and netBadge(), and passes it to
 * paint(), which draws from back to front: plate, thumbnail or icon, border, focus ring, chip,
 * badges and text. height() and paint() use the same fonts, gaps and aspect, so a change to one
 * must be made in the other. Plates of cards at rest come from QPixmapCache, while hovered ones
 * are drawn afresh.
 */
#include "app/library/DocumentCard.h"

#include "app/look/ElidedLabel.h"
#include "app/look/Icons.h"
#include "app/look/KindChip.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Formatters.h"
#include "app/platform/Dialogs.h"
#include "kit/extraction/Money.h"

#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>

namespace kestrovalen {

namespace {

QFont titleFont(const QFont& base)
{
    QFont font = base;
    font.setWeight(QFont::DemiBold);
    font.setPointSizeF(base.pointSizeF() + 0.5);
    return font;
}

QFont captionFont(const QFont& base)
{
    QFont font = base;
    // Never below 8 points: a base of 10 gives 9, but a base of 8.5 gives 8 and not 7.5.
    font.setPointSizeF(std::max<qreal>(8, base.pointSizeF() - 1));
    return font;
}

constexpr qreal textGap = 10;
constexpr qreal lineGap = 2;

} // namespace

namespace DocumentCard {

QString subtitle(const Document& document)
{
    QStringList parts;
    if (document.date)
        parts << Formatters::shortDate(*document.date);
    if (document.issuer)
        parts << *document.issuer;
    // Only the parts that exist are joined, so a missing date or issuer leaves no stray separator.
    return parts.join(QStringLiteral(" · "));
}

bool replaced(const Document& document, const Payslips::Monthly& monthly)
{
    return document.kind == DocumentKind::payslip && monthly.replacedBy.contains(document.id);
}

bool replaced(const Document& document, const QList<Document>& all)
{
    // Checked first so that other kinds do not pay for the monthly view.
    if (document.kind != DocumentKind::payslip)
        return false;
    // Works out the monthly view of the whole list on every call. A loop over documents should
    // compute it once and use the other overload.
    return replaced(document, Payslips::monthly(all));
}

std::optional<QString> netBadge(const Document& document)
{
    const std::optional<qint64> net = document.money(QStringLiteral("net"));
    if (!net)
        return std::nullopt;
    return Money::format(*net, true);
}

QString accessibleDescription(const Document& document, bool replaced)
{
    QStringList parts {DocumentKind(document.kind).singular()};
    if (const QString line = subtitle(document); !line.isEmpty())
        parts << line;
    if (const std::optional<QString> net = netBadge(document))
        parts << QStringLiteral("Netto ") + *net;
    // The flag comes from the caller and may rest on the id alone, so the kind is checked here as
    // well.
    if (replaced && document.kind == DocumentKind::payslip)
        parts << replacedText;
    return parts.join(QStringLiteral(" · "));
}

QString deleteTitle(const Document& document)
{
    return QStringLiteral("„") + document.title + QStringLiteral("“ löschen?");
}

bool confirmDelete(AppModel* model, const Document& document)
{
    Dialogs* dialogs = model->services().dialogs;
    // Without a dialog service the question counts as refused, so nothing is deleted unasked.
    if (!dialogs)
        return false;
    return dialogs->confirm(deleteTitle(document), deleteMessage, QStringLiteral("Löschen"), true);
}

QMenu* makeMenu(AppModel* model, const OpenDocument& open, const Document& document, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("cardMenu"));
    // The menu is the context object here, so this connection ends with it. The callback and the
    // id are captured by value and do not depend on the caller's references.
    menu->addAction(QStringLiteral("Öffnen"), menu, [open, id = document.id] {
        if (open)
            open(id);
    });
    // Export and delete run to their end even when the card goes away.
    menu->addAction(QStringLiteral("Exportieren …"), model, [model, document] { (void)model->exportDocument(document); });
    menu->addAction(QStringLiteral("Per Link teilen …"), model,
                    [model, id = document.id] { model->setShareSelection(QSet<QUuid> {id}); });
    menu->addSeparator();
    // The whole document is copied into the action, because the caller's list may change while the
    // question is open.
    menu->addAction(QStringLiteral("Löschen …"), model, [model, document] {
        if (confirmDelete(model, document))
            (void)model->deleteDocument(document);
    });
    return menu;
}

void showMenu(AppModel* model, const OpenDocument& open, const Document& document, const QPoint& globalPos,
              QWidget* parent)
{
    QMenu* menu = makeMenu(model, open, document, parent);
    // exec() blocks in its own event loop until the menu closes. The menu is therefore released
    // only afterwards, and through deleteLater(), so it is not destroyed in the middle of its own
    // event handling.
    menu->exec(globalPos);
    menu->deleteLater();
}

int height(int width, const QFont& base)
{
    // Width divided by aspect: a card 180 wide has a preview 250 high. The text gap and the two
    // text lines are added below it, and the sum is rounded up so that the last line is not cut.
    const qreal preview = width / aspect;
    const qreal text = QFontMetricsF(titleFont(base)).height() + lineGap + QFontMetricsF(captionFont(base)).height();
    return int(std::ceil(preview + textGap + text));
}

namespace {

// The preview's shadow and surface, drawn straight.
void drawPlate(QPainter* painter, const QRectF& preview, qreal hover)
{
    const QPainterPath shape = Theme::continuousRoundedRect(preview, 12);
    // Shadow: a few widening translucent layers below the preview.
    const qreal radius = 8 + 10 * hover;
    // Going from rest to full hover, the radius grows from 8 to 18, the offset from 4 to 10 and
    // the opacity from 0.2 to 0.35.
    const qreal offset = 4 + 6 * hover;
    const qreal opacity = 0.2 + 0.15 * hover;
    // The widest layer comes first and is the faintest: at rest its alpha is 0.2 * 0.22 / 4 =
    // 0.011, against 0.044 for the narrowest. The layers overlap, so the shadow darkens towards
    // the card.
    for (int i = 4; i >= 1; --i) {
        const qreal grow = radius * i / 4.0;
        QColor shade(0, 0, 0);
        shade.setAlphaF(opacity * 0.22 / i);
        painter->fillPath(Theme::continuousRoundedRect(preview.adjusted(-grow / 2, offset - grow / 2 + grow / 3,
                                                                        grow / 2, offset + grow / 2),
                                                       12 + grow / 2),
                          shade);
    }
    // The opaque white covers the shadow layers under the preview, then a faint violet tint goes
    // on top.
    painter->fillPath(shape, QColor(255, 255, 255));
    painter->fillPath(shape, QColor(139, 124, 255, 10));
}

// Border inside the edge: a hairline that strengthens on hover.
void paintBorder(QPainter* painter, const QRectF& preview, qreal hover)
{
    QColor border(20, 22, 48);
    border.setAlphaF(0.08 + 0.1 * hover);
    // A pen one unit wide is centred on its path. Moving the path in by 0.5, and the radius from
    // 12 to 11.5, keeps the whole stroke inside the preview.
    painter->strokePath(Theme::continuousRoundedRect(preview.adjusted(0.5, 0.5, -0.5, -0.5), 11.5), QPen(border, 1));
}

// Every card at rest shares one picture of its plate and border: filling
// and stroking the soft shadow's paths per card made scrolling and searching
// slow. A thumbnail goes between plate and border, so a card showing one
// draws its border itself.
void paintPlate(QPainter* painter, const QRectF& preview, qreal hover, bool withBorder)
{
    // Hover passes through many in-between values, so these plates are drawn directly and do not
    // fill the cache.
    if (hover != 0.0) {
        drawPlate(painter, preview, hover);
        if (withBorder)
            paintBorder(painter, preview, hover);
        return;
    }
    // Room around the preview for the resting shadow, which reaches 4 to each side and 8 below. A
    // larger shadow at rest would need a larger margin or be cut off.
    constexpr int margin = 24;
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QSizeF size(preview.width() + 2 * margin, preview.height() + 2 * margin);
    // The key names everything that changes the picture: preview size, pixel ratio and border.
    // Anything else that comes to affect the resting plate must be added here, or cards would
    // share a wrong picture.
    const QString key = QStringLiteral("kestrovalen-card-plate-%1x%2@%3-%4")
                            .arg(preview.width())
                            .arg(preview.height())
                            .arg(ratio)
                            .arg(withBorder);
    QPixmap plate;
    if (!QPixmapCache::find(key, &plate)) {
        // Allocated in device pixels but drawn in logical ones: a 180 by 250 preview needs 228 by
        // 298 with margins, which is 456 by 596 pixels at a ratio of 2.
        plate = QPixmap((size * ratio).toSize());
        plate.setDevicePixelRatio(ratio);
        plate.fill(Qt::transparent);
        QPainter on(&plate);
        on.setRenderHint(QPainter::Antialiasing);
        const QRectF inner(margin, margin, preview.width(), preview.height());
        drawPlate(&on, inner, 0.0);
        if (withBorder)
            paintBorder(&on, inner, 0.0);
        // Painting must end before the pixmap is shared with the cache. The local copy is drawn
        // below whether or not the cache keeps it.
        on.end();
        QPixmapCache::insert(key, plate);
    }
    // Shifted back by the margin, so the plate's inner rectangle lands exactly on the preview.
    painter->drawPixmap(QPointF(preview.left() - margin, preview.top() - margin), plate);
}

} // namespace

void paint(QPainter* painter, const QRectF& rect, const Face& face, const QFont& base, qreal hover)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);

    // Lifted by 2 % about the card's centre while the pointer is over it.
    const qreal scale = 1.0 + 0.02 * hover;
    const QPointF centre = rect.center();
    // The transforms apply to a point in reverse order: the centre moves to the origin, the scale
    // acts there, and the centre moves back. Scaling alone would push the card away from its
    // place.
    painter->translate(centre);
    painter->scale(scale, scale);
    painter->translate(-centre);

    const Document& doc = face.document;
    const QRectF preview(rect.left(), rect.top(), rect.width(), rect.width() / aspect);
    const QPainterPath shape = Theme::continuousRoundedRect(preview, 12);

    // A thumbnail that is present but null counts as missing, so the card shows the kind's icon
    // and takes the border from the plate.
    const bool thumbnail = face.thumbnail && !face.thumbnail->isNull();
    paintPlate(painter, preview, hover, !thumbnail);
    if (thumbnail) {
        painter->save();
        painter->setClipPath(shape);
        const QImage& image = *face.thumbnail;
        // Scaled to cover the preview and not merely fit it: a square image on a 180 by 250
        // preview becomes 250 by 250, and the clip cuts 35 from each side.
        const QSizeF size = QSizeF(image.size()).scaled(preview.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(preview.center().x() - size.width() / 2, preview.center().y() - size.height() / 2,
                            size.width(), size.height());
        painter->drawImage(target, image);
        painter->restore();
    } else {
        QColor tertiary = Theme::secondaryText();
        tertiary.setAlphaF(0.45f);
        const QIcon symbol = Icons::icon(doc.kind, tertiary);
        const QRect iconRect(int(preview.center().x() - 17), int(preview.center().y() - 17), 34, 34);
        symbol.paint(painter, iconRect);
    }
    // Drawn after the image, which would otherwise cover it. Without a thumbnail the plate already
    // has the border.
    if (thumbnail)
        paintBorder(painter, preview, hover);
    // Inside the preview's edge: the row's first cards touch the view's top.
    if (face.focused)
        Theme::paintFocusRing(painter, Theme::continuousRoundedRect(preview.adjusted(1, 1, -1, -1), 11));

    KindChip::paint(painter, preview.topLeft() + QPointF(8, 8), doc.kind, base);

    const QFont badgeFont = KindChip::chipFont(base);
    if (face.replaced) {
        const QIcon icon = Icons::icon(QStringLiteral("arrow.triangle.2.circlepath"), Theme::amber().darker(130));
        const QSize size = Capsule::size(replacedText, true, badgeFont, 7, 4);
        // This badge sits at the bottom left and the net amount at the bottom right, each 8 from
        // the edges, so one card can show both.
        const QRectF box(preview.left() + 8, preview.bottom() - 8 - size.height(), size.width(), size.height());
        Capsule::paint(painter, box, replacedText, &icon, Theme::amber().darker(130), badgeFont);
    }
    if (face.net) {
        QFont netFont = captionFont(base);
        netFont.setWeight(QFont::DemiBold);
        const QSize size = Capsule::size(*face.net, false, netFont, 8, 4);
        const QRectF box(preview.right() - 8 - size.width(), preview.bottom() - 8 - size.height(), size.width(),
                         size.height());
        const QColor ink = face.replaced ? Theme::secondaryText() : QColor(28, 30, 52);
        Capsule::paint(painter, box, *face.net, nullptr, ink, netFont, face.replaced);
    }

    // Title and subtitle, one line each, elided where a shorter part will do.
    const QFont title = titleFont(base);
    const QFont caption = captionFont(base);
    const QFontMetricsF titleMetrics(title);
    const QFontMetricsF captionMetrics(caption);
    const qreal textWidth = rect.width() - 4;
    qreal y = preview.bottom() + textGap;
    painter->setFont(title);
    painter->setPen(QColor(28, 30, 52));
    painter->drawText(QRectF(rect.left() + 2, y, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      ElidedLabel::elided(doc.title, titleMetrics, textWidth));
    // Moves down by the same title height and line gap that height() counts, which keeps the
    // caption inside the card.
    y += titleMetrics.height() + lineGap;
    painter->setFont(caption);
    painter->setPen(Theme::secondaryText());
    painter->drawText(QRectF(rect.left() + 2, y, textWidth, captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      ElidedLabel::elided(face.subtitle, captionMetrics, textWidth));
    painter->restore();
}

} // namespace DocumentCard

} // namespace kestrovalen
