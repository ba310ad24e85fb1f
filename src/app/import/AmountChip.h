#pragma once

#include <QAbstractButton>

#include <optional>

namespace kestrovalen {

// A clickable frame over one amount on a page. Selected when its line
// supplies a payslip value (with that field's short name as a badge), brighter
// while a field waits for an amount. A click always emits clicked(); the sheet
// decides whether it does anything.
class AmountChip : public QAbstractButton {
    Q_OBJECT
public:
    AmountChip(bool selected, bool active, std::optional<QString> label, QWidget* parent = nullptr);

    [[nodiscard]] bool isSelected() const { return m_selected; }
    [[nodiscard]] bool isActive() const { return m_active; }
    [[nodiscard]] const std::optional<QString>& label() const { return m_label; }

    // Places the chip so its face covers `face` and its badge, if it has one,
    // fills `badge` (both in the parent's coordinates); the widget grows to
    // hold both.
    void setFace(const QRectF& face, const QRectF& badge = {});
    // Where the face and the badge are drawn, in the parent's coordinates.
    [[nodiscard]] QRectF face() const { return m_face.translated(pos()); }
    [[nodiscard]] std::optional<QRectF> badge() const;
    // The badge's size: its label with some air around it.
    [[nodiscard]] QSizeF badgeSize() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void nextCheckState() override;

private:
    [[nodiscard]] QFont badgeFont() const;

private:
    bool m_selected;
    bool m_active;
    std::optional<QString> m_label;
    bool m_hovering = false;
    QRectF m_face;
    QRectF m_badge;
};

} // namespace kestrovalen
