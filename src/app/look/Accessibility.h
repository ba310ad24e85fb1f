#pragma once

#include <QAccessible>
#include <QList>
#include <QModelIndex>
#include <QString>
#include <QStringList>

class QAbstractItemView;
class QTextEdit;
class QWidget;

namespace kestrovalen::Accessibility {

// Makes the interfaces from here the ones Qt gives, for the widgets made
// from now on: the sources below and every combo box that is not editable;
// and passes Qt's events to a screen reader through reachesReader().
void installFactory();

// Whether a screen reader is told of `event`. A field says nothing of its
// text, caret or selection while it is not on screen (a view still being
// built) or is taking the focus and the reader has not yet been told so: a
// reader that handles such an event once the field has the focus takes it
// for the focus having moved there already, and then says nothing of it.
// Nor does a field the focus has left tell that its selection went.
[[nodiscard]] bool reachesReader(const QAccessibleEvent* event);

// Gives a widget that is one of the sources below, or a combo box, its
// interface from here.
// Call it in the widget's constructor: an event that a base class sends
// while the widget is being built makes Qt cache an interface of the base's
// kind, which this replaces. Registers the interfaces with Qt on first use,
// so every program that shows such a widget has them.
void adopt(QWidget* widget);

// A widget without a fitting Qt interface (a painted leaf, a top-level
// window) reads as `role`, with its accessible name and description.
void setRole(QWidget* widget, QAccessible::Role role);

// A picture behind the content (the glowing background): hidden from a
// screen reader while it holds no widgets of its own.
void setDecorative(QWidget* widget);

// A figure and its caption, shown by the labels inside `box`, read as one
// text named `name` ("100 % verfügbar seit heute"); the labels themselves
// are hidden, as a reader walking them speaks the row's figures first and
// its captions after, and cannot tell what each figure counts.
void setFigure(QWidget* box, const QString& name);
[[nodiscard]] bool isFigure(const QWidget* widget);
// The labels inside `widget` hidden from a reader, where the widget's own
// name and description already say what they show (a table's row).
void hideLabels(QWidget* widget);

// What a painted chart shows, as a screen reader reads it: a short summary
// and its values as a table whose first column names each row.
struct Table {
    QString summary;
    QStringList columns;
    QList<QStringList> rows;
};

// A painted widget that shows a table of values (the charts).
class TableSource {
public:
    virtual ~TableSource() = default;
    [[nodiscard]] virtual Table accessibleTable() const = 0;
};

// A painted widget that reads as a row of short texts (the blocks of a
// recovery key), its accessible value being the whole. One that takes the
// focus names the part the arrow keys are on, which then reads as focused.
class PartsSource {
public:
    virtual ~PartsSource() = default;
    [[nodiscard]] virtual QStringList accessibleParts() const = 0;
    [[nodiscard]] virtual QString accessibleValue() const = 0;
    [[nodiscard]] virtual int accessibleCurrentPart() const { return -1; }
};

// Tells a screen reader that the focus is on part `index` of `widget`, or
// on the current item of a view that has just taken the focus: Qt names
// only the view then, and the reader says the list but no item.
void focusPart(QWidget* widget, int index);
void focusCurrentItem(QAbstractItemView* view);

// A text edit that wraps one line (a title) reads as that whole line, not
// as its visual lines.
void setOneLine(QTextEdit* edit);

// A widget that tells a result appearing away from the focus (a server's
// check): it reads as a notification, which a screen reader speaks as soon
// as it shows.
void setNotification(QWidget* widget);
// Has a shown notification spoken again, as its text changed.
void announce(QWidget* widget);

// An item view whose items do what a click and the context menu do for a
// mouse user: the sidebar selects a section, a card opens its document.
// Items read their name from Qt::AccessibleTextRole (else the display text)
// and their description from Qt::AccessibleDescriptionRole.
class ItemActions {
public:
    virtual ~ItemActions() = default;
    // The German name of pressing an item ("Öffnen", "Auswählen").
    [[nodiscard]] virtual QString pressName() const = 0;
    virtual void pressItem(const QModelIndex& index) = 0;
    [[nodiscard]] virtual bool hasItemMenu() const { return false; }
    virtual void showItemMenu(const QModelIndex& index) { (void)index; }
    // A row that only names the rows below it.
    [[nodiscard]] virtual bool isHeading(const QModelIndex& index) const
    {
        (void)index;
        return false;
    }
};

} // namespace kestrovalen::Accessibility
