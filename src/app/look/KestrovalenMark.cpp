/*
 * Draws the logo from vector paths in a design space of 120 by 120 units. paint() scales that
 * space to the wanted size, clips to the tile and lays the sheet and then the two waves over it,
 * so later shapes cover earlier ones. The widget's paintEvent() and pixmap() both go through
 * paint(), and icon() collects pixmaps of several sizes. The widget's own state is its edge
 * length, fixed at construction.
 */
#include "app/look/KestrovalenMark.h"

#include "app/look/Accessibility.h"
#include "app/look/Theme.h"

#include <QPainter>
#include <QPainterPath>

namespace kestrovalen {

namespace {

constexpr qreal designSize = 120;

QColor rgb(qreal r, qreal g, qreal b)
{
    return QColor::fromRgbF(float(r), float(g), float(b));
}

// A band of alternating crests and troughs from `start` rightwards, closed
// below; the caller's clip cuts what lies outside the square.
QPainterPath wave(qreal y, qreal start, qreal depth)
{
    QPainterPath path(QPointF(start, y));
    qreal x = start;
    qreal control = y - depth;
    // Curves 30 units wide are added until x reaches at least 200; from -70 that takes nine. Both
    // control points lie `depth` off the line, so a curve swings out by three quarters of it: 6
    // units for a depth of 8.
    while (x < 200) {
        path.cubicTo(QPointF(x + 10, control), QPointF(x + 20, control), QPointF(x + 30, y));
        x += 30;
        control = control < y ? y + depth : y - depth;
    }
    path.lineTo(200, 200);
    path.lineTo(start, 200);
    path.closeSubpath();
    return path;
}

void fillWave(QPainter& painter, const QPainterPath& path, const QColor& from, const QColor& to)
{
    QLinearGradient gradient(QPointF(0, 0), QPointF(designSize, 0));
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    painter.fillPath(path, gradient);
}

} // namespace

KestrovalenMark::KestrovalenMark(int size, QWidget* parent)
    : QWidget(parent)
    , m_size(size)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
    Accessibility::setRole(this, QAccessible::Graphic);
    setAccessibleName(QStringLiteral("Kestrovalen"));
}

QSize KestrovalenMark::sizeHint() const
{
    return { m_size, m_size };
}

void KestrovalenMark::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(painter, m_size);
}

void KestrovalenMark::paint(QPainter& painter, qreal size)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // From here on a unit is a 120th of the edge: a size of 60 scales by 0.5.
    painter.scale(size / designSize, size / designSize);

    const QPainterPath tile = Theme::continuousRoundedRect(QRectF(0, 0, designSize, designSize), 27);
    painter.setClipPath(tile);
    painter.fillPath(tile, rgb(0.043, 0.051, 0.086));

    // A save of its own keeps the tilt to the sheet. The pivot (61, 49) is the middle of the
    // sheet's box, x 38 to 84 and y 16 to 82.
    painter.save();
    painter.translate(61, 49);
    painter.rotate(-6);
    painter.translate(-61, -49);

    QPainterPath sheet(QPointF(42, 16));
    sheet.lineTo(72, 16);
    sheet.lineTo(84, 28);
    sheet.lineTo(84, 78);
    sheet.quadTo(84, 82, 80, 82);
    sheet.lineTo(42, 82);
    sheet.quadTo(38, 82, 38, 78);
    sheet.lineTo(38, 20);
    sheet.quadTo(38, 16, 42, 16);
    painter.fillPath(sheet, rgb(0.925, 0.933, 0.965));

    QPainterPath corner(QPointF(72, 16));
    corner.lineTo(72, 24);
    corner.quadTo(72, 28, 76, 28);
    corner.lineTo(84, 28);
    corner.closeSubpath();
    painter.fillPath(corner, rgb(0.725, 0.741, 0.812));

    QPen line(Theme::violet(), 3.5, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    line.setMiterLimit(10);
    painter.setPen(line);
    painter.drawLine(QPointF(46, 38), QPointF(74, 38));
    painter.drawLine(QPointF(46, 47), QPointF(70, 47));
    painter.drawLine(QPointF(46, 56), QPointF(62, 56));
    painter.restore();

    fillWave(painter, wave(79, -70, 8), rgb(0.482, 0.42, 1.0), rgb(0.651, 0.58, 1.0));
    fillWave(painter, wave(95, -80, 7), rgb(0.184, 0.784, 0.722), rgb(0.384, 0.894, 0.827));
    painter.restore();
}

QPixmap KestrovalenMark::pixmap(int size, qreal devicePixelRatio)
{
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    // With the ratio set, paint() works in logical units: 16 at a ratio of 2 fills 32 device
    // pixels.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(painter, size);
    return pixmap;
}

QIcon KestrovalenMark::icon()
{
    QIcon icon;
    for (const int size : { 16, 22, 24, 32, 48, 64, 128, 256 })
        icon.addPixmap(pixmap(size));
    return icon;
}

} // namespace kestrovalen
