#pragma once

#include <QWidget>

class QGridLayout;
class QLabel;

namespace kestrovalen {

class Card;

// A settings tab's one grouped section: labelled rows in a card, and a
// footer below it in the secondary colour.
class TabForm : public QWidget {
    Q_OBJECT
public:
    explicit TabForm(QWidget* parent = nullptr);

    // A row with its label on the left and `field` on the right; gives the label.
    QLabel* addRow(const QString& label, QWidget* field);
    // A row of its own across the whole width.
    void addRow(QWidget* field, Qt::Alignment alignment = {});
    [[nodiscard]] QLabel* footer() const { return m_footer; }

private:
    Card* m_card;
    QGridLayout* m_rows;
    QLabel* m_footer;
    int m_count = 0;
};

} // namespace kestrovalen
