/*
 * Gives the application its look and its German locale. apply() is the entry point: it installs a
 * Fusion-based style, a light palette, the font, the helpers for accessibility and fields, and
 * Qt's German texts. From then on Qt calls the style's overrides whenever a widget is measured or
 * painted; they take their colours from the style option's palette, from fixed tints and from the
 * accent gradient. The free functions serve code that paints for itself, and those that read the
 * application palette depend on what apply() has set.
 */
#include "app/look/Theme.h"

#include "app/look/Accessibility.h"
#include "app/look/FieldElision.h"
#include "app/look/FieldFocus.h"
#include "app/look/KestrovalenMark.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QIcon>
#include <QLineEdit>
#include <QPainter>
#include <QProxyStyle>
#include <QToolButton>
#include <QStyleOption>
#include <QTabBar>
#include <QLibraryInfo>
#include <QLocale>
#include <QPalette>
#include <QStyleFactory>
#include <QTranslator>

#include <QtCore/private/qlocale_p.h>

#include <algorithm>

namespace kestrovalen::Theme {

QColor violet()
{
    return QColor::fromRgbF(0.545f, 0.486f, 1.0f);
}

QColor teal()
{
    return QColor::fromRgbF(0.239f, 0.839f, 0.776f);
}

QColor amber()
{
    return QColor::fromRgbF(1.0f, 0.72f, 0.35f);
}

QColor rose()
{
    return QColor::fromRgbF(1.0f, 0.42f, 0.52f);
}

// The gradient lies in the painter's coordinates, not relative to the filled shape, so a caller
// passes the area over which the whole run from violet to teal should spread.
QLinearGradient accent(const QRectF& rect)
{
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    gradient.setColorAt(0, violet());
    gradient.setColorAt(1, teal());
    return gradient;
}

QColor color(DocumentKind kind)
{
    switch (kind) {
    case DocumentKind::payslip:
        return teal();
    case DocumentKind::invoice:
        return amber();
    case DocumentKind::contract:
        return violet();
    case DocumentKind::insurance:
        return QColor::fromRgbF(0.36f, 0.62f, 1.0f);
    case DocumentKind::tax:
        return rose();
    case DocumentKind::certificate:
        return QColor::fromRgbF(0.95f, 0.8f, 0.3f);
    case DocumentKind::identity:
        return QColor::fromRgbF(0.55f, 0.8f, 0.45f);
    case DocumentKind::other:
        // Leaves the switch for the grey below, which also catches a value outside the listed
        // kinds.
        break;
    }
    return secondaryText();
}

QColor secondaryText()
{
    // The placeholder role doubles as the secondary text colour; lightPalette() sets it for all
    // three colour groups, so changing it there changes both uses.
    return QGuiApplication::palette().color(QPalette::PlaceholderText);
}

void paintFocusRing(QPainter* painter, const QPainterPath& shape)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    // The pen is centred on the path, so the ring reaches one unit beyond the shape on each side
    // and the caller has to leave that much room.
    painter->setPen(QPen(violet(), 2));
    painter->drawPath(shape);
    painter->restore();
}

bool isDark()
{
    // Judged by the palette rather than by a desktop setting. The window colour from
    // lightPalette() has a lightness of about 0.97, so this is false once apply() has run.
    return QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
}

QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius)
{
    QPainterPath path;
    // Half the shorter side is the limit: in a rectangle of 100 by 40, a radius of 30 becomes 20.
    // The rectangle must not have a negative side, since std::clamp needs its upper bound to be no
    // lower than zero.
    radius = std::clamp(radius, qreal(0), std::min(rect.width(), rect.height()) / 2);
    if (radius <= 0) {
        path.addRect(rect);
        return path;
    }
    // Each corner is one cubic that starts further along the edge than a
    // circular arc would and leaves it with the edge's direction.
    const qreal reach = std::min(radius * 1.3, std::min(rect.width(), rect.height()) / 2);
    // Reach is where a curve starts and pull is where its control points sit, both measured from
    // the corner. Radius 10 in 100 by 40 gives a reach of 13 and a pull of 2.5. Radius 20 would
    // reach 26 but is held at 20, so the curves of two neighbouring corners meet in the middle of
    // the edge instead of crossing.
    const qreal pull = radius * 0.25;
    const qreal l = rect.left(), t = rect.top(), r = rect.right(), b = rect.bottom();
    // The outline runs clockwise from the top edge. Both control points of a corner lie on the
    // edges it joins, which is what lets the curve meet them without a kink.
    path.moveTo(l + reach, t);
    path.lineTo(r - reach, t);
    path.cubicTo(r - pull, t, r, t + pull, r, t + reach);
    path.lineTo(r, b - reach);
    path.cubicTo(r, b - pull, r - pull, b, r - reach, b);
    path.lineTo(l + reach, b);
    path.cubicTo(l + pull, b, l, b - pull, l, b - reach);
    path.lineTo(l, t + reach);
    path.cubicTo(l, t + pull, l + pull, t, l + reach, t);
    path.closeSubpath();
    return path;
}

namespace {

// Fusion with softer, rounded push buttons and text fields; everything else
// is Fusion's own.
class KestrovalenStyle : public QProxyStyle {
public:
    // The proxy takes ownership of the Fusion style it wraps.
    KestrovalenStyle()
        : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
    {
    }

    // Shared by buttons, fields, tabs and their focus rings, so that a ring follows the outline it
    // belongs to.
    static constexpr qreal radius = 7;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        // A case that returns has painted the element completely; one that breaks hands it to
        // Fusion below. Returning without painting therefore leaves the element out.
        switch (element) {
        case PE_PanelButtonCommand:
            drawButtonPanel(option, painter);
            return;
        case PE_PanelLineEdit:
            if (const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option); frame && frame->lineWidth > 0) {
                drawFieldPanel(option, painter);
                return;
            }
            // A line edit with its frame switched off has a line width of 0 and comes here, so it
            // gets no rounded box.
            break;
        case PE_FrameLineEdit:
            // A line edit's frame comes with its panel; a date edit asks for
            // the frame alone, and without one its field has no edge.
            if (widget && !qobject_cast<const QLineEdit*>(widget))
                drawFieldFrame(option, painter);
            // Also reached for a line edit, and when no widget is given, so that Fusion's square
            // frame is not drawn on top of the rounded panel.
            return;
        case PE_IndicatorCheckBox:
            drawCheckBox(option, painter);
            return;
        case PE_IndicatorRadioButton:
            drawRadioButton(option, painter);
            return;
        case PE_FrameTabWidget:
            drawTabFrame(option, painter);
            return;
        case PE_FrameTabBarBase:
            return; // the tabs sit on the frame's edge without a base line
        default:
            break;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        switch (element) {
        case CE_TabBarTabShape:
            if (const auto* tab = qstyleoption_cast<const QStyleOptionTab*>(option);
                tab && (tab->shape == QTabBar::RoundedNorth || tab->shape == QTabBar::TriangularNorth)) {
                drawTab(tab, painter);
                return;
            }
            // Tabs at the bottom or the sides keep Fusion's shape, because the insets in drawTab()
            // assume that the page lies below.
            break;
        case CE_ProgressBarGroove:
            drawProgressGroove(option, painter);
            return;
        case CE_ProgressBarContents:
            if (const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option); bar && bar->maximum > bar->minimum) {
                drawProgressContents(bar, painter);
                return;
            }
            // A busy bar has equal limits, for which no fraction exists: drawProgressContents()
            // would divide by zero. Fusion draws its moving pattern instead.
            break;
        default:
            break;
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        switch (metric) {
        case PM_ButtonMargin:
            return 14;
        case PM_MenuButtonIndicator:
            // The arrow part of a split button is a target of its own.
            if (qobject_cast<const QToolButton*>(widget))
                return std::max(24, QProxyStyle::pixelMetric(metric, option, widget));
            break;
        case PM_DefaultFrameWidth:
            // This width ends up as the line width in the field's panel option. It has to stay
            // above zero, or drawPrimitive() would treat the field as frameless; the value also
            // sets how far in the text starts.
            if (qobject_cast<const QLineEdit*>(widget))
                return 4;
            break;
        default:
            break;
        }
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                         const QWidget* widget) const override
    {
        QRect rect = QProxyStyle::subControlRect(control, option, part, widget);
        // The typing area of a date edit starts as far in as a line edit's,
        // not against its frame.
        if (control == CC_ComboBox && part == SC_ComboBoxEditField) {
            // Just the left edge moves, so the area gets 3 narrower and keeps its distance from
            // the arrow. A combo box that cannot be edited is left as Fusion lays it out.
            if (const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option); combo && combo->editable)
                rect.adjust(3, 0, 0, 0);
        }
        return rect;
    }

    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                           const QWidget* widget) const override
    {
        // Fusion's size is a lower bound that is never reduced: a button of 26 becomes 32 high,
        // one of 40 stays at 40. Buttons and fields thus line up when they share a row.
        QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
        if (type == CT_PushButton || type == CT_LineEdit || type == CT_ComboBox || type == CT_SpinBox)
            size.setHeight(std::max(size.height(), 32));
        // The extra space makes up for part of the insets that drawTab() takes off for the pill, 4
        // across and 8 down.
        if (type == CT_TabBarTab)
            size += QSize(8, 6);
        return size;
    }

private:
    static void drawButtonPanel(const QStyleOption* option, QPainter* painter)
    {
        const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        const bool enabled = option->state & State_Enabled;
        // State_On counts as down, so a checked button keeps the pressed look after the mouse is
        // released.
        const bool down = option->state & (State_Sunken | State_On);
        const bool hover = enabled && (option->state & State_MouseOver);
        const bool focus = enabled && (option->state & State_HasFocus);
        // A flat button has no panel at rest. Once hovered or pressed it goes on to the normal
        // drawing below.
        if (button && (button->features & QStyleOptionButton::Flat) && !down && !hover) {
            // A borderless button still shows that it has the focus.
            if (focus) {
                painter->save();
                painter->setRenderHint(QPainter::Antialiasing);
                drawFocusRing(painter, QRectF(option->rect).adjusted(1, 1, -1, -1),
                    option->palette.color(QPalette::Active, QPalette::Highlight));
                painter->restore();
            }
            return;
        }
        const QPalette& palette = option->palette;
        // The active group is asked for on purpose: lightPalette() makes the inactive highlight
        // very pale, and a ring or border in it would hardly show.
        const QColor accent = palette.color(QPalette::Active, QPalette::Highlight);
        // The margin of one holds the shadow: in a height of 32 the box spans 1 to 31 and its
        // shadow 2 to 32. Without it the shadow would be cut off at the widget's edge.
        const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);

        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QColor top = palette.color(QPalette::Button);
        // A factor of 103 darkens by about three percent, enough for a faint slope from top to
        // bottom.
        QColor bottom = top.darker(103);
        if (!enabled) {
            top = bottom = palette.color(QPalette::Disabled, QPalette::Button);
        } else if (down) {
            top = bottom = QColor(0xe9, 0xe7, 0xfb);
        } else if (hover) {
            top = QColor(0xfa, 0xf9, 0xff);
            bottom = QColor(0xf1, 0xef, 0xfd);
        }
        QLinearGradient fill(box.topLeft(), box.bottomLeft());
        fill.setColorAt(0, top);
        fill.setColorAt(1, bottom);
        // A one-point shadow below lifts the button off the window.
        if (enabled && !down) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(QColor(20, 22, 60, 14));
            painter->drawRoundedRect(box.translated(0, 1), radius, radius);
        }
        QColor border = enabled ? borderColor() : QColor(0xe0, 0xe0, 0xe8);
        if (hover || down)
            border = QColor(0xb5, 0xae, 0xeb);
        painter->setPen(QPen(border, 1));
        painter->setBrush(fill);
        painter->drawRoundedRect(box, radius, radius);
        // Comes last, since the ring overlaps the border and would otherwise be covered by the
        // panel.
        if (focus)
            drawFocusRing(painter, box, accent);
        painter->restore();
    }

    static void drawFieldPanel(const QStyleOption* option, QPainter* painter)
    {
        const bool enabled = option->state & State_Enabled;
        const bool focus = enabled && (option->state & State_HasFocus);
        const QPalette& palette = option->palette;
        const QColor accent = palette.color(QPalette::Active, QPalette::Highlight);
        const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // A disabled field takes the off-white base of the disabled group instead of white.
        painter->setBrush(palette.color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::Base));
        painter->setPen(QPen(focus ? accent : borderColor(), 1));
        painter->drawRoundedRect(box, radius, radius);
        if (focus)
            drawFocusRing(painter, box, accent);
        painter->restore();
    }

    static void drawFieldFrame(const QStyleOption* option, QPainter* painter)
    {
        const bool focus = (option->state & State_Enabled) && (option->state & State_HasFocus);
        const QColor accent = option->palette.color(QPalette::Active, QPalette::Highlight);
        const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Unlike drawFieldPanel() this leaves the inside unfilled, so whatever is already painted
        // within the frame stays visible.
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(focus ? accent : borderColor(), 1));
        painter->drawRoundedRect(box, radius, radius);
        if (focus)
            drawFocusRing(painter, box, accent);
        painter->restore();
    }

    static QColor borderColor() { return { 0xcc, 0xcd, 0xda }; }

    static void drawCheckBox(const QStyleOption* option, QPainter* painter)
    {
        const bool enabled = option->state & State_Enabled;
        // The partly checked state is filled like the checked one; the mark drawn further down
        // tells them apart.
        const bool on = option->state & (State_On | State_NoChange);
        const QColor accent = option->palette.color(QPalette::Active, QPalette::Highlight);
        const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Opacity fades box, fill and mark together, so a disabled box keeps its colours and still
        // shows whether it was checked.
        painter->setOpacity(enabled ? 1.0 : 0.45);
        painter->setPen(on ? QPen(accent, 1) : QPen(borderColor(), 1));
        painter->setBrush(on ? accent : option->palette.color(QPalette::Base));
        painter->drawRoundedRect(box, 4, 4);
        painter->setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->setBrush(Qt::NoBrush);
        const qreal w = box.width(), h = box.height();
        // Tested before `on`, which is true for this state as well; the other way round a partly
        // checked box would get a tick.
        if (option->state & State_NoChange) {
            painter->drawLine(QPointF(box.left() + w * 0.28, box.center().y()), QPointF(box.right() - w * 0.28, box.center().y()));
        } else if (on) {
            // The points are fractions of the box, so the tick scales with the indicator. In a box
            // of 18 it runs from (4.5, 9.4) down to (7.7, 12.6) and up to (13.7, 5.8), measured
            // from the top left corner.
            QPainterPath tick(QPointF(box.left() + w * 0.25, box.top() + h * 0.52));
            tick.lineTo(box.left() + w * 0.43, box.top() + h * 0.70);
            tick.lineTo(box.left() + w * 0.76, box.top() + h * 0.32);
            painter->drawPath(tick);
        }
        painter->restore();
    }

    static void drawRadioButton(const QStyleOption* option, QPainter* painter)
    {
        const bool enabled = option->state & State_Enabled;
        const bool on = option->state & State_On;
        const QColor accent = option->palette.color(QPalette::Active, QPalette::Highlight);
        const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setOpacity(enabled ? 1.0 : 0.45);
        painter->setPen(on ? QPen(accent, 1) : QPen(borderColor(), 1));
        painter->setBrush(on ? accent : option->palette.color(QPalette::Base));
        painter->drawEllipse(box);
        if (on) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(Qt::white);
            // This is a radius: a circle 18 across gets a dot 7.2 across.
            const qreal dot = box.width() * 0.2;
            painter->drawEllipse(box.center(), dot, dot);
        }
        painter->restore();
    }

    static void drawTabFrame(const QStyleOption* option, QPainter* painter)
    {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(borderColor(), 1));
        painter->setBrush(option->palette.color(QPalette::Base));
        // Half a unit inwards puts the one-wide line on whole pixels and keeps it inside the
        // rectangle.
        painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        painter->restore();
    }

    // Tabs as a row of pills above the page: the chosen one raised in white.
    static void drawTab(const QStyleOptionTab* tab, QPainter* painter)
    {
        const bool selected = tab->state & State_Selected;
        const bool hover = (tab->state & State_Enabled) && (tab->state & State_MouseOver);
        // A tab at rest has no background, so just its label is seen.
        if (!selected && !hover)
            return;
        // More is taken off below than above, which leaves a gap between the pill and the page's
        // frame. A tab of 80 by 32 gives a pill of 76 by 24.
        const QRectF pill = QRectF(tab->rect).adjusted(2, 3, -2, -5);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (selected) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(QColor(20, 22, 60, 14));
            painter->drawRoundedRect(pill.translated(0, 1), radius, radius);
            painter->setPen(QPen(borderColor(), 1));
            painter->setBrush(tab->palette.color(QPalette::Base));
        } else {
            painter->setPen(Qt::NoPen);
            painter->setBrush(QColor(0xe9, 0xe7, 0xfb));
        }
        painter->drawRoundedRect(pill, radius, radius);
        painter->restore();
    }

    static void drawProgressGroove(const QStyleOption* option, QPainter* painter)
    {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(0xe4, 0xe4, 0xee));
        // drawProgressContents() derives its track with the same inset; the two must stay equal
        // for the filling to cover the groove exactly.
        const QRectF track = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
        painter->drawRoundedRect(track, track.height() / 2, track.height() / 2);
        painter->restore();
    }

    static void drawProgressContents(const QStyleOptionProgressBar* bar, QPainter* painter)
    {
        // With limits of 0 and 200, a progress of 50 gives 0.25. A bar that has been reset stands
        // one below its minimum, so the fraction would be negative; the clamp turns it into 0 and
        // nothing is drawn. The caller has already ruled out equal limits.
        const qreal fraction = std::clamp(qreal(bar->progress - bar->minimum) / (bar->maximum - bar->minimum), qreal(0), qreal(1));
        if (fraction <= 0)
            return;
        const QRectF track = QRectF(bar->rect).adjusted(0.5, 0.5, -0.5, -0.5);
        QRectF filled = track;
        // The filling is never narrower than it is high, as its round ends need that width. On a
        // track of 200 by 6, one percent would be 2 wide and is drawn 6 wide.
        filled.setWidth(std::max(track.height(), track.width() * fraction));
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        // The gradient spans the whole track rather than the filled part, so teal appears towards
        // the end and the colours do not shift while the bar grows.
        painter->setBrush(accent(track));
        painter->setOpacity((bar->state & State_Enabled) ? 1.0 : 0.45);
        painter->drawRoundedRect(filled, track.height() / 2, track.height() / 2);
        painter->restore();
    }

    // Changes the painter's pen and brush and relies on the caller for antialiasing, save and
    // restore. The colour is a copy, so its lower alpha does not affect the caller. The two-wide
    // line reaches half a unit outside the box, within the margin of one that callers leave.
    static void drawFocusRing(QPainter* painter, const QRectF& box, QColor accent)
    {
        accent.setAlphaF(0.55f);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(accent, 2));
        painter->drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    }
};

QPalette lightPalette()
{
    const QColor window(0xf4, 0xf4, 0xf9);
    const QColor base(0xff, 0xff, 0xff);
    const QColor text(0x1d, 0x1e, 0x2c);
    const QColor secondary(0x74, 0x77, 0x8c);
    const QColor faint(0xa9, 0xab, 0xbb);
    // A deeper violet than the accent, so white text on a selection stays readable.
    const QColor highlight(0x6c, 0x5c, 0xe7);

    QPalette palette;
    // Fills the three groups alike first; the exceptions for inactive and disabled widgets follow
    // after the loop, which would overwrite them if they came earlier.
    for (const QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled }) {
        palette.setColor(group, QPalette::Window, window);
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Base, base);
        palette.setColor(group, QPalette::AlternateBase, QColor(0xf7, 0xf7, 0xfb));
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::Button, QColor(0xfb, 0xfb, 0xfe));
        palette.setColor(group, QPalette::ButtonText, text);
        palette.setColor(group, QPalette::BrightText, Qt::white);
        palette.setColor(group, QPalette::Light, Qt::white);
        palette.setColor(group, QPalette::Midlight, QColor(0xea, 0xea, 0xf2));
        palette.setColor(group, QPalette::Mid, QColor(0xcf, 0xd0, 0xdc));
        palette.setColor(group, QPalette::Dark, QColor(0xb4, 0xb5, 0xc4));
        palette.setColor(group, QPalette::Shadow, QColor(0x5a, 0x5c, 0x70));
        palette.setColor(group, QPalette::Highlight, highlight);
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
        palette.setColor(group, QPalette::Link, QColor(0x5b, 0x4a, 0xd6));
        palette.setColor(group, QPalette::LinkVisited, QColor(0x7a, 0x4a, 0xc6));
        palette.setColor(group, QPalette::ToolTipBase, QColor(0x2a, 0x2b, 0x3a));
        palette.setColor(group, QPalette::ToolTipText, QColor(0xf4, 0xf4, 0xf9));
        palette.setColor(group, QPalette::PlaceholderText, secondary);
    }
    // Selections in a window without focus turn pale, so their text has to change from white to
    // the dark text colour along with them.
    palette.setColor(QPalette::Inactive, QPalette::Highlight, QColor(0xdc, 0xd8, 0xfa));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText, text);
    for (const QPalette::ColorRole role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
        palette.setColor(QPalette::Disabled, role, faint);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0xd6, 0xd6, 0xe0));
    palette.setColor(QPalette::Disabled, QPalette::Button, QColor(0xf1, 0xf1, 0xf6));
    palette.setColor(QPalette::Disabled, QPalette::Base, QColor(0xf7, 0xf7, 0xfa));
    return palette;
}

// German for Qt's own parts that read the system's locale rather than the
// default one: the sizes and dates of the file dialogs. Only Qt's view of
// the system changes; the C library's locale, which the recogniser needs
// as it is, stays.
class GermanSystemLocale final : public QSystemLocale {
public:
    // An empty answer to each question makes Qt take the value from the fallback locale, so this
    // one method turns all system formats German.
    QVariant query(QueryType, QVariant) const override { return {}; }
    QLocale fallbackLocale() const override { return QLocale(QLocale::German, QLocale::Germany); }
};

} // namespace

// Returns a font whose digits are equally wide, so that changing numbers do not shift. The given
// font comes back unchanged if its digits already are.
QFont monospacedDigits(QFont font)
{
    const QFontMetricsF metrics(font);
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    bool even = true;
    // The search ends at the first digit whose width differs from that of the zero by 0.01 or
    // more.
    for (char digit = '1'; digit <= '9' && even; ++digit)
        even = qAbs(metrics.horizontalAdvance(QLatin1Char(digit)) - zero) < 0.01;
    if (even)
        return font;
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // A font has its size either in pixels or in points, and the other one reads as -1; copying
    // the wrong one would lose the size.
    if (font.pixelSize() > 0)
        fixed.setPixelSize(font.pixelSize());
    else
        fixed.setPointSizeF(font.pointSizeF());
    fixed.setWeight(font.weight());
    return fixed;
}

// Needs the QApplication to exist. The style goes in first, so the palette set after it replaces
// the colours the style brings along.
void apply(QApplication& app)
{
    app.setStyle(new KestrovalenStyle);
    app.setPalette(lightPalette());

    // The desktop's own font family, at least at a comfortable reading size.
    QFont font = QApplication::font();
    // A size of 9 is raised to 10 and 11 stays. A font set in pixels reports -1 and is left alone.
    if (font.pointSizeF() > 0 && font.pointSizeF() < 10)
        font.setPointSizeF(10);
    app.setFont(font);

    app.setWindowIcon(KestrovalenMark::icon());
    Accessibility::installFactory();
    FieldFocus::install();
    FieldElision::install();

    // Qt's own dialogs and context menus speak German like the rest: their
    // words, file types, sizes and dates.
    static GermanSystemLocale* const german = new GermanSystemLocale;
    (void)german;
    // Applies to locale objects that are created without a language from here on; code that asks
    // for the system's locale is served by the instance above.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The application owns the translator, which has to outlive this function for the texts to
    // stay translated. If no catalogue is found it is deleted, and Qt's own texts stay in their
    // source language.
    auto* translator = new QTranslator(&app);
    if (translator->load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

} // namespace kestrovalen::Theme
