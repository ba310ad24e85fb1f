/*
 * Fills a card with a caption, a large value and a change line, and keeps one spoken name for the
 * three together. The value's label picks its font size anew on each resize. The change line holds
 * either the relative change given at construction or a blank that setNote() may fill later;
 * m_hasDelta tells the two apart. Whatever changes a text has to call nameFigure() afterwards.
 */
#include "app/dashboard/StatTile.h"

#include "app/dashboard/Figures.h"
#include "app/look/Accessibility.h"
#include "app/look/DashLook.h"
#include "app/look/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

// Shrinks the value's font down to 0.6 of its size when the text does not fit.
class FittingLabel : public QLabel {
public:
    using QLabel::QLabel;
    // A plain label asks for the full width of its text, and the layout would then never make it
    // narrow enough for fit() to act. A minimum of 10 lets it shrink.
    QSize minimumSizeHint() const override { return {10, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        fit();
    }

public:
    void fit()
    {
        QFont f = font();
        const int base = 28;
        int size = base;
        // Sizes from 28 down to 17 are tried, as 28 * 0.6 = 16.8 is cut to 16 and the loop stops
        // there. Starting at 28 each time lets the value grow again when the tile widens.
        while (size > int(base * 0.6)) {
            f.setPixelSize(size);
            if (QFontMetrics(f).horizontalAdvance(text()) <= width())
                break;
            --size;
        }
        if (font().pixelSize() != size)
            setFont(f);
    }
};

} // namespace

StatTile::StatTile(const QString& title, const QString& value, std::optional<double> delta, const QString& symbol,
                   const QColor& tint, QWidget* parent)
    : Card(18, parent)
{
    setObjectName(QStringLiteral("statTile"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QVBoxLayout* column = contentLayout();
    column->setSpacing(10);

    auto* head = new QHBoxLayout;
    head->setSpacing(6);
    head->addWidget(DashLook::symbol(symbol, tint, 16, this));
    m_title = DashLook::secondary(title, DashLook::caption(QFont::Medium), this);
    head->addWidget(m_title, 1);
    column->addLayout(head);

    auto* valueLabel = new FittingLabel(value, this);
    valueLabel->setTextFormat(Qt::PlainText);
    valueLabel->setFont(DashLook::font(28, QFont::Bold, true));
    m_value = valueLabel;
    column->addWidget(m_value);

    auto* changeRow = new QHBoxLayout;
    changeRow->setSpacing(4);
    m_hasDelta = delta.has_value();
    if (delta) {
        const QColor color = Figures::deltaColor(*delta);
        changeRow->addWidget(DashLook::symbol(Figures::deltaSymbol(*delta), color, 13, this));
        m_delta = DashLook::label(Figures::deltaText(*delta), DashLook::caption(QFont::DemiBold), color, this);
    } else {
        // A transparent space holds the line's height.
        m_delta = DashLook::label(QStringLiteral(" "), DashLook::caption(QFont::DemiBold), Qt::transparent, this);
        m_delta->setMinimumHeight(13);
    }
    m_delta->setObjectName(QStringLiteral("delta"));
    changeRow->addWidget(m_delta, 1);
    column->addLayout(changeRow);
    // Comes last, because it reads all three labels.
    nameFigure();
}

// Trimming turns the blank placeholder into nothing, so such a tile is named by caption and value
// alone. A change follows after a comma, a note after a full stop as a sentence of its own.
void StatTile::nameFigure()
{
    // "Netto April 2026: 2.852,85 €, +6,4 %", heard as one.
    QString name = m_title->text() + QStringLiteral(": ") + m_value->text();
    const QString change = m_delta->text().trimmed();
    if (!change.isEmpty())
        name += (m_hasDelta ? QStringLiteral(", ") : QStringLiteral(". ")) + change;
    Accessibility::setFigure(this, name);
}

QString StatTile::title() const { return m_title->text(); }
QString StatTile::value() const { return m_value->text(); }
QString StatTile::deltaText() const { return m_delta->text(); }

void StatTile::setNote(const QString& note)
{
    // A relative change is not overwritten; the note is dropped.
    if (m_hasDelta)
        return;
    m_delta->setText(note);
    // A narrow tile breaks the note rather than widening the row.
    m_delta->setWordWrap(true);
    m_delta->setFont(DashLook::caption());
    // The placeholder was made with a transparent colour, so the note needs a visible one.
    QPalette palette = m_delta->palette();
    palette.setColor(QPalette::WindowText, Theme::secondaryText());
    m_delta->setPalette(palette);
    nameFigure();
}

} // namespace kestrovalen
