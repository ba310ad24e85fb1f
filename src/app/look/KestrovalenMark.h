#pragma once

#include <QIcon>
#include <QPixmap>
#include <QWidget>

class QPainter;

namespace kestrovalen {

// The application's logo mark: a tilted sheet of paper over two waves on a
// near-black rounded square, drawn as vectors so every size is sharp.
class KestrovalenMark : public QWidget {
    Q_OBJECT
public:
    explicit KestrovalenMark(int size, QWidget* parent = nullptr);

    [[nodiscard]] int markSize() const { return m_size; }
    [[nodiscard]] QSize sizeHint() const override;

    // Draws the mark into the square (0, 0, size, size) of the painter.
    static void paint(QPainter& painter, qreal size);
    [[nodiscard]] static QPixmap pixmap(int size, qreal devicePixelRatio = 1.0);
    // The window icon, at the sizes desktops ask for.
    [[nodiscard]] static QIcon icon();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_size;
};

} // namespace kestrovalen
