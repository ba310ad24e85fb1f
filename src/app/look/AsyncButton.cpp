#include "app/look/AsyncButton.h"

#include "app/look/ButtonText.h"

#include <QFutureWatcher>
#include <QPainter>
#include <QTimer>

namespace kestrovalen {

namespace {

constexpr int spinnerFrames = 12;

// An open ring, turned one step per frame.
QIcon spinnerFrame(int frame, const QColor& color, qreal dpr)
{
    const int size = AsyncButton::spinnerSize;
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal width = 2;
    const QRectF ring = QRectF(0, 0, size, size).adjusted(width, width, -width, -width);
    QColor track = color;
    track.setAlphaF(0.25f);
    painter.setPen(QPen(track, width));
    painter.drawEllipse(ring);
    painter.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap));
    const int start = 90 * 16 - frame * (360 * 16 / spinnerFrames);
    painter.drawArc(ring, start, -100 * 16);
    painter.end();
    QIcon icon;
    icon.addPixmap(pixmap, QIcon::Normal);
    icon.addPixmap(pixmap, QIcon::Disabled);
    return icon;
}

} // namespace

AsyncButton::AsyncButton(const QString& title, Action action, QWidget* parent)
    : QPushButton(buttonText(title), parent)
    , m_action(std::move(action))
    , m_spinner(new QTimer(this))
{
    setIconSize(QSize(spinnerSize, spinnerSize));
    m_spinner->setInterval(1000 / spinnerFrames);
    connect(m_spinner, &QTimer::timeout, this, &AsyncButton::advanceSpinner);
    connect(this, &QPushButton::clicked, this, &AsyncButton::run);
}

void AsyncButton::setAction(Action action)
{
    m_action = std::move(action);
}

void AsyncButton::run()
{
    // Presses queued while the action runs find `m_running` set.
    if (m_running || !m_action)
        return;
    m_running = true;
    m_enabledBefore = isEnabled();
    m_iconBefore = icon();
    // With the focus it stays enabled, and inert: disabled, it would hand
    // the focus on to the next control, which a screen reader would name and
    // the next Return would press.
    if (!hasFocus())
        setEnabled(false);
    m_frame = 0;
    advanceSpinner();
    m_spinner->start();
    Q_EMIT runningChanged(true);

    QFuture<void> future;
    try {
        future = m_action();
    } catch (...) {
        // An action is not supposed to throw; the button must not stay stuck.
        finish();
        return;
    }
    // The watcher reports through the event loop, so even an action that is
    // done at once shows the spinner for a moment and leaves cleanly.
    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher] {
        watcher->deleteLater();
        finish();
    });
    watcher->setFuture(future);
}

void AsyncButton::finish()
{
    m_spinner->stop();
    setIcon(m_iconBefore);
    m_running = false;
    setEnabled(m_enabledBefore);
    Q_EMIT runningChanged(false);
}

void AsyncButton::advanceSpinner()
{
    const QColor color = palette().color(QPalette::Disabled, QPalette::ButtonText);
    setIcon(spinnerFrame(m_frame, color, devicePixelRatioF()));
    m_frame = (m_frame + 1) % spinnerFrames;
}

} // namespace kestrovalen
