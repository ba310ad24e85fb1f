#pragma once

#include "kit/extraction/TextLine.h"
#include "kit/model/PayslipField.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QWidget>

#include <functional>

namespace kestrovalen {

class AmountChip;

// One recognised page, fitted and centred, with a chip over every amount in
// its text. Holds no state of its own: the owner sets everything and hears
// each click through `onPick`.
class PageWithAmounts : public QWidget {
    Q_OBJECT
public:
    using Pick = std::function<void(const TextLine& line, qint64 cents)>;

    PageWithAmounts(QImage image, QList<TextLine> lines, QHash<TextLine, PayslipField> used, bool active, Pick onPick,
        QWidget* parent = nullptr);

    [[nodiscard]] QList<AmountChip*> chips() const { return m_chips; }
    // Space left free around the page on every side.
    static constexpr int margin = 20;
    // Where the page is drawn now.
    [[nodiscard]] QRectF pageRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Placed {
        AmountChip* chip;
        TextLine line;
        double position;
        qsizetype length;
    };
    void placeChips();

    QImage m_image;
    QList<TextLine> m_lines;
    QList<Placed> m_placed;
    QList<AmountChip*> m_chips;
};

} // namespace kestrovalen
