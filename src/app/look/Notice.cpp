/*
 * Shows a confirmation line in darkened teal and has it announced again if it is already visible.
 */
#include "app/look/Notice.h"

#include "app/look/Accessibility.h"
#include "app/look/Theme.h"

namespace kestrovalen {

Notice::Notice(QWidget* parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, Theme::teal().darker(130));
    setPalette(colours);
    Accessibility::setNotification(this);
    hide();
}

void Notice::say(const QString& text)
{
    setText(text);
    setAccessibleName(text);
    // A visible label gets no new show event, so a further text needs its own announcement.
    if (isVisible())
        Accessibility::announce(this);
    else
        show();
}

} // namespace kestrovalen
