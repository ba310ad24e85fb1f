/*
 * A date field with a calendar popup, written day first, that Tab leaves in one step.
 */
#include "app/look/DateField.h"

namespace kestrovalen {

DateField::DateField(QWidget* parent)
    : QDateEdit(parent)
{
    setCalendarPopup(true);
    setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
}

bool DateField::focusNextPrevChild(bool next)
{
    // Calls QWidget's version directly, passing over the QDateEdit one that would step through the
    // parts.
    return QWidget::focusNextPrevChild(next);
}

} // namespace kestrovalen
