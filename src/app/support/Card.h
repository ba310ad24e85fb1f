#pragma once

#include <QFrame>

class QVBoxLayout;

namespace kestrovalen {

// The container of grouped content: a translucent, softly bordered rounded
// rectangle with `padding` points of inner margin. Put the content into
// `contentLayout()` (or pass one widget to the constructor).
class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(int padding, QWidget* parent = nullptr);
    Card(int padding, QWidget* content, QWidget* parent);

    [[nodiscard]] QVBoxLayout* contentLayout() const { return m_layout; }
    [[nodiscard]] int padding() const;

    static constexpr qreal cornerRadius = 16;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* m_layout;
};

} // namespace kestrovalen
