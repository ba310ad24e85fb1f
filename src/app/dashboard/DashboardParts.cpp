/*
 * Builds the dashboard's view of one year: a strip of month buttons, a table of payslips and a
 * banner for a wage-tax certificate. Each widget is filled once, in its constructor, from the data
 * passed in, and has no way to refresh, so changed data needs a new widget. Figures decides the
 * texts, symbols and month states, and the code here only lays them out and paints them. Clicks
 * leave through the OpenDocument callback with a copied document id, or through the model when a
 * month has no payslip.
 */
#include "app/dashboard/DashboardParts.h"

#include "app/dashboard/Figures.h"
#include "app/look/Accessibility.h"
#include "app/look/DashLook.h"
#include "app/look/Icons.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Formatters.h"
#include "app/platform/Clock.h"
#include "kit/model/TaxReconciliation.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

// One month of the strip: name above a round badge.
class MonthCellButton : public QAbstractButton {
public:
    // Keeps its own copy of the cell, so the list it came from may go away once the button is
    // built.
    MonthCellButton(const Figures::MonthCell& cell, QWidget* parent)
        : QAbstractButton(parent)
        , m_cell(cell)
    {
        setObjectName(QStringLiteral("month%1").arg(cell.month));
        setToolTip(cell.tooltip);
        setAccessibleName(Formatters::monthYear(cell.date));
        // A disabled button emits no clicked signal, so the strip's click handler needs no test
        // for future months.
        setEnabled(!cell.future);
        setCursor(cell.future ? Qt::ArrowCursor : Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setMinimumWidth(40);
    }

    QSize sizeHint() const override
    {
        // The height adds up the same steps paintEvent uses: 10 above, the name, a gap of 6, the
        // badge of 30, 10 below. With a name 16 high that makes 72. Change both places together or
        // the badge is cut off.
        return {60, 10 + QFontMetrics(DashLook::caption(QFont::DemiBold)).height() + 6 + 30 + 10};
    }

protected:
    // A keyboard user opens a month as a link: Return as well as Space.
    void keyPressEvent(QKeyEvent* event) override
    {
        // Enter on the number pad carries KeypadModifier, so that one is masked out; with Ctrl,
        // Shift or Alt the key goes to the base class. Auto-repeat is ignored so that a held key
        // opens the month once.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()
            && !(event->modifiers() & ~Qt::KeypadModifier)) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }

    void enterEvent(QEnterEvent* event) override
    {
        m_hover = true;
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override
    {
        m_hover = false;
        update();
        QAbstractButton::leaveEvent(event);
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Set before anything is drawn, so the opacity dims surface, border, name and badge alike.
        if (m_cell.future)
            painter.setOpacity(0.45);
        const bool dark = Theme::isDark();
        // The half-pixel inset centres the one-pixel border on whole pixels and keeps it inside
        // the widget.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QPainterPath shape = Theme::continuousRoundedRect(box, 12);
        QColor surface = dark ? QColor(255, 255, 255, m_hover ? 18 : 8) : QColor(255, 255, 255, m_hover ? 255 : 180);
        painter.fillPath(shape, surface);
        painter.setPen(QPen(dark ? QColor(255, 255, 255, 14) : QColor(0, 0, 0, 16), 1));
        painter.drawPath(shape);
        // One pixel further in, with the radius also smaller by one (12 to 11), so the ring runs
        // parallel to the border.
        if (hasFocus())
            Theme::paintFocusRing(&painter, Theme::continuousRoundedRect(box.adjusted(1, 1, -1, -1), 11));

        const QFont name = DashLook::caption(QFont::DemiBold);
        const int nameHeight = QFontMetrics(name).height();
        painter.setFont(name);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(QRectF(0, 10, width(), nameHeight), Qt::AlignCenter, Formatters::shortMonth(m_cell.date));

        // Centred across the cell: at a width of 60 the badge spans 15 to 45.
        const QRectF badge(width() / 2.0 - 15, 10 + nameHeight + 6, 30, 30);
        painter.setPen(Qt::NoPen);
        // The payslip is tested before the future flag, so a recorded month shows its checkmark
        // even if its date lies ahead. The badge less 8 on each side leaves 14, and the pixmap is
        // asked for at 28, twice that, to stay sharp on dense screens.
        if (m_cell.summary) {
            painter.setBrush(Theme::accent(badge));
            painter.drawEllipse(badge);
            painter.drawPixmap(badge.adjusted(8, 8, -8, -8).toRect(), Icons::icon(QStringLiteral("checkmark"), Qt::white).pixmap(28, 28));
        } else if (!m_cell.future) {
            painter.setBrush(dark ? QColor(255, 255, 255, 18) : QColor(0, 0, 0, 14));
            painter.drawEllipse(badge);
            painter.drawPixmap(badge.adjusted(9, 9, -9, -9).toRect(),
                               Icons::icon(QStringLiteral("plus"), Theme::secondaryText()).pixmap(24, 24));
        } else {
            painter.setBrush(dark ? QColor(255, 255, 255, 8) : QColor(0, 0, 0, 7));
            painter.drawEllipse(badge);
        }
    }

private:
    Figures::MonthCell m_cell;
    bool m_hover = false;
};

} // namespace

// The model is captured as a plain pointer by the click handlers and must outlive the strip.
MonthStrip::MonthStrip(AppModel* model, OpenDocument open, int year, const QList<PayslipSummary>& slips, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("monthStrip"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // The cells run from January to December, and cell(month) relies on it by reading index month
    // - 1.
    const QList<Figures::MonthCell> cells = Figures::monthCells(year, slips, model->services().clock->now());
    for (const Figures::MonthCell& cell : cells) {
        auto* button = new MonthCellButton(cell, this);
        // The id is copied out because the handler runs long after the loop's cell is gone.
        const std::optional<QUuid> id = cell.summary ? std::optional<QUuid>(cell.summary->id) : std::nullopt;
        connect(button, &QAbstractButton::clicked, this, [model, open, id] {
            if (id) {
                // An empty callback is allowed; the click then does nothing.
                if (open)
                    open(*id);
            } else {
                // The scanner is opened without the month that was clicked.
                model->setShowScanner(true);
            }
        });
        row->addWidget(button, 1);
        m_cells << button;
    }
}

// Rows appear in the order of the given slips. Nothing here sorts them, so the caller decides that
// the newest comes first.
MonthTable::MonthTable(OpenDocument open, const QList<PayslipSummary>& slips, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("monthTable"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QWidget(this);
    const QStringList titles {QStringLiteral("Monat"), QStringLiteral("Brutto"), QStringLiteral("Steuern"),
        QStringLiteral("Sozialvers."), QStringLiteral("Netto"), QStringLiteral("Auszahlung")};
    // The header goes through the same row() as the data, which gives both the same side margins,
    // column shares and check column, so titles stand over their amounts.
    row(true, {titles[0], titles[1], titles[2], titles[3], titles[4], titles[5]}, std::nullopt, header,
        new QHBoxLayout(header));
    column->addWidget(header);
    for (const PayslipSummary& summary : slips) {
        auto* divider = new QFrame(this);
        divider->setObjectName(QStringLiteral("divider"));
        divider->setFixedHeight(1);
        divider->setStyleSheet(QStringLiteral("background: rgba(0,0,0,0.07); border: none;"));
        column->addWidget(divider);
        auto* button = new DashLook::PlainRow(this, 0);
        button->setObjectName(QStringLiteral("monthRow"));
        const std::array<std::optional<QString>, 6> cells = Figures::tableCells(summary);
        row(false, cells, summary.isConsistent(), button, button->row());
        // The row reads as its month, its amounts under their column titles and its check.
        QStringList amounts;
        // Starts at 1 because cell 0, the month, becomes the accessible name. Titles and cells
        // share their index, so a missing gross reads as "Brutto –".
        for (int i = 1; i < 6; ++i)
            amounts << titles[i] + QLatin1Char(' ') + cells[i].value_or(QStringLiteral("\u2013"));
        if (const QString check = Figures::checkTooltip(summary.isConsistent()); !check.isEmpty())
            amounts << check;
        button->setAccessibleName(cells[0].value_or(QString()));
        button->setAccessibleDescription(amounts.join(QStringLiteral(" · ")));
        // The row says its cells, each amount under its column's title.
        Accessibility::hideLabels(button);
        const QUuid id = summary.id;
        connect(button, &QAbstractButton::clicked, this, [open, id] {
            if (open)
                open(id);
        });
        column->addWidget(button);
        m_rows << button;
    }
}

// Fills the given layout with six text cells and a check column and returns the same rowWidget it
// was handed. The labels are created as children of that widget.
QWidget* MonthTable::row(bool header, const std::array<std::optional<QString>, 6>& cells, const std::optional<bool>& check,
                         QWidget* rowWidget, QHBoxLayout* layout)
{
    layout->setContentsMargins(18, header ? 12 : 10, 18, header ? 12 : 10);
    layout->setSpacing(8);
    const QFont font = header ? DashLook::caption(QFont::DemiBold) : DashLook::font(13, QFont::Normal, true);
    const QColor primary = palette().color(QPalette::WindowText);
    for (int i = 0; i < 6; ++i) {
        // Column 4 is the net amount in the order of Figures::tableCells; moving a column there
        // means changing this index too.
        QColor color = header ? Theme::secondaryText() : (i == 4 ? Theme::teal().darker(135) : primary);
        // Only a missing value becomes a dash; an amount of zero is still written out.
        auto* cell = DashLook::elided(cells[i].value_or(QStringLiteral("\u2013")), font, color, rowWidget);
        cell->setObjectName(QStringLiteral("cell%1").arg(i));
        cell->setAlignment((i == 0 ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
        // Ignored drops the text's own width from the layout, so the six cells share the row
        // equally. Otherwise a long amount would widen its column in one row and break the
        // alignment with the others.
        cell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        layout->addWidget(cell, 1);
    }
    // Added even when there is no check, as in the header, to keep the columns of every row at the
    // same width.
    auto* checkBox = new QWidget(rowWidget);
    checkBox->setFixedWidth(24);
    auto* checkLayout = new QHBoxLayout(checkBox);
    checkLayout->setContentsMargins(0, 0, 0, 0);
    // The symbol is empty exactly when the check has no value, so *check is read only when there
    // is one.
    if (const QString symbol = Figures::checkSymbol(check); !symbol.isEmpty()) {
        QLabel* mark = DashLook::symbol(symbol, *check ? Theme::teal() : Theme::amber(), 16, checkBox);
        mark->setToolTip(Figures::checkTooltip(check));
        checkLayout->addWidget(mark, 0, Qt::AlignCenter);
    }
    layout->addWidget(checkBox);
    return rowWidget;
}

CertificateBanner::CertificateBanner(AppModel* model, OpenDocument open, const Document& certificate, QWidget* parent)
    : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("certificateBanner"));
    setCursor(Qt::PointingHandCursor);
    // Without a reconciliation the banner hides itself, takes no height and returns before a
    // layout or click handler exists. Title and verdict stay empty and matches() stays false.
    const auto reconciliation = TaxReconciliation::make(certificate, model->documents());
    if (!reconciliation) {
        hide();
        setFixedHeight(0);
        return;
    }
    // Kept as a member because paintEvent picks the border colour from it later.
    m_matches = reconciliation->matches();
    m_title = Figures::certificateTitle(*reconciliation, certificate.issuer);
    m_verdict = Figures::certificateVerdict(*reconciliation);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);
    row->addWidget(m_matches ? DashLook::symbol(QStringLiteral("checkmark.seal.fill"), Theme::teal(), 24, this)
                             : DashLook::symbol(QStringLiteral("exclamationmark.triangle.fill"), Theme::amber(), 24, this));
    // Created without a parent; row takes ownership in addLayout.
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(DashLook::label(m_title, DashLook::headline(), palette().color(QPalette::WindowText), this));
    texts->addWidget(DashLook::secondary(m_verdict, DashLook::callout(), this));
    row->addLayout(texts);
    setAccessibleName(m_title);
    setAccessibleDescription(m_verdict);
    row->addStretch(1);
    const QUuid id = certificate.id;
    connect(this, &QAbstractButton::clicked, this, [open, id] {
        if (open)
            open(id);
    });
}

QSize CertificateBanner::sizeHint() const
{
    // A banner that could not be reconciled has no layout and asks for no space.
    return layout() ? layout()->sizeHint() : QSize(0, 0);
}

void CertificateBanner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = Theme::continuousRoundedRect(box, 14);
    painter.fillPath(shape, Theme::isDark() ? QColor(255, 255, 255, 10) : QColor(255, 255, 255, 170));
    // The border repeats the symbol's colour, teal for a match and amber otherwise, at about a
    // third of its strength.
    QColor border = m_matches ? Theme::teal() : Theme::amber();
    border.setAlphaF(0.35);
    painter.setPen(QPen(border, 1));
    painter.drawPath(shape);
    if (hasFocus())
        Theme::paintFocusRing(&painter, Theme::continuousRoundedRect(box.adjusted(1, 1, -1, -1), 13));
}

} // namespace kestrovalen
