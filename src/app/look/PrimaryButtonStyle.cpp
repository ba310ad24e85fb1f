/*
 * Paints a push button as a gradient capsule and measures it with the same label and spacing.
 * apply() gives a button its own style object, font, cursor and shadow effect; from then on Qt
 * asks sizeFromContents() for the size and drawControl() for the picture. The shadow is no part of
 * that painting: it belongs to a graphics effect, which updateShadow() adjusts after a press, a
 * release or an enabled change. Whatever is not a push button falls through to the Fusion base
 * style.
 */
#include "app/look/PrimaryButtonStyle.h"

#include "app/look/ButtonText.h"
#include "app/look/Theme.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOptionButton>

#include <algorithm>


namespace kestrovalen {

namespace {

// A font sized in pixels reports a point size of -1; it keeps its size and only gets the weight.
QFont headline(QFont font)
{
    font.setWeight(QFont::DemiBold);
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() + 0.5);
    return font;
}

// qGray() weighs the channels by perceived brightness, so a lighter colour stays lighter as a
// grey. The result is opaque whatever alpha came in.
QColor grey(const QColor& color)
{
    const int level = qGray(color.rgb());
    return QColor(level, level, level);
}

// Opacity of the violet shadow: resting, pressed; none when disabled.
void updateShadow(QPushButton* button)
{
    // Null when the button has no effect or one of another kind; the button is then left as it is.
    auto* effect = qobject_cast<QGraphicsDropShadowEffect*>(button->graphicsEffect());
    if (!effect)
        return;
    effect->setEnabled(button->isEnabled());
    QColor color = Theme::violet();
    color.setAlphaF(button->isDown() ? 0.1f : 0.35f);
    effect->setColor(color);
}

} // namespace

PrimaryButtonStyle::PrimaryButtonStyle()
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{
}

// Call it once per button: the font grows by half a point from whatever it is now, so a second
// call would enlarge it again and add another style and filter.
void PrimaryButtonStyle::apply(QPushButton* button)
{
    auto* style = new PrimaryButtonStyle;
    // setStyle() does not take ownership, so the button is made the parent and the style is
    // deleted with it.
    style->setParent(button);
    button->setStyle(style);
    button->setFont(headline(button->font()));
    button->setCursor(Qt::PointingHandCursor);
    // Makes Qt repaint when the mouse enters or leaves, which the lighter hover fill in
    // drawControl() depends on.
    button->setAttribute(Qt::WA_Hover);

    auto* shadow = new QGraphicsDropShadowEffect(button);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 6);
    button->setGraphicsEffect(shadow);
    button->installEventFilter(style);
    // The style is the context object, so the connections end with it and the lambdas cannot run
    // after it is gone.
    QObject::connect(button, &QPushButton::pressed, style, [button] { updateShadow(button); });
    QObject::connect(button, &QPushButton::released, style, [button] { updateShadow(button); });
    // Sets the first colour and covers a button that is already disabled; the connections and the
    // filter only react to later changes.
    updateShadow(button);
}

bool PrimaryButtonStyle::eventFilter(QObject* watched, QEvent* event)
{
    // QPushButton has no signal for this change, hence the filter. The event also comes when a
    // parent widget is disabled.
    if (event->type() == QEvent::EnabledChange) {
        if (auto* button = qobject_cast<QPushButton*>(watched))
            updateShadow(button);
    }
    return QProxyStyle::eventFilter(watched, event);
}

void PrimaryButtonStyle::polish(QWidget* widget)
{
    QProxyStyle::polish(widget);
    // Leaves the corners outside the capsule unpainted. The shadow effect takes its shape from the
    // painted pixels, so a filled background would cast a rectangular shadow.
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
    // `contents` is not used for push buttons; the size comes from the shown text and the icon, as
    // drawControl() lays them out.
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (type != CT_PushButton || !button)
        return QProxyStyle::sizeFromContents(type, option, contents, widget);
    const QFontMetrics metrics = option->fontMetrics;
    int width = metrics.horizontalAdvance(shownButtonText(button->text));
    int height = metrics.height();
    if (!button->icon.isNull()) {
        width += button->iconSize.width() + (button->text.isEmpty() ? 0 : iconSpacing);
        height = std::max(height, button->iconSize.height());
    }
    // Text 100 wide and 16 high with a 20 × 20 icon gives 100 + 20 + 6 + 44 = 170 by 20 + 22 = 42.
    return { width + 2 * paddingX, height + 2 * paddingY };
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
    // A checked button (State_On) looks pressed as well.
    const bool pressed = option->state & (State_Sunken | State_On);
    const bool hovered = enabled && (option->state & State_MouseOver);
    const bool focused = option->state & State_HasFocus;

    const QRectF capsule = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (pressed) {
        // Scales about the centre; without the two moves the capsule would shrink towards the
        // origin. Ring, icon and label shrink along, as the transform holds until restore().
        const QPointF centre = capsule.center();
        painter->translate(centre);
        painter->scale(0.97, 0.97);
        painter->translate(-centre);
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
        // Inside the capsule, as nothing may be drawn outside the button.
        QColor ring(Qt::white);
        ring.setAlphaF(0.75f);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(ring, 1.5));
        const QRectF inner = capsule.adjusted(2.5, 2.5, -2.5, -2.5);
        painter->drawRoundedRect(inner, inner.height() / 2, inner.height() / 2);
    }

    QColor text(Qt::white);
    text.setAlphaF(enabled ? 1.0f : 0.55f);
    const QFontMetrics metrics = option->fontMetrics;
    const QString label = shownButtonText(button->text);
    const int textWidth = metrics.horizontalAdvance(label);
    const bool hasIcon = !button->icon.isNull();
    const int iconWidth = hasIcon ? button->iconSize.width() : 0;
    const int gap = hasIcon && !label.isEmpty() ? iconSpacing : 0;
    const qreal contentWidth = iconWidth + gap + textWidth;
    // Centres icon, gap and text as one group: 20 + 6 + 100 = 126 starts 63 left of the centre,
    // and the text follows 26 further on.
    qreal x = capsule.center().x() - contentWidth / 2;
    if (hasIcon) {
        const QSize size = button->iconSize;
        QPixmap pixmap = button->icon.pixmap(size, painter->device()->devicePixelRatioF(),
                                             enabled ? QIcon::Normal : QIcon::Disabled);
        // Icons on the gradient are drawn in the text colour.
        QPainter tint(&pixmap);
        // SourceIn keeps the icon's alpha and replaces its colours, so the shape stays and turns
        // white.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(pixmap.rect(), Qt::white);
        tint.end();
        painter->drawPixmap(QPointF(x, capsule.center().y() - size.height() / 2.0), pixmap);
        x += iconWidth + gap;
    }
    painter->setPen(text);
    painter->setFont(widget ? widget->font() : painter->font());
    painter->drawText(QRectF(x, capsule.top(), textWidth + 1, capsule.height()), Qt::AlignVCenter | Qt::AlignLeft,
                      label);
    painter->restore();
}

} // namespace kestrovalen
