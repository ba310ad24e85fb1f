#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

class QHBoxLayout;

namespace kestrovalen::DashLook {

// Text styles of the overview and the dashboard, in pixels.
[[nodiscard]] QFont font(int pixelSize, QFont::Weight weight = QFont::Normal, bool tabularDigits = false);
[[nodiscard]] inline QFont headline() { return font(15, QFont::DemiBold); }
[[nodiscard]] inline QFont callout() { return font(13); }
[[nodiscard]] inline QFont caption(QFont::Weight weight = QFont::Normal) { return font(12, weight); }

// A plain-text label in a font and colour.
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent);
QLabel* secondary(const QString& text, const QFont& font, QWidget* parent);
// The same on one line that ends in "…" when it gets too little room.
QLabel* elided(const QString& text, const QFont& font, const QColor& color, QWidget* parent);
// A symbol of the bundled set at `size` pixels in one colour.
QLabel* symbol(const QString& name, const QColor& color, int size, QWidget* parent);
// A link-styled flat button.
QAbstractButton* link(const QString& text, QWidget* parent);
// Grid lines of the charts: faint on both light and dark palettes.
[[nodiscard]] QColor gridColor();

// A button without chrome whose content is laid out in `layout()`; the whole
// rectangle takes the click, and the pointer over it shows a faint highlight.
class PlainRow : public QAbstractButton {
    Q_OBJECT
public:
    explicit PlainRow(QWidget* parent = nullptr, qreal radius = 8);
    QHBoxLayout* row() const { return m_row; }
    void setHoverHighlight(bool on) { m_highlight = on; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    QHBoxLayout* m_row;
    qreal m_radius;
    bool m_hover = false;
    bool m_highlight = true;
};

} // namespace kestrovalen::DashLook
