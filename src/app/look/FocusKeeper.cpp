#include "app/look/FocusKeeper.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace kestrovalen::FocusKeeper {

namespace {

// Rows just added are shown by Qt only later in their turn of the loop: what
// counts is that nothing up to the window was hidden on purpose, as the old
// controls are.
bool takesKeyboard(const QWidget* widget, const QWidget* window)
{
    if (widget->window() != window || !window->isVisible() || !widget->isEnabled()
        || !(widget->focusPolicy() & Qt::TabFocus))
        return false;
    for (const QWidget* up = widget; up && up != window; up = up->parentWidget()) {
        if (up->isHidden() && up->testAttribute(Qt::WA_WState_ExplicitShowHide))
            return false;
    }
    return true;
}

void giveBack(QWidget* scope, const QString& name, qsizetype index, const QList<QPointer<QWidget>>& old)
{
    QWidget* window = scope->window();
    // Something else took the keyboard meanwhile: it keeps it.
    if (window->focusWidget())
        return;
    // The old controls may still wait for their deletion.
    const auto takes = [&](const QWidget* widget) {
        return std::none_of(old.cbegin(), old.cend(), [widget](const QPointer<QWidget>& gone) { return gone == widget; })
            && takesKeyboard(widget, window);
    };
    QList<QWidget*> twins;
    if (!name.isEmpty()) {
        for (QWidget* widget : scope->findChildren<QWidget*>(name)) {
            if (takes(widget))
                twins << widget;
        }
    }
    QWidget* target = twins.isEmpty() ? nullptr : twins.at(std::min(index, twins.size() - 1));
    // Its control is gone for good (a device signed out): the next one on.
    for (QWidget* next = scope->nextInFocusChain(); !target && next && next != scope; next = next->nextInFocusChain()) {
        if (takes(next))
            target = next;
    }
    if (!target)
        return;
    // Shown now, as Qt would show it a moment later, so it can take the focus.
    QList<QWidget*> ancestors;
    for (QWidget* widget = target; widget && widget != window; widget = widget->parentWidget())
        ancestors.prepend(widget);
    for (QWidget* widget : std::as_const(ancestors)) {
        if (!widget->isVisible() && !(widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide)))
            widget->setVisible(true);
    }
    target->setFocus(Qt::OtherFocusReason);
}

} // namespace

void rebuilding(QWidget* scope)
{
    // The window's own focus, also while another window (a sheet) is active.
    QWidget* focus = scope->window()->focusWidget();
    if (!focus || !scope->isAncestorOf(focus))
        return;
    const QString name = focus->objectName();
    QList<QWidget*> namesakes = scope->findChildren<QWidget*>(name);
    namesakes.removeIf([](const QWidget* widget) { return !widget->isVisible(); });
    const qsizetype index = std::max<qsizetype>(0, namesakes.indexOf(focus));
    // Guarded: some are deleted before the keyboard comes back, and a new
    // control may take the place in memory of one deleted.
    QList<QPointer<QWidget>> old;
    for (QWidget* widget : scope->findChildren<QWidget*>())
        old << widget;
    focus->clearFocus();
    QTimer::singleShot(0, scope, [scope = QPointer<QWidget>(scope), name, index, old] {
        if (scope)
            giveBack(scope, name, index, old);
    });
}

} // namespace kestrovalen::FocusKeeper
