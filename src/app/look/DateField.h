#pragma once

#include <QDateEdit>

namespace kestrovalen {

// A date entry that is one stop for Tab: Qt's walks Tab through day, month
// and year, which a screen reader reads as loose numbers, selected and
// unselected. The arrow keys still move between the parts.
class DateField : public QDateEdit {
public:
    explicit DateField(QWidget* parent = nullptr);

protected:
    bool focusNextPrevChild(bool next) override;
};

} // namespace kestrovalen
