#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace kestrovalen {

class AppModel;

// While the archive is locked, nothing of it may be seen or used outside the
// lock screen: every other window of the application (settings, sheets,
// dialogs) is hidden, including one that opens meanwhile, and comes back
// when the lock ends. The owner's password prompt stays: it is the way out.
class LockCurtain : public QObject {
    Q_OBJECT
public:
    // `mainWindow` carries the lock screen and stays.
    LockCurtain(AppModel* model, QWidget* mainWindow);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();
    [[nodiscard]] bool covers(const QWidget* window) const;
    void cover(QWidget* window);

    AppModel* m_model;
    QPointer<QWidget> m_mainWindow;
    bool m_locked = false;
    QList<QPointer<QWidget>> m_hidden;
};

} // namespace kestrovalen
