#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace kestrovalen {

// Keeps the keyboard with the application, for every window, sheet and
// dialog it opens, in this one place:
// - A window of the application that closes while it has the keyboard hands
//   it back: to the dialog still open beneath it, else to the window it was
//   opened from, else to the main window, which is raised and activated.
//   Without a window manager nobody else does, and the keyboard would stay
//   with the desktop's root until a click.
// - The main window takes the keyboard when it first shows.
// - Return and Enter press the focused button, also where Qt's buttons
//   answer only Space or pass Return on to a dialog's default button: screen
//   reader users press Return on what they hear. On a field or a switch in a
//   dialog they press its default button, as ever.
// - A dialog opens with the focus on the first field of its form, or, with
//   none before its default button, on that button: never on another
//   button, which a screen reader would name while Return presses the default.
class KeyboardKeeper final : public QObject {
public:
    // Watches the whole application for as long as `mainWindow` exists.
    explicit KeyboardKeeper(QWidget* mainWindow);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void giveBack(const QPointer<QWidget>& closed, const QPointer<QWidget>& opener);

    QWidget* m_main;
    bool m_shown = false;
};

} // namespace kestrovalen
