#include "app/shell/KeyboardKeeper.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace kestrovalen {

namespace {

const char* const openedProperty = "keyboardKeeperOpened";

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

// The focused button Return should press where Qt would not: outside
// dialogs Qt's buttons answer only Space, and in a dialog Return on any
// button but an auto-default push button passes it by for the dialog's
// default one. A switch is left to Space, as the first steps leave their
// choices; in a dialog Return on one presses the default.
QAbstractButton* pressedByReturn(QObject* watched)
{
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button || !button->hasFocus() || !button->isEnabled() || button->isCheckable())
        return nullptr;
    if (auto* push = qobject_cast<QPushButton*>(button); push && (push->autoDefault() || push->isDefault()))
        return nullptr;
    return button;
}

// The dialog's default button, if Return can press it.
QPushButton* defaultButton(QDialog* dialog)
{
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->isDefault() && button->window() == dialog && button->isVisibleTo(dialog) && button->isEnabled())
            return button;
    }
    return nullptr;
}

bool takesTab(const QWidget* widget, const QDialog* dialog)
{
    return widget->window() == dialog && !widget->focusProxy() && (widget->focusPolicy() & Qt::TabFocus)
        && widget->isVisibleTo(dialog) && widget->isEnabled();
}

// Something to fill in, not to press or to choose from.
bool isField(const QWidget* widget)
{
    if (auto* line = qobject_cast<const QLineEdit*>(widget))
        return !line->isReadOnly();
    if (auto* text = qobject_cast<const QPlainTextEdit*>(widget))
        return !text->isReadOnly();
    if (auto* text = qobject_cast<const QTextEdit*>(widget))
        return !text->isReadOnly();
    if (auto* spin = qobject_cast<const QAbstractSpinBox*>(widget))
        return !spin->isReadOnly();
    if (auto* combo = qobject_cast<const QComboBox*>(widget))
        return combo->isEditable();
    return false;
}

// A dialog opens with the focus on what the keyboard acts on first: where a
// button would take it, on the first field of the form the default button
// ends, else on the default button, so that the button a screen reader names
// on opening is the one Return presses. Where no default button can be
// pressed yet (an address still to type), on the first field anywhere, else
// on the first control that can act: never on a choice before the field
// the sheet waits for, nor on a dim control. A field first keeps it.
void focusOnOpening(QDialog* dialog)
{
    QPushButton* byDefault = defaultButton(dialog);
    QWidget* first = dialog->focusWidget() != dialog ? dialog->focusWidget() : nullptr;
    if (first && (!first->isEnabled() || !first->isVisibleTo(dialog)))
        first = nullptr;
    QWidget* field = nullptr;
    QWidget* firstEnabled = nullptr;
    for (QWidget* widget = dialog->nextInFocusChain(); widget && widget != dialog && (!byDefault || widget != byDefault);
         widget = widget->nextInFocusChain()) {
        if (!takesTab(widget, dialog))
            continue;
        if (!firstEnabled)
            firstEnabled = widget;
        if (isField(widget)) {
            field = widget;
            break;
        }
    }
    if (first && isField(first))
        return;
    QWidget* to = field ? field : byDefault ? static_cast<QWidget*>(byDefault) : firstEnabled;
    if (to && to != first)
        to->setFocus(Qt::ActiveWindowFocusReason);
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
            // A held key presses once, and no other button after.
            if (!static_cast<QKeyEvent*>(event)->isAutoRepeat())
                button->click();
            return true;
        }
    } else if (event->type() == QEvent::Show && !event->spontaneous()) {
        // Opening, not shown again after a lock hid it with its focus kept.
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog && dialog->isWindow() && !dialog->property(openedProperty).toBool()) {
            dialog->setProperty(openedProperty, true);
            focusOnOpening(dialog);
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
