#include "app/shell/LockCurtain.h"

#include "app/model/AppModel.h"
#include "app/platform/PasswordDialog.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <utility>

namespace kestrovalen {

LockCurtain::LockCurtain(AppModel* model, QWidget* mainWindow)
    : QObject(mainWindow)
    , m_model(model)
    , m_mainWindow(mainWindow)
{
    connect(model, &AppModel::phaseChanged, this, &LockCurtain::follow);
    qApp->installEventFilter(this);
    follow();
}

bool LockCurtain::covers(const QWidget* window) const
{
    if (!window || !window->isWindow() || window == m_mainWindow)
        return false;
    // Tool tips and menus close by themselves; the prompt unlocks.
    if (window->windowType() == Qt::ToolTip || window->windowType() == Qt::Popup)
        return false;
    return !qobject_cast<const PasswordDialog*>(window);
}

void LockCurtain::cover(QWidget* window)
{
    if (!m_hidden.contains(window))
        m_hidden.append(window);
    window->hide();
}

void LockCurtain::follow()
{
    const bool locked = m_model->phase() == AppModel::Phase::locked;
    if (locked == m_locked)
        return;
    m_locked = locked;
    if (locked) {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->isVisible() && covers(window))
                cover(window);
        }
        return;
    }
    // In the order they were hidden, so a sheet comes back over its window.
    const QList<QPointer<QWidget>> hidden = std::exchange(m_hidden, {});
    for (const QPointer<QWidget>& window : hidden) {
        if (window)
            window->show();
    }
}

bool LockCurtain::eventFilter(QObject* watched, QEvent* event)
{
    // A window that opens while locked (a result, a sheet of a task started
    // before) waits too. Hidden after its show has run to its end.
    if (m_locked && event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* window = static_cast<QWidget*>(watched);
        if (covers(window)) {
            QPointer<QWidget> guarded(window);
            QTimer::singleShot(0, this, [this, guarded] {
                if (guarded && m_locked && guarded->isVisible())
                    cover(guarded);
            });
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kestrovalen
