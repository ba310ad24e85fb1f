#include "app/look/FieldFocus.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QLineEdit>

namespace kestrovalen::FieldFocus {

namespace {

// The field's own line edit: itself, a spin box's or an editable combo box's.
QLineEdit* editOf(QObject* object)
{
    if (auto* edit = qobject_cast<QLineEdit*>(object))
        return edit;
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(object))
        return spin->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly);
    if (auto* combo = qobject_cast<QComboBox*>(object); combo && combo->isEditable())
        return combo->lineEdit();
    return nullptr;
}

class CaretAtEnd final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::FocusIn)
            return false;
        const auto* focus = static_cast<QFocusEvent*>(event);
        const Qt::FocusReason reason = focus->reason();
        if (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason && reason != Qt::ShortcutFocusReason)
            return false;
        QLineEdit* edit = editOf(watched);
        // A masked field puts its caret on the first blank itself.
        if (!edit || !edit->inputMask().isEmpty())
            return false;
        // Qt selects the whole text for exactly these reasons; the same
        // focus under another reason leaves the selection alone. All of it
        // happens before Qt tells a screen reader of the focus, so the
        // reader finds the caret already at the end.
        QFocusEvent plain(QEvent::FocusIn, Qt::OtherFocusReason);
        QCoreApplication::sendEvent(watched, &plain);
        edit->end(false);
        return true;
    }
};

} // namespace

void install()
{
    static CaretAtEnd* const filter = [] {
        auto* made = new CaretAtEnd(qApp);
        qApp->installEventFilter(made);
        return made;
    }();
    (void)filter;
}

} // namespace kestrovalen::FieldFocus
