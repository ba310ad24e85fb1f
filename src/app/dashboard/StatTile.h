#pragma once

#include "app/look/Card.h"

#include <QColor>
#include <QString>

#include <optional>

class QLabel;

namespace kestrovalen {

// One figure on a card: a caption with its symbol, the value large, and an
// optional relative change below (a blank line without one, so tiles side by
// side have one height).
class StatTile : public Card {
    Q_OBJECT
public:
    StatTile(const QString& title, const QString& value, std::optional<double> delta, const QString& symbol,
             const QColor& tint, QWidget* parent = nullptr);

    QString title() const;
    QString value() const;
    // The change line's text; " " without a change.
    QString deltaText() const;
    // A word on what the value is, in the change line of a tile without a change.
    void setNote(const QString& note);

private:
    void nameFigure();

    QLabel* m_title;
    QLabel* m_value;
    QLabel* m_delta;
    bool m_hasDelta = false;
};

} // namespace kestrovalen
