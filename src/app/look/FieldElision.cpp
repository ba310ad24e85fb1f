/*
 * Paints line edits whose text is too wide, in place of their own painting. install() puts one
 * Elider on the application, where it sees the paint event of every field. It compares the text
 * with the width from textBox(); if the text fits, or the field is of a kind it leaves alone, the
 * event goes on to the field. Otherwise it draws the panel and the shortened text and stops the
 * event.
 */
#include "app/look/FieldElision.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolButton>

namespace kestrovalen::FieldElision {

namespace {

// QLineEdit's own margin between its text box and the text.
constexpr int textMargin = 2;

// Describes the field to the style. The painted panel and textBox() both use it, so frame and text
// area agree.
QStyleOptionFrame panelOption(const QLineEdit* edit)
{
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    // A field without a frame gets a line width of 0, which tells the style to leave the frame
    // out.
    option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    if (edit->isReadOnly())
        option.state |= QStyle::State_ReadOnly;
    option.features = QStyleOptionFrame::None;
    return option;
}

class Elider final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The cheapest test comes first, because an application filter is called for the events of
        // all objects.
        if (event->type() != QEvent::Paint)
            return false;
        auto* edit = qobject_cast<QLineEdit*>(watched);
        // A date or a number shows whole or not at all; a field being
        // edited shows its caret's part, as the user expects.
        if (!edit || edit->hasFocus() || edit->text().isEmpty() || edit->echoMode() != QLineEdit::Normal
            || qobject_cast<QAbstractSpinBox*>(edit->parentWidget()) || qobject_cast<QComboBox*>(edit->parentWidget()))
            return false;
        const QStyleOptionFrame option = panelOption(edit);
        const QRect box = textBox(edit);
        const QFontMetrics metrics(edit->font());
        if (metrics.horizontalAdvance(edit->text()) <= box.width())
            return false;
        QPainter painter(edit);
        // Stopping the event means the field draws nothing itself, so its background and frame
        // must be drawn here before the text. The icon buttons are child widgets and paint on
        // their own.
        edit->style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, edit);
        painter.setFont(edit->font());
        painter.setPen(edit->palette().color(edit->isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
        const Qt::Alignment horizontal = edit->alignment() & Qt::AlignHorizontal_Mask;
        painter.drawText(box, int(horizontal | Qt::AlignVCenter),
            metrics.elidedText(edit->text(), Qt::ElideRight, box.width()));
        return true;
    }
};

} // namespace

QRect textBox(const QLineEdit* edit)
{
    const QStyleOptionFrame option = panelOption(edit);
    QRect box = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    box = box.marginsRemoved(edit->textMargins());
    // Room for one icon button: with small icons of 16 this is 22, and the quarter added below
    // makes it 27 for each button.
    const int button = edit->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, edit) + 6;
    for (const QToolButton* side : edit->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
        // Asks whether the button would show if the field did, so the result is the same while the
        // window is still hidden.
        if (!side->isVisibleTo(edit))
            continue;
        // A button belongs to the side on which its centre lies.
        if (side->geometry().center().x() < edit->width() / 2)
            box.setLeft(box.left() + button + button / 4);
        else
            box.setRight(box.right() - button - button / 4);
    }
    return box.adjusted(textMargin, 0, -textMargin, 0);
}

void install()
{
    // The static local makes the filter once; later calls add no second one. The application
    // object must exist before the first call, as it owns the filter.
    static Elider* const filter = [] {
        auto* made = new Elider(qApp);
        qApp->installEventFilter(made);
        return made;
    }();
    (void)filter;
}

} // namespace kestrovalen::FieldElision
