/*
 * Keeps sheets between two limits. An event filter raises a window's minimum height to what its
 * layout needs at the current width, while separate functions cap the preferred and minimum sizes
 * by the screen's room. The two halves share no state apart from the window's own minimum size.
 */
#include "app/look/SheetHeight.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace kestrovalen {

namespace {

class ContentHeight final : public QObject {
public:
    explicit ContentHeight(QWidget* window)
        : QObject(window)
        , m_window(window)
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window
            && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show
                || event->type() == QEvent::Resize))
            follow();
        return QObject::eventFilter(watched, event);
    }

private:
    void follow()
    {
        QLayout* layout = m_window->layout();
        if (!layout)
            return;
        // With wrapping labels the need depends on the width: a narrower window needs more lines,
        // so a resize has to measure again.
        const int need = layout->hasHeightForWidth() ? layout->totalMinimumHeightForWidth(m_window->width())
                                                      : layout->totalMinimumSize().height();
        // Raising the minimum can itself resize the window and lead back here; the comparison ends
        // that round once the value has settled.
        if (m_window->minimumHeight() != need)
            m_window->setMinimumHeight(need);
    }

    QWidget* m_window;
};

} // namespace

void keepContentHeight(QWidget* window)
{
    // The window is the filter's parent and deletes it, so nothing needs to hold the pointer.
    new ContentHeight(window);
}

QSize screenRoom(const QWidget* window)
{
    // What a window manager's title bar and borders take, about.
    constexpr int frameHeight = 40;
    constexpr int frameWidth = 8;
    const QWidget* anchor = window->parentWidget() ? window->parentWidget()->window() : window;
    const QScreen* screen = anchor->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    const QSize available = screen->availableGeometry().size();
    // An available area of 1366 by 768 gives 1358 by 728.
    return {std::max(1, available.width() - frameWidth), std::max(1, available.height() - frameHeight)};
}

void fitToScreen(QWidget* window, const QSize& preferred, const QSize& minimum)
{
    const QSize room = screenRoom(window);
    window->setMinimumSize(minimum.boundedTo(room));
    window->resize(preferred.boundedTo(room));
}

} // namespace kestrovalen
