#pragma once

#include <QFrame>

class QVBoxLayout;

namespace kestrovalen {

// The container of grouped content: a translucent, softly bordered rounded
// rectangle with `padding` points of inner margin. Put the content into
// `contentLayout()`, or wrap one widget with `Card::around`.
class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(int padding, QWidget* parent = nullptr);
    [[nodiscard]] static Card* around(QWidget* content, int padding, QWidget* parent = nullptr);

    [[nodiscard]] QVBoxLayout* contentLayout() const { return m_layout; }
    [[nodiscard]] int padding() const;

    static constexpr qreal cornerRadius = 16;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* m_layout;
};

} // namespace kestrovalen
