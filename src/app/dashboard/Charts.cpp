/*
 * Builds three dashboard charts from payslip summaries: gross and net curves over time, monthly
 * bars split into net, social insurance and taxes, and a donut of summed deductions. The first two
 * place a slip by its month's distance from the first slip's month, so their lists must come in
 * month order. Amounts arrive in cents and are plotted in euros. Each widget also offers its
 * figures as a table, since the charts take no keyboard focus. In the line chart the mouse picks
 * an index into the kept slips, and the foreground pass draws a marker line and card for it.
 */
#include "app/dashboard/Charts.h"

#include "app/dashboard/Figures.h"
#include "app/look/DashLook.h"
#include "app/look/Theme.h"
#include "app/model/Formatters.h"
#include "kit/core/Calendar.h"
#include "kit/extraction/Money.h"

#include <QAreaSeries>
#include <QBarCategoryAxis>
#include <QBarSet>
#include <QCategoryAxis>
#include <QGraphicsLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QLocale>
#include <QMouseEvent>
#include <QPieSeries>
#include <QScatterSeries>
#include <QSet>
#include <QStackedBarSeries>
#include <QValueAxis>
#include <QVBoxLayout>

#include <array>
#include <cmath>
#include <functional>

namespace kestrovalen {

namespace {

// The colour is taken by value, so the caller's own colour keeps its alpha. Alpha runs from 0
// (invisible) to 1 (solid).
QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(alpha);
    return color;
}

// Common look of all three charts: transparent, frameless and without a legend. A chart that wants
// its legend must show it again after this call, as the bar chart does.
void prepare(QChartView* view, QChart* chart)
{
    chart->setBackgroundVisible(false);
    chart->setPlotAreaBackgroundVisible(false);
    chart->setMargins(QMargins(0, 8, 4, 0));
    // The chart's inner layout has margins of its own besides those set above; both must shrink or
    // the plot stays inset.
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    chart->legend()->hide();
    // The view takes ownership of the chart, so nothing here deletes it.
    view->setChart(chart);
    // Nothing to operate by keys: a screen reader reads the chart's table.
    view->setFocusPolicy(Qt::NoFocus);
    view->setRenderHint(QPainter::Antialiasing);
    view->setFrameShape(QFrame::NoFrame);
    view->setStyleSheet(QStringLiteral("background: transparent"));
    view->setBackgroundBrush(Qt::NoBrush);
}

// Grid lines are the only strokes an axis shows, and only when asked for: value axes pass true,
// month axes false.
void styleAxis(QAbstractAxis* axis, bool grid)
{
    axis->setLabelsFont(DashLook::font(11));
    axis->setLabelsColor(Theme::secondaryText());
    axis->setLineVisible(false);
    axis->setGridLineVisible(grid);
    axis->setGridLineColor(DashLook::gridColor());
    axis->setMinorGridLineVisible(false);
    axis->setShadesVisible(false);
}

// A step of 1, 2, 2.5 or 5 times a power of ten giving four or five lines.
double niceStep(double max)
{
    // An empty or all-zero chart has no span, and log10 of 0 is not finite. A step of 1 keeps the
    // axis usable.
    if (max <= 0)
        return 1;
    // Four steps would cover the span exactly; the result is the first round step not below that.
    // For 5000, raw is 1250 and power 1000: 1000 is too small, so 2000 is returned and the lines
    // fall at 0, 2000, 4000 and 6000.
    const double raw = max / 4.0;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        if (factor * power >= raw)
            return factor * power;
    }
    // The factor 10 above already covers the whole decade; this is left for a logarithm that
    // rounds to the wrong side of a power of ten.
    return 10 * power;
}

// A y axis in whole euros: "0 €", "1.000 €" … with grid lines, from 0 or
// below it when an amount is negative (a correction).
QCategoryAxis* euroAxis(double min, double max)
{
    // Returned without a parent; the chart owns it once the caller has passed it to addAxis.
    auto* axis = new QCategoryAxis;
    const double low = std::min(0.0, min);
    const double high = std::max(0.0, max);
    const double step = niceStep(high - low);
    // Whole steps needed on each side of zero, so zero is itself a grid line. With -500 and 4200
    // the span is 4700 and the step 2000: one step below, three above, range -2000 to 6000. The
    // 1e-9 keeps a quotient such as 3.0000000001 from adding an empty step.
    const int below = int(std::ceil(-low / step - 1e-9));
    // With no amounts at all both counts would be 0 and the range empty, so one step above is
    // forced.
    const int above = std::max(below == 0 ? 1 : 0, int(std::ceil(high / step - 1e-9)));
    axis->setRange(-below * step, above * step);
    axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    // A category is named by its upper end, and with labels placed on the value that is where the
    // text stands. Ends must be appended in rising order. The formatter takes cents, hence the
    // factor 100.
    for (int i = -below; i <= above; ++i)
        axis->append(Formatters::euroShort(qint64(std::llround(i * step * 100))), i * step);
    axis->setStartValue(-below * step);
    styleAxis(axis, true);
    return axis;
}

// Catmull-Rom through the points, sampled, so areas and lines are smooth.
QList<QPointF> smooth(const QList<QPointF>& points)
{
    // One or two points have no bend to shape; they are returned as they are, joined by a straight
    // line at most.
    if (points.size() < 3)
        return points;
    QList<QPointF> out;
    const int samples = 12;
    for (qsizetype i = 0; i + 1 < points.size(); ++i) {
        // The curve between p1 and p2 also depends on their outer neighbours. At either end of the
        // list the missing neighbour is replaced by the end point itself.
        const QPointF p0 = points.at(std::max<qsizetype>(0, i - 1));
        const QPointF p1 = points.at(i);
        const QPointF p2 = points.at(i + 1);
        const QPointF p3 = points.at(std::min(points.size() - 1, i + 2));
        for (int s = 0; s < samples; ++s) {
            // t runs from 0 to 11/12. At t = 0 the formula yields p1 exactly, so the curve passes
            // through every real amount; t = 1 is left to the next segment's start.
            const double t = double(s) / samples;
            const double t2 = t * t;
            const double t3 = t2 * t;
            // Tension 0.5: the classic Catmull-Rom weights; x stays linear so
            // the curve never runs backwards between two months.
            const double y = 0.5 * (2 * p1.y() + (-p0.y() + p2.y()) * t + (2 * p0.y() - 5 * p1.y() + 4 * p2.y() - p3.y()) * t2
                                    + (-p0.y() + 3 * p1.y() - 3 * p2.y() + p3.y()) * t3);
            out << QPointF(p1.x() + (p2.x() - p1.x()) * t, y);
        }
    }
    // The last segment stops at 11/12, so the final point is added by hand. Three points give 2 ×
    // 12 + 1 = 25.
    out << points.last();
    return out;
}

// A filled circle as a fixed-size label, for legends built from widgets.
QLabel* dotLabel(const QColor& color, int size, QWidget* parent)
{
    // Twice the pixels at a device pixel ratio of 2: the dot stays sharp on dense screens while
    // the painter below still works in logical units, 0 to size.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, size, size));
    // Painting has to end before the pixmap is handed to the label, while the painter is still in
    // scope.
    painter.end();
    auto* label = new QLabel(parent);
    label->setPixmap(pixmap);
    label->setFixedSize(size, size);
    return label;
}

QWidget* legendDot(const QString& title, const QColor& color, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    layout->addWidget(dotLabel(color, 8, row));
    layout->addWidget(DashLook::secondary(title, DashLook::caption(), row));
    return row;
}

// Amounts in a chart's table: exact, with the euro sign; "–" for none.
QString cellAmount(std::optional<qint64> cents)
{
    return cents ? Money::format(*cents, true) : QStringLiteral("–");
}

// A month index is year × 12 plus the month counted from 0. 24315 gives year 2026 and remainder 3,
// so month 4, April. A date the calendar refuses becomes an invalid QDateTime.
QString monthName(int index)
{
    return Formatters::monthYear(Calendar::monthDate(index / 12, index % 12 + 1).value_or(QDateTime()));
}

// "von Januar 2026 bis April 2026", "im März 2026", or nothing.
QString span(int first, int last)
{
    // The indexes are expected in rising order; they are not swapped here.
    if (first == last)
        return QStringLiteral("im ") + monthName(first);
    return QStringLiteral("von ") + monthName(first) + QStringLiteral(" bis ") + monthName(last);
}

} // namespace

// --- IncomeChart ---------------------------------------------------------

IncomeChart::IncomeChart(const QList<PayslipSummary>& slips, int height, QWidget* parent)
    : QChartView(parent)
    , m_slips(slips)
{
    setObjectName(QStringLiteral("incomeChart"));
    setAccessibleName(QStringLiteral("Brutto und Netto"));
    Accessibility::adopt(this);
    setFixedHeight(height);
    // Without tracking, move events arrive only while a button is held, and hovering would select
    // nothing.
    setMouseTracking(true);
    auto* chart = new QChart;
    prepare(this, chart);

    // Offsets count from the first slip's month, so the list must be sorted by month; several
    // slips may share one. November 2025 to February 2026 gives last = 3 and offsets 0 to 3. An
    // empty list acts as a single month at index 0.
    m_base = slips.isEmpty() ? 0 : Figures::monthIndex(slips.first().month);
    const int last = slips.isEmpty() ? 0 : Figures::monthIndex(slips.last().month) - m_base;

    QList<QPointF> gross;
    QList<QPointF> net;
    double min = 0;
    double max = 0;
    for (const PayslipSummary& summary : slips) {
        // Gross and net are collected separately: a slip lacking one amount simply has no point in
        // that curve, rather than a point at zero.
        const double x = Figures::monthIndex(summary.month) - m_base;
        if (const auto g = summary[PayslipField::gross])
            gross << QPointF(x, *g / 100.0);
        if (const auto n = summary.effectiveNet())
            net << QPointF(x, *n / 100.0);
    }
    // Both curves share one y axis, so its range is taken over both. Starting from 0 keeps the
    // zero line in view even if every amount is far above it.
    for (const QList<QPointF>* points : {&gross, &net}) {
        for (const QPointF& point : *points) {
            min = std::min(min, point.y());
            max = std::max(max, point.y());
        }
    }

    auto* xAxis = new QCategoryAxis;
    // The axis and the month count must be stored before the first relabel below, which reads
    // both.
    m_xAxis = xAxis;
    m_months = last + 1;
    xAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    const double pad = 0.25;
    // A quarter month of room on each side keeps the first and last dots off the edge. It also
    // gives a single month a range with width, -0.25 to 0.25.
    xAxis->setRange(-pad, last + pad);
    xAxis->setStartValue(-pad);
    styleAxis(xAxis, false);
    QCategoryAxis* yAxis = euroAxis(min, max);
    chart->addAxis(xAxis, Qt::AlignBottom);
    chart->addAxis(yAxis, Qt::AlignLeft);
    // Labels that fit the width the chart gets, whatever the months shown.
    relabel(std::max(0, width() - 60));
    connect(chart, &QChart::plotAreaChanged, this, [this](const QRectF& plot) { relabel(plot.width()); });

    auto addSeries = [&](const QList<QPointF>& points, const QColor& color, const QString& name) -> QXYSeries* {
        // A line and its area run through consecutive months only: across
        // months without a payslip they would show amounts never paid.
        QList<QList<QPointF>> runs;
        for (const QPointF& point : points) {
            // Offsets are whole months, so a gap of 1 continues a run and a gap of 2 starts a new
            // one; two slips in one month (gap 0) stay together. Offsets 0, 1, 3, 4 become the
            // runs 0–1 and 3–4.
            if (runs.isEmpty() || point.x() - runs.last().last().x() > 1.5)
                runs.append(QList<QPointF> {});
            runs.last() << point;
        }
        for (const QList<QPointF>& run : std::as_const(runs)) {
            auto* upper = new QLineSeries;
            upper->append(smooth(run));
            // The area reaches from the zero line, so a negative month fills below it.
            auto* lower = new QLineSeries;
            lower->append({QPointF(run.first().x(), 0), QPointF(run.last().x(), 0)});
            auto* area = new QAreaSeries(upper, lower);
            area->setName(name);
            // Coordinates from 0 to 1 refer to the filled shape's bounding box, so the fade spans
            // its full height whatever the amounts.
            QLinearGradient fill(0, 0, 0, 1);
            fill.setCoordinateMode(QGradient::ObjectBoundingMode);
            fill.setColorAt(0, withAlpha(color, 0.35));
            fill.setColorAt(1, withAlpha(color, 0.0));
            area->setBrush(fill);
            area->setPen(Qt::NoPen);
            chart->addSeries(area);
            // An axis can be attached only to a series the chart already holds, so addSeries has
            // to come first, here and for the line and dots below.
            area->attachAxis(xAxis);
            area->attachAxis(yAxis);

            auto* line = new QLineSeries;
            line->append(smooth(run));
            QPen pen(color, 2.5);
            pen.setCapStyle(Qt::RoundCap);
            pen.setJoinStyle(Qt::RoundJoin);
            line->setPen(pen);
            chart->addSeries(line);
            line->attachAxis(xAxis);
            line->attachAxis(yAxis);
        }

        // One scatter series holds the points of all runs. It marks the exact amounts, keeps a
        // month without neighbours visible, and is what the caller stores: its count is the number
        // of amounts, not of curve samples, and its axes serve to map positions.
        auto* dots = new QScatterSeries;
        dots->setObjectName(name);
        dots->append(points);
        dots->setMarkerShape(QScatterSeries::MarkerShapeCircle);
        dots->setMarkerSize(7);
        dots->setColor(color);
        dots->setBorderColor(color);
        chart->addSeries(dots);
        dots->attachAxis(xAxis);
        dots->attachAxis(yAxis);
        return dots;
    };
    m_gross = addSeries(gross, Theme::violet(), QStringLiteral("Brutto"));
    m_net = addSeries(net, Theme::teal(), QStringLiteral("Netto"));
}

QWidget* IncomeChart::legend(QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(legendDot(QStringLiteral("Brutto"), Theme::violet(), row));
    layout->addWidget(legendDot(QStringLiteral("Netto"), Theme::teal(), row));
    return row;
}

Accessibility::Table IncomeChart::accessibleTable() const
{
    Accessibility::Table table;
    table.columns = {QStringLiteral("Monat"), QStringLiteral("Brutto"), QStringLiteral("Netto")};
    // A first pass finds the months that occur more than once, because a row must know that before
    // its text is built. insert on a set makes a third slip in the same month harmless.
    QSet<int> months;
    QSet<int> shared;
    for (const PayslipSummary& summary : m_slips) {
        const int index = Figures::monthIndex(summary.month);
        if (months.contains(index))
            shared.insert(index);
        months.insert(index);
    }
    for (const PayslipSummary& summary : m_slips) {
        const int index = Figures::monthIndex(summary.month);
        // Two employers in one month: the row says whose.
        QString month = monthName(index);
        if (shared.contains(index) && summary.employer && !summary.employer->isEmpty())
            month += QStringLiteral(" · ") + *summary.employer;
        table.rows << QStringList {month, cellAmount(summary[PayslipField::gross]), cellAmount(summary.effectiveNet())};
    }
    table.summary = m_slips.isEmpty()
        ? QStringLiteral("Keine Abrechnungen")
        : QStringLiteral("Brutto und Netto je Monat ")
            + span(Figures::monthIndex(m_slips.first().month), Figures::monthIndex(m_slips.last().month));
    return table;
}

// Chooses how many months lie between two labels for the given plot width and rebuilds the labels
// if that changed. Runs from the constructor and on each change of the plot area.
void IncomeChart::relabel(double width)
{
    const QFontMetricsF metrics(m_xAxis->labelsFont());
    // Room for the widest label with its year, and some air between two.
    double widest = 0;
    // All twelve short names are measured, because the widest depends on the font. The year is
    // only a sample of four digits.
    for (int month = 1; month <= 12; ++month) {
        const QDateTime date = Calendar::monthDate(2026, month).value_or(QDateTime());
        widest = std::max(widest, metrics.horizontalAdvance(Formatters::shortMonth(date) + QStringLiteral(" 2026")));
    }
    widest += 12;
    const int step = Figures::axisStep(m_months, width, widest);
    // Most resizes keep the step, and then the axis is left alone. The new step is stored before
    // the labels change, so if they shift the plot area and lead back here with the same step, the
    // call ends at this test.
    if (step == m_step)
        return;
    m_step = step;
    // categoriesLabels returns a list of its own, so removing from the axis does not disturb the
    // loop.
    for (const QString& label : m_xAxis->categoriesLabels())
        m_xAxis->remove(label);
    for (const Figures::AxisMonth& month : Figures::axisMonths(m_base, m_months, step)) {
        // Labels must be unique within the axis: equal texts of other years
        // are told apart by characters that take no room.
        m_xAxis->append(month.label + QString(QChar(0x200B)).repeated(month.offset / 12), month.offset);
    }
}

// The texts as a reader sees them: the zero-width characters that relabel adds are taken out
// again.
QStringList IncomeChart::monthLabels() const
{
    QStringList labels = m_xAxis->categoriesLabels();
    for (QString& label : labels)
        label.remove(QChar(0x200B));
    return labels;
}

int IncomeChart::grossPoints() const { return m_gross ? int(m_gross->count()) : 0; }
int IncomeChart::netPoints() const { return m_net ? int(m_net->count()) : 0; }

// A copy of the slip under the mouse, or nothing when no month is picked.
std::optional<PayslipSummary> IncomeChart::selected() const
{
    if (!m_selectedIndex)
        return std::nullopt;
    return m_slips.at(*m_selectedIndex);
}

// The inverse of selectAt: the viewport position of the slip's month on the zero line. Passing it
// to selectAt picks that month, though for two slips in one month the first is chosen.
QPoint IncomeChart::positionOf(const PayslipSummary& summary) const
{
    const double x = Figures::monthIndex(summary.month) - m_base;
    // The series only says which axes to map with. The chart sits at the scene's origin, so its
    // position can be used as a scene position.
    const QPointF scenePoint = chart()->mapToPosition(QPointF(x, 0), m_gross);
    return mapFromScene(scenePoint);
}

void IncomeChart::selectAt(const QPoint& position)
{
    std::optional<int> picked;
    const QPointF scenePoint = mapToScene(position);
    // Eight units of tolerance around the plot keep the outer months easy to hit. Beyond that
    // nothing is picked, which also clears an earlier selection.
    if (chart()->plotArea().adjusted(-8, -8, 8, 8).contains(scenePoint) && m_gross) {
        // Rounds to the nearest month, so 2.4 picks offset 2 and 2.6 picks 3. If no slip has that
        // offset, as in a gap between runs, picked stays empty.
        const int index = int(std::lround(chart()->mapToValue(scenePoint, m_gross).x()));
        for (qsizetype i = 0; i < m_slips.size(); ++i) {
            if (Figures::monthIndex(m_slips.at(i).month) - m_base == index) {
                picked = int(i);
                break;
            }
        }
    }
    // Moving within one month changes nothing, so neither a repaint nor a signal follows.
    // selectionChanged is emitted only when the index really differs.
    if (picked == m_selectedIndex)
        return;
    m_selectedIndex = picked;
    // The card belongs to the foreground layer and is no scene item, so nothing would redraw it by
    // itself.
    scene()->invalidate(sceneRect(), QGraphicsScene::ForegroundLayer);
    viewport()->update();
    Q_EMIT selectionChanged();
}

void IncomeChart::clearSelection()
{
    if (!m_selectedIndex)
        return;
    m_selectedIndex.reset();
    scene()->invalidate(sceneRect(), QGraphicsScene::ForegroundLayer);
    viewport()->update();
    Q_EMIT selectionChanged();
}

void IncomeChart::mouseMoveEvent(QMouseEvent* event)
{
    selectAt(event->position().toPoint());
    QChartView::mouseMoveEvent(event);
}

void IncomeChart::leaveEvent(QEvent* event)
{
    clearSelection();
    QChartView::leaveEvent(event);
}

// Draws on top of the finished chart, in scene coordinates: a vertical line at the selected month
// and a card with its amounts. An amount the slip lacks gets no row, and the card's height
// follows.
void IncomeChart::drawForeground(QPainter* painter, const QRectF& rect)
{
    QChartView::drawForeground(painter, rect);
    if (!m_selectedIndex)
        return;
    const PayslipSummary& summary = m_slips.at(*m_selectedIndex);
    const QRectF plot = chart()->plotArea();
    const double x = chart()->mapToPosition(QPointF(Figures::monthIndex(summary.month) - m_base, 0), m_gross).x();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(Theme::isDark() ? QColor(255, 255, 255, 64) : QColor(0, 0, 0, 50), 1));
    painter->drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));

    // The card: month, then one row per amount.
    struct Line { QString title; qint64 cents; QColor color; };
    QList<Line> lines;
    if (const auto g = summary[PayslipField::gross])
        lines << Line {QStringLiteral("Brutto"), *g, Theme::violet()};
    if (const auto n = summary.effectiveNet())
        lines << Line {QStringLiteral("Netto"), *n, Theme::teal()};
    const QFont head = DashLook::caption(QFont::DemiBold);
    const QFont body = DashLook::caption();
    const QFont digits = DashLook::font(12, QFont::Normal, true);
    const QFontMetricsF headMetrics(head);
    const QFontMetricsF bodyMetrics(body);
    const QFontMetricsF digitMetrics(digits);
    double titleWidth = 0;
    double amountWidth = 0;
    for (const Line& line : lines) {
        titleWidth = std::max(titleWidth, bodyMetrics.horizontalAdvance(line.title));
        amountWidth = std::max(amountWidth, digitMetrics.horizontalAdvance(Money::format(line.cents, true)));
    }
    const QString month = Formatters::monthYear(summary.month);
    const double rowHeight = std::max(bodyMetrics.height(), 14.0);
    // A row is dot 7, gap 6, title, gap 12, amount; the 20 is 10 of padding on each side. The
    // month heading can be the wider of the two. The drawing below uses the same numbers, so
    // change them together.
    const double width = std::max(headMetrics.horizontalAdvance(month), 7 + 6 + titleWidth + 12 + amountWidth) + 20;
    // Matches the steps of y below: 10 above, the heading, then 4 and a row for each amount, and
    // 10 beneath. With a heading of 16 and two rows of 15 that makes 16 + 38 + 20 = 74.
    const double height = headMetrics.height() + lines.size() * (rowHeight + 4) + 20;
    QRectF card(x - width / 2, plot.top() - 4, width, height);
    const QRectF bounds = chart()->geometry();
    // The card is centred on the month and pushed back inside the chart near an edge. The right
    // edge is tested last, so it wins if the card is wider than the chart.
    if (card.left() < bounds.left())
        card.moveLeft(bounds.left());
    if (card.right() > bounds.right())
        card.moveRight(bounds.right());
    const QPainterPath shape = Theme::continuousRoundedRect(card, 10);
    QColor fill = palette().color(QPalette::Base);
    fill.setAlphaF(0.94);
    painter->fillPath(shape, fill);
    painter->setPen(QPen(DashLook::gridColor().darker(110), 1));
    painter->drawPath(shape);

    double y = card.top() + 10;
    painter->setFont(head);
    painter->setPen(palette().color(QPalette::WindowText));
    painter->drawText(QRectF(card.left() + 10, y, width - 20, headMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, month);
    y += headMetrics.height() + 4;
    for (const Line& line : lines) {
        const QRectF row(card.left() + 10, y, width - 20, rowHeight);
        painter->setPen(Qt::NoPen);
        painter->setBrush(line.color);
        painter->drawEllipse(QRectF(row.left(), row.center().y() - 3.5, 7, 7));
        painter->setFont(body);
        painter->setPen(Theme::secondaryText());
        // 13 is the dot's 7 plus the gap of 6; the amount below is set against the right end of
        // the same row.
        painter->drawText(row.adjusted(13, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, line.title);
        painter->setFont(digits);
        painter->setPen(palette().color(QPalette::WindowText));
        painter->drawText(row, Qt::AlignRight | Qt::AlignVCenter, Money::format(line.cents, true));
        y += rowHeight + 4;
    }
    painter->restore();
}

// --- BreakdownChart ------------------------------------------------------

BreakdownChart::BreakdownChart(const QList<PayslipSummary>& slips, QWidget* parent)
    : QChartView(parent)
{
    setObjectName(QStringLiteral("breakdownChart"));
    setAccessibleName(QStringLiteral("Wohin dein Brutto geht"));
    Accessibility::adopt(this);
    setFixedHeight(220);
    auto* chart = new QChart;
    prepare(this, chart);

    // As in the line chart, the list must be sorted by month: the offsets index directly into
    // months, which has exactly last + 1 places.
    const int base = slips.isEmpty() ? 0 : Figures::monthIndex(slips.first().month);
    const int last = slips.isEmpty() ? 0 : Figures::monthIndex(slips.last().month) - base;
    // Each payslip of a month is a layer of that month's bar: two employers
    // in one month show two segments of each part, stacked in list order.
    QList<QList<PayslipSummary>> months(last + 1);
    qsizetype layers = 0;
    for (const PayslipSummary& summary : slips) {
        QList<PayslipSummary>& month = months[Figures::monthIndex(summary.month) - base];
        month << summary;
        // The largest number of slips in any month decides how many layers are built. One slip in
        // January and two in February make two layers, so six bar sets.
        layers = std::max(layers, month.size());
    }
    // The order here is shared by the table's columns, the three sums per row and the three legend
    // entries kept at the end. A new or moved part has to be changed in all of them.
    const struct {
        QString name;
        QColor color;
        std::function<qint64(const PayslipSummary&)> cents;
    } parts[] = {
        {QStringLiteral("Netto"), Theme::teal(), [](const PayslipSummary& s) { return s.effectiveNet().value_or(0); }},
        {QStringLiteral("Sozialversicherung"), Theme::amber(), [](const PayslipSummary& s) { return s.social(); }},
        {QStringLiteral("Steuern"), Theme::rose(), [](const PayslipSummary& s) { return s.taxes(); }},
    };
    m_table.columns
        = {QStringLiteral("Monat"), QStringLiteral("Netto"), QStringLiteral("Sozialversicherung"), QStringLiteral("Steuern")};
    for (int i = 0; i <= last && !slips.isEmpty(); ++i) {
        // A month without a slip gets no table row, though it keeps its empty place in the chart.
        if (months[i].isEmpty())
            continue;
        // Slips of one month are added up, so the table has one row per month even where the bar
        // shows several layers. A missing net counts as 0 cents here, not as a dash.
        std::array<qint64, 3> cents {0, 0, 0};
        for (const PayslipSummary& summary : months[i]) {
            for (std::size_t k = 0; k < cents.size(); ++k)
                cents[k] += parts[k].cents(summary);
        }
        m_table.rows << QStringList {monthName(base + i), cellAmount(cents[0]), cellAmount(cents[1]), cellAmount(cents[2])};
    }
    m_table.summary = slips.isEmpty() ? QStringLiteral("Keine Abrechnungen")
                                      : QStringLiteral("Netto, Sozialversicherung und Steuern je Monat ") + span(base, base + last);
    m_series = new QStackedBarSeries;
    // Negative parts (corrections) stack downwards from the zero line.
    QList<double> up(last + 1, 0.0);
    QList<double> down(last + 1, 0.0);
    for (qsizetype layer = 0; layer < layers; ++layer) {
        for (const auto& part : parts) {
            auto* set = new QBarSet(part.name);
            // Values are matched to months by position, so each set needs one for every month. A
            // month with fewer slips than this layer gets 0, which draws nothing.
            for (int i = 0; i <= last; ++i) {
                const double euros = layer < months[i].size() ? part.cents(months[i][layer]) / 100.0 : 0.0;
                set->append(euros);
                (euros < 0 ? down : up)[i] += euros;
            }
            set->setColor(part.color);
            set->setBorderColor(part.color);
            m_series->append(set);
        }
    }
    m_series->setBarWidth(0.55);
    chart->addSeries(m_series);

    const QLocale& german = Formatters::german();
    auto* xAxis = new QBarCategoryAxis;
    QStringList categories;
    for (int i = 0; i <= last; ++i) {
        const int index = base + i;
        // The narrow month; invisible marks keep equal letters apart.
        categories << german.standaloneMonthName(index % 12 + 1, QLocale::NarrowFormat) + QString(QChar(0x200B)).repeated(i);
    }
    // The axis accepts a category text only once. January, June and July are all "J" and differ by
    // 0, 5 and 6 invisible marks when the chart starts in January.
    xAxis->append(categories);
    styleAxis(xAxis, false);
    auto* yAxis = new QValueAxis;
    yAxis->setLabelFormat(QStringLiteral("%.0f"));
    // "5.000" with German digit groups, whatever the process locale.
    chart->setLocalizeNumbers(true);
    chart->setLocale(german);
    // The range must hold whole stacks, not single segments. Net 3000, social insurance -200 and
    // taxes 900 reach up to 3900 and down to -200, which is what up and down have summed.
    double max = 0;
    double min = 0;
    for (int i = 0; i <= last; ++i) {
        max = std::max(max, up[i]);
        min = std::min(min, down[i]);
    }
    // A top of at least 1 keeps the range from being empty without amounts. applyNiceNumbers
    // rounds the range that is already set, so it has to follow.
    yAxis->setRange(min, std::max(1.0, max));
    yAxis->applyNiceNumbers();
    styleAxis(yAxis, true);
    chart->addAxis(xAxis, Qt::AlignBottom);
    chart->addAxis(yAxis, Qt::AlignLeft);
    m_series->attachAxis(xAxis);
    m_series->attachAxis(yAxis);

    // Switched on again after prepare hid it. The markers read below exist only once the series is
    // in the chart.
    chart->legend()->setVisible(true);
    chart->legend()->setAlignment(Qt::AlignBottom);
    chart->legend()->setMarkerShape(QLegend::MarkerShapeCircle);
    chart->legend()->setFont(DashLook::caption());
    chart->legend()->setLabelColor(Theme::secondaryText());
    // One legend entry per part, not per layer.
    const QList<QLegendMarker*> markers = chart->legend()->markers(m_series);
    // Markers follow the order in which the sets were appended, so the first three are the parts
    // of layer 0 and later ones repeat their names and colours.
    for (qsizetype i = 3; i < markers.size(); ++i)
        markers[i]->setVisible(false);
}

Accessibility::Table BreakdownChart::accessibleTable() const
{
    return m_table;
}

// Months with at least one visible segment; gaps and months whose parts are all zero do not count.
int BreakdownChart::bars() const
{
    const QList<QBarSet*> sets = m_series->barSets();
    const int categories = sets.isEmpty() ? 0 : int(sets.first()->count());
    int count = 0;
    for (int i = 0; i < categories; ++i) {
        if (segments(i) > 0)
            ++count;
    }
    return count;
}

// Zero values are fillers or empty parts and are skipped, while negative ones count. A month with
// two slips can reach 6. A month past the end gives 0.
int BreakdownChart::segments(int month) const
{
    int count = 0;
    for (QBarSet* set : m_series->barSets()) {
        if (month < set->count() && set->at(month) != 0)
            ++count;
    }
    return count;
}

// --- DeductionDonut ------------------------------------------------------

DeductionDonut::DeductionDonut(const QList<PayslipSummary>& slips, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("deductionDonut"));
    setAccessibleName(QStringLiteral("Abgaben"));
    Accessibility::adopt(this);
    const QList<PayslipField> fields {PayslipField::incomeTax, PayslipField::solidarity, PayslipField::churchTax,
                                      PayslipField::health, PayslipField::pension, PayslipField::unemployment,
                                      PayslipField::care};
    // This local name hides the widget's own palette(), which is why the code below writes
    // this->palette().
    const QList<QColor> palette {Theme::rose(), withAlpha(Theme::rose(), 0.7), withAlpha(Theme::rose(), 0.45),
                                 Theme::amber(), withAlpha(Theme::amber(), 0.75), withAlpha(Theme::amber(), 0.55),
                                 withAlpha(Theme::amber(), 0.35)};
    struct Part { PayslipField field; qint64 sum; QColor color; };
    QList<Part> parts;
    qint64 total = 0;
    for (const PayslipField field : fields) {
        qint64 sum = 0;
        for (const PayslipSummary& summary : slips)
            sum += summary[field].value_or(0);
        // A slice needs a positive size, so a deduction that sums to zero or less is left out of
        // slices, legend and table. It is left out of the total too, so the figure in the middle
        // equals the sum of what is shown.
        if (sum > 0) {
            parts << Part {field, sum, palette.at(parts.size() % 7)};
            total += sum;
        }
    }
    m_sectors = int(parts.size());
    m_table.columns = {QStringLiteral("Abgabe"), QStringLiteral("Summe")};
    for (const Part& part : parts)
        m_table.rows << QStringList {part.field.title(), cellAmount(part.sum)};
    m_table.summary = QStringLiteral("Abgaben gesamt ") + cellAmount(total);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* donutHolder = new QWidget(this);
    auto* stack = new QGridLayout(donutHolder);
    stack->setContentsMargins(0, 0, 0, 0);
    auto* view = new QChartView(donutHolder);
    auto* chart = new QChart;
    prepare(view, chart);
    auto* series = new QPieSeries;
    series->setHoleSize(0.62);
    series->setPieSize(1.0);
    // Each slice is outlined in the background colour, which reads as a gap between neighbours.
    const QColor gap = this->palette().color(QPalette::Base);
    for (const Part& part : parts) {
        QPieSlice* slice = series->append(part.field.shortTitle(), double(part.sum));
        slice->setColor(part.color);
        slice->setBorderColor(gap);
        slice->setBorderWidth(2);
    }
    chart->addSeries(series);
    view->setFixedHeight(150);
    stack->addWidget(view, 0, 0);
    auto* centre = new QWidget(donutHolder);
    // The text lies in the same grid cell as the chart and above it; mouse events must pass
    // through to the view underneath.
    centre->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* centreColumn = new QVBoxLayout(centre);
    centreColumn->setSpacing(0);
    centreColumn->setAlignment(Qt::AlignCenter);
    m_total = DashLook::label(Formatters::euroShort(total), DashLook::font(17, QFont::Bold, true),
                              this->palette().color(QPalette::WindowText), centre);
    m_total->setAlignment(Qt::AlignCenter);
    m_total->setObjectName(QStringLiteral("donutTotal"));
    auto* gesamt = DashLook::secondary(QStringLiteral("gesamt"), DashLook::font(11), centre);
    gesamt->setAlignment(Qt::AlignCenter);
    centreColumn->addWidget(m_total);
    centreColumn->addWidget(gesamt);
    stack->addWidget(centre, 0, 0, Qt::AlignCenter);
    column->addWidget(donutHolder);

    auto* legend = new QVBoxLayout;
    legend->setSpacing(5);
    // The legend is built from widgets instead of the chart's own, so each row can carry its
    // amount at the right. Rows follow the order of the slices.
    for (const Part& part : parts) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        row->addWidget(dotLabel(part.color, 7, this));
        row->addWidget(DashLook::secondary(part.field.shortTitle(), DashLook::caption(), this));
        row->addStretch(1);
        row->addWidget(DashLook::label(Formatters::euroShort(part.sum), DashLook::font(12, QFont::Normal, true),
                                       this->palette().color(QPalette::WindowText), this));
        legend->addLayout(row);
    }
    column->addLayout(legend);
}

// The total exactly as displayed, already rounded and formatted for the middle of the ring.
QString DeductionDonut::centreText() const { return m_total->text(); }

} // namespace kestrovalen
