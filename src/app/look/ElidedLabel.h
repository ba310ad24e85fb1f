#pragma once

#include <QFontMetricsF>
#include <QLabel>

namespace kestrovalen {

// A one-line label of plain text that gives way with "…" when it has less
// room than its text needs (see elided()), and then shows the whole text as
// its tooltip. text() is always the whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    // `text` within `width`: whole when it fits, else cut with "…" at its end;
    // but where it ends in a word with a digit (a year, a date, a number, a
    // port), that end tells it from its neighbours ("Lohnabrechnung April
    // 2026" and "… Mai 2026"): its last words stay whole and the text before
    // them gives way ("Lohnabrech… April 2026").
    [[nodiscard]] static QString elided(const QString& text, const QFontMetricsF& metrics, qreal width);

    [[nodiscard]] QSize minimumSizeHint() const override;
    // The text as drawn at the current width.
    [[nodiscard]] QString shownText() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kestrovalen
