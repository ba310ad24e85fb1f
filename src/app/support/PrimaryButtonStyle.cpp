/*
 * Draws push buttons as gradient capsules with a soft violet shadow and leaves other controls to
 * Fusion. apply() gives a button its own style object, font and cursor. sizeFromContents() adds
 * room for the shadow around the capsule, and drawControl() takes the same margins off again, so
 * the two must change together. Shadows are blurred once and then taken from QPixmapCache.
 */
#include "app/support/PrimaryButtonStyle.h"

#include "app/support/Theme.h"

#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOptionButton>

#include <algorithm>
#include <vector>

namespace kestrovalen {

namespace {

constexpr qreal shadowBlur = 6; // a soft edge about 12 points wide

QFont headline(QFont font)
{
    font.setWeight(QFont::DemiBold);
    // A font sized in pixels reports -1 here and keeps its size.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() + 0.5);
    return font;
}

// The button text as shown: "&&" is an ampersand, a single "&" marks a
// mnemonic and is not drawn.
QString shownText(const QString& text)
{
    QString shown;
    shown.reserve(text.size());
    // "A && B" becomes "A & B" and "&Open" becomes "Open"; a lone "&" at the end is dropped.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&'))
                shown.append(text[++i]);
            continue;
        }
        shown.append(text[i]);
    }
    return shown;
}

QColor grey(const QColor& color)
{
    const int level = qGray(color.rgb());
    return QColor(level, level, level);
}

// Three box blurs approximate a Gaussian; only the alpha channel matters.
void blurAlpha(QImage& image, int radius)
{
    // Needs an image with one byte per pixel. Each pass blurs the rows, then the columns, with a
    // running sum over 2 * radius + 1 samples, so the cost per pixel does not grow with the
    // radius. For radius 3, going from x to x + 1 adds sample x + 4 and drops x - 3. Positions
    // beyond an edge repeat the edge pixel.
    const int w = image.width();
    const int h = image.height();
    std::vector<int> line(std::max(w, h));
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            uchar* row = image.scanLine(y);
            // The row is overwritten in place, while the sum still needs the old values.
            for (int x = 0; x < w; ++x)
                line[x] = row[x];
            int sum = 0;
            for (int x = -radius; x <= radius; ++x)
                sum += line[std::clamp(x, 0, w - 1)];
            for (int x = 0; x < w; ++x) {
                row[x] = uchar(sum / (2 * radius + 1));
                sum += line[std::min(x + radius + 1, w - 1)] - line[std::max(x - radius, 0)];
            }
        }
        for (int x = 0; x < w; ++x) {
            for (int y = 0; y < h; ++y)
                line[y] = image.scanLine(y)[x];
            int sum = 0;
            for (int y = -radius; y <= radius; ++y)
                sum += line[std::clamp(y, 0, h - 1)];
            for (int y = 0; y < h; ++y) {
                image.scanLine(y)[x] = uchar(sum / (2 * radius + 1));
                sum += line[std::min(y + radius + 1, h - 1)] - line[std::max(y - radius, 0)];
            }
        }
    }
}

QPixmap shadow(const QSizeF& capsule, qreal opacity, qreal dpr)
{
    // Everything that varies between calls and changes the pixels belongs in the key: a missing
    // part would return a shadow of the wrong size, strength or sharpness.
    const QString key = QStringLiteral("kestrovalen-primary-shadow-%1x%2-%3-%4")
                            .arg(capsule.width())
                            .arg(capsule.height())
                            .arg(opacity)
                            .arg(dpr);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;

    // Room for the blur to fade out, 18 points on each side. At ratio 1 the blur radius is 3, and
    // three passes reach 9 pixels.
    const int margin = int(3 * shadowBlur);
    // In device pixels: a capsule of 120 by 32 gives 156 by 68, and at ratio 2 the image is 312 by
    // 136.
    const QSize size((capsule + QSizeF(2 * margin, 2 * margin)).toSize() * dpr);
    QImage alpha(size, QImage::Format_Alpha8);
    alpha.fill(0);
    {
        // The block ends the painter before blurAlpha() writes to the image's bytes.
        QPainter painter(&alpha);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(dpr, dpr);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        const qreal radius = capsule.height() / 2;
        painter.drawRoundedRect(QRectF(QPointF(margin, margin), capsule), radius, radius);
    }
    blurAlpha(alpha, std::max(1, int(shadowBlur * dpr * 0.6)));

    QImage tinted(size, QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    {
        QPainter painter(&tinted);
        QColor color = Theme::violet();
        color.setAlphaF(float(opacity));
        painter.fillRect(tinted.rect(), color);
        // Keeps the flat colour only as far as the blurred mask is opaque, which turns the mask
        // into a tinted shadow.
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.drawImage(0, 0, alpha);
    }
    QPixmap pixmap = QPixmap::fromImage(tinted);
    // Makes the pixmap draw at its size in points, not in device pixels.
    pixmap.setDevicePixelRatio(dpr);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

} // namespace

// The proxy style takes ownership of the Fusion style, which serves as base whatever the desktop
// uses.
PrimaryButtonStyle::PrimaryButtonStyle()
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{
}

// Call it once per button: every further call enlarges a font sized in points by another half
// point.
void PrimaryButtonStyle::apply(QPushButton* button)
{
    auto* style = new PrimaryButtonStyle;
    // setStyle() does not take ownership, so the button is made the parent and deletes the style
    // with itself.
    style->setParent(button);
    button->setStyle(style);
    button->setFont(headline(button->font()));
    button->setCursor(Qt::PointingHandCursor);
    // Has the button repainted when the pointer enters or leaves, which the hover colours depend
    // on.
    button->setAttribute(Qt::WA_Hover);
}

void PrimaryButtonStyle::polish(QWidget* widget)
{
    QProxyStyle::polish(widget);
    // Lets what lies behind the button show through around the capsule and under its shadow.
    widget->setAttribute(Qt::WA_TranslucentBackground);
}

void PrimaryButtonStyle::unpolish(QWidget* widget)
{
    widget->setAttribute(Qt::WA_TranslucentBackground, false);
    QProxyStyle::unpolish(widget);
}

QSize PrimaryButtonStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                                           const QWidget* widget) const
{
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (type != CT_PushButton || !button)
        return QProxyStyle::sizeFromContents(type, option, contents, widget);
    // Measured from the text as drawn, without mnemonic marks; the contents size passed in is not
    // used.
    const QFontMetrics metrics = option->fontMetrics;
    int width = metrics.horizontalAdvance(shownText(button->text));
    int height = metrics.height();
    if (!button->icon.isNull()) {
        width += button->iconSize.width() + (button->text.isEmpty() ? 0 : iconSpacing);
        height = std::max(height, button->iconSize.height());
    }
    return { width + 2 * paddingX + shadowLeft + shadowRight, height + 2 * paddingY + shadowTop + shadowBottom };
}

void PrimaryButtonStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                     const QWidget* widget) const
{
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (element != CE_PushButton || !button) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    const bool enabled = option->state & State_Enabled;
    // A checked button looks pressed too.
    const bool pressed = option->state & (State_Sunken | State_On);
    const bool hovered = enabled && (option->state & State_MouseOver);
    const bool focused = option->state & State_HasFocus;

    QRectF capsule = QRectF(option->rect).adjusted(shadowLeft, shadowTop, -shadowRight, -shadowBottom);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (pressed) {
        const QPointF centre = capsule.center();
        // Scales about the capsule's centre. The shadow, gradient, ring and label drawn below all
        // shrink with it.
        painter->translate(centre);
        painter->scale(0.97, 0.97);
        painter->translate(-centre);
    }
    if (enabled) {
        const qreal opacity = pressed ? 0.1 : 0.35;
        const QPixmap soft = shadow(capsule.size(), opacity, painter->device()->devicePixelRatioF());
        const qreal margin = 3 * shadowBlur;
        // The offset undoes the margin built into the pixmap, so it must match the one in
        // shadow(); the extra 6 moves the shadow down.
        painter->drawPixmap(capsule.topLeft() + QPointF(-margin, -margin + 6), soft);
    }

    painter->setOpacity(enabled ? 1.0 : 0.45);
    QLinearGradient fill = Theme::accent(capsule);
    if (!enabled) {
        fill.setColorAt(0, grey(Theme::violet()));
        fill.setColorAt(1, grey(Theme::teal()));
    } else if (hovered && !pressed) {
        fill.setColorAt(0, Theme::violet().lighter(106));
        fill.setColorAt(1, Theme::teal().lighter(106));
    }
    const qreal radius = capsule.height() / 2;
    painter->setPen(Qt::NoPen);
    painter->setBrush(fill);
    painter->drawRoundedRect(capsule, radius, radius);

    if (focused) {
        QColor ring = Theme::violet();
        ring.setAlphaF(0.5f);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(ring, 2));
        // With a pen 2 wide, the ring covers 1.5 to 3.5 points outside the capsule. The shadow
        // margins must leave room for it, or it is cut off.
        const QRectF around = capsule.adjusted(-2.5, -2.5, 2.5, 2.5);
        painter->drawRoundedRect(around, around.height() / 2, around.height() / 2);
    }

    QColor text(Qt::white);
    // Multiplies with the painter's opacity: disabled text ends at 0.45 * 0.55, about a quarter.
    text.setAlphaF(enabled ? 1.0f : 0.55f);
    const QFontMetrics metrics = option->fontMetrics;
    const QString label = shownText(button->text);
    const int textWidth = metrics.horizontalAdvance(label);
    const bool hasIcon = !button->icon.isNull();
    const int iconWidth = hasIcon ? button->iconSize.width() : 0;
    const int gap = hasIcon && !label.isEmpty() ? iconSpacing : 0;
    const qreal contentWidth = iconWidth + gap + textWidth;
    // Icon, gap and text are centred as one block; an icon 16 wide on its own starts 8 left of the
    // centre.
    qreal x = capsule.center().x() - contentWidth / 2;
    if (hasIcon) {
        const QSize size = button->iconSize;
        QPixmap pixmap = button->icon.pixmap(size, painter->device()->devicePixelRatioF(),
                                             enabled ? QIcon::Normal : QIcon::Disabled);
        // Icons on the gradient are drawn in the text colour.
        QPainter tint(&pixmap);
        // Replaces the icon's colours with white but keeps its transparency, and so its shape.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(pixmap.rect(), Qt::white);
        // The pixmap must have no active painter when it is drawn.
        tint.end();
        painter->drawPixmap(QPointF(x, capsule.center().y() - size.height() / 2.0), pixmap);
        x += iconWidth + gap;
    }
    painter->setPen(text);
    painter->setFont(widget ? widget->font() : painter->font());
    // One unit wider than measured, as leeway against clipping at a fractional x.
    painter->drawText(QRectF(x, capsule.top(), textWidth + 1, capsule.height()), Qt::AlignVCenter | Qt::AlignLeft,
                      label);
    // Also undoes the pressed scale and the opacity for whoever paints next.
    painter->restore();
}

} // namespace kestrovalen
