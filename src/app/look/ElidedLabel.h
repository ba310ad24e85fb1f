#pragma once

#include <QLabel>

namespace kestrovalen {

// A one-line label of plain text that ends in "…" when it has less room
// than its text needs, and then shows the whole text as its tooltip. text()
// is always the whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    [[nodiscard]] QSize minimumSizeHint() const override;
    // The text as drawn at the current width.
    [[nodiscard]] QString shownText() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kestrovalen
