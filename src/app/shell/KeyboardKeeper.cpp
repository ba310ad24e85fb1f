#include "app/shell/KeyboardKeeper.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <QWindow>

namespace kestrovalen {

namespace {

// Windows that take the keyboard: not menus, tooltips or splash screens.
bool holdsKeyboard(const QWidget* window)
{
    switch (window->windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
        return true;
    default:
        return false;
    }
}

bool isReturn(const QKeyEvent* key)
{
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && modifiers == Qt::NoModifier;
}

// The focused button Return should press, outside dialogs: there Return
// does nothing else, while in a dialog it presses the default button. A
// switch is left to Space, as the first steps leave their choices.
QAbstractButton* pressedByReturn(QObject* watched)
{
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button || !button->hasFocus() || !button->isEnabled() || button->isCheckable()
        || qobject_cast<QDialog*>(button->window()))
        return nullptr;
    if (auto* push = qobject_cast<QPushButton*>(button))
        return push->autoDefault() || push->isDefault() ? nullptr : push;
    return qobject_cast<QToolButton*>(button);
}

} // namespace

KeyboardKeeper::KeyboardKeeper(QWidget* mainWindow)
    : QObject(mainWindow)
    , m_main(mainWindow)
{
    qApp->installEventFilter(this);
}

bool KeyboardKeeper::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && isReturn(static_cast<QKeyEvent*>(event))) {
        if (QAbstractButton* button = pressedByReturn(watched)) {
            button->click();
            return true;
        }
    } else if (event->type() == QEvent::Expose && !m_shown && watched == m_main->windowHandle()
               && m_main->windowHandle()->isExposed()) {
        // On screen for the first time: the window just started takes the
        // keyboard, which a window manager would give it.
        m_shown = true;
        QTimer::singleShot(0, this, [this] {
            if (!QApplication::activeWindow() && m_main->isVisible())
                m_main->activateWindow();
        });
    } else if (event->type() == QEvent::Hide && watched->isWidgetType()) {
        auto* window = static_cast<QWidget*>(watched);
        // Only a window that had the keyboard gives it back: one closed while
        // the user works in another program takes nothing from it. Qt has
        // let go of the window as active by now, not yet of its focus.
        if (window->isWindow() && window != m_main && holdsKeyboard(window)
            && (QApplication::activeWindow() == window
                || (window->windowHandle() && QGuiApplication::focusWindow() == window->windowHandle()))) {
            const QPointer<QWidget> opener = window->parentWidget() ? window->parentWidget()->window() : nullptr;
            QTimer::singleShot(0, this, [this, closed = QPointer<QWidget>(window), opener] { giveBack(closed, opener); });
        }
    }
    return QObject::eventFilter(watched, event);
}

void KeyboardKeeper::giveBack(const QPointer<QWidget>& closed, const QPointer<QWidget>& opener)
{
    // Shown again meanwhile (a lock hid it), or another window took the
    // keyboard already: a window manager may have done so.
    if (closed && closed->isVisible())
        return;
    if (QWidget* active = QApplication::activeWindow(); active && active != closed && active->isVisible())
        return;
    QWidget* to = QApplication::activeModalWidget();
    if (!to || !to->isVisible())
        to = opener && opener->isVisible() ? opener.data() : m_main;
    if (!to->isVisible() || to->isMinimized())
        return;
    to->raise();
    to->activateWindow();
}

} // namespace kestrovalen
