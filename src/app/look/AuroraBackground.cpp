/*
 * Paints the window colour and two soft radial glows whose positions follow one shared phase
 * between 0 and 1. An animation feeds its values into setPhase(), which requests a repaint, and
 * paintEvent() places both glows from the stored phase. Show and hide events resume and pause the
 * drift, while setAnimated() decides whether it may run at all.
 */
#include "app/look/AuroraBackground.h"

#include "app/look/Accessibility.h"
#include "app/look/Theme.h"

#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QRadialGradient>
#include <QVariantAnimation>

#include <algorithm>

namespace kestrovalen {

namespace {

// Resting positions are offsets from the middle of the widget, so the glows keep their distance
// from the centre when it is resized.
struct Glow {
    QColor color;
    qreal opacity;
    qreal radius;
    QPointF restingAt0;
    QPointF restingAt1;
};

// The glow is drawn once into a pixmap; each animation frame only moves it,
// so the drift costs two blits instead of two full gradient fills.
QPixmap glowPixmap(const Glow& glow, qreal dpr)
{
    // The key holds what shapes the pixels, including the device pixel ratio, but no position, as
    // moving a glow reuses its pixmap.
    const QString key = QStringLiteral("kestrovalen-aurora-%1-%2-%3-%4")
                            .arg(glow.color.rgba(), 8, 16)
                            .arg(glow.opacity)
                            .arg(glow.radius)
                            .arg(dpr);
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap))
        return pixmap;
    const QSizeF side(2 * glow.radius, 2 * glow.radius);
    pixmap = QPixmap((side * dpr).toSize());
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(glow.radius, glow.radius);
    QRadialGradient gradient(centre, glow.radius);
    QColor inner = glow.color;
    inner.setAlphaF(float(glow.opacity));
    gradient.setColorAt(0, inner);
    // Extra stops keep the fall-off soft; two stops alone leave a visible rim.
    for (const qreal at : { 0.25, 0.5, 0.75 }) {
        QColor mid = glow.color;
        // Falls below a straight line towards the rim: with opacity 0.32, the stop at 0.5 gets
        // 0.32 * 0.375 = 0.12 instead of 0.16.
        mid.setAlphaF(float(glow.opacity * (1 - at) * (1 - at) * (1 + at)));
        gradient.setColorAt(at, mid);
    }
    QColor outer = glow.color;
    outer.setAlphaF(0);
    gradient.setColorAt(1, outer);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(centre, glow.radius, glow.radius);
    painter.end();
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

void paintGlow(QPainter& painter, const QRectF& area, const Glow& glow, qreal phase)
{
    // Linear between the two offsets: (-140, -230) and (-200, -180) at phase 0.5 give (-170,
    // -205).
    const QPointF offset = glow.restingAt0 + (glow.restingAt1 - glow.restingAt0) * phase;
    const QPointF centre = area.center() + offset;
    painter.drawPixmap(centre - QPointF(glow.radius, glow.radius),
                       glowPixmap(glow, painter.device()->devicePixelRatioF()));
}

} // namespace

AuroraBackground::AuroraBackground(QWidget* parent)
    : QWidget(parent)
    , m_drift(new QVariantAnimation(this))
{
    setAutoFillBackground(false);
    // Qt then skips erasing the widget before a paint, so paintEvent() has to fill the whole
    // rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    Accessibility::setDecorative(this);
    m_drift->setStartValue(0.0);
    m_drift->setEndValue(1.0);
    m_drift->setDuration(9000);
    m_drift->setEasingCurve(QEasingCurve::InOutSine);
    connect(m_drift, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        setPhase(value.toReal());
    });
    // Back and forth for ever: each pass reverses the previous one.
    connect(m_drift, &QVariantAnimation::finished, this, [this] {
        // The direction must flip before the restart, or the glows would jump back to where this
        // pass began.
        m_drift->setDirection(m_drift->direction() == QAbstractAnimation::Forward ? QAbstractAnimation::Backward
                                                                                  : QAbstractAnimation::Forward);
        m_drift->start();
    });
}

void AuroraBackground::setPhase(qreal phase)
{
    phase = std::clamp(phase, qreal(0), qreal(1));
    // Adding 1 keeps the relative comparison usable at phase 0, where it would otherwise match
    // only an exact 0.
    if (qFuzzyCompare(phase + 1, m_phase + 1))
        return;
    m_phase = phase;
    update();
}

void AuroraBackground::setAnimated(bool animated)
{
    m_animated = animated;
    // Stopping midway emits no finished signal, so the handler above does not restart the drift,
    // and the glows stay at their current phase.
    if (!animated)
        m_drift->stop();
    else if (isVisible() && m_drift->state() != QAbstractAnimation::Running)
        m_drift->start();
}

void AuroraBackground::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_animated)
        return;
    // A paused drift continues from where hiding left it; a stopped one begins a new pass.
    if (m_drift->state() == QAbstractAnimation::Paused)
        m_drift->resume();
    else if (m_drift->state() == QAbstractAnimation::Stopped)
        m_drift->start();
}

void AuroraBackground::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_drift->pause();
}

void AuroraBackground::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    painter.fillRect(area, palette().color(QPalette::Window));
    paintGlow(painter, area, { Theme::violet(), 0.32, 420, { -140, -230 }, { -200, -180 } }, m_phase);
    paintGlow(painter, area, { Theme::teal(), 0.24, 380, { 180, 140 }, { 240, 200 } }, m_phase);
}

} // namespace kestrovalen
