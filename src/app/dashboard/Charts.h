#pragma once

#include "app/look/Accessibility.h"
#include "kit/model/PayslipSummary.h"

#include <QChartView>
#include <QStackedBarSeries>
#include <QXYSeries>
#include <QList>
#include <QWidget>

#include <optional>

class QCategoryAxis;
class QLabel;

namespace kestrovalen {

// Gross and net per month as smoothed lines with dots over shaded areas. The
// month under the pointer is picked out by a faint rule and a small card
// with its amounts. A screen reader reads the months as a table.
class IncomeChart : public QChartView, public Accessibility::TableSource {
    Q_OBJECT
public:
    IncomeChart(const QList<PayslipSummary>& slips, int height, QWidget* parent = nullptr);
    [[nodiscard]] Accessibility::Table accessibleTable() const override;

    // "● Brutto  ● Netto" for the card's header.
    static QWidget* legend(QWidget* parent);

    // The labels of the month axis, in their order.
    QStringList monthLabels() const;
    // The months with a gross point and with a net point, as plotted.
    int grossPoints() const;
    int netPoints() const;
    // The summary picked by the pointer, if its month has one.
    std::optional<PayslipSummary> selected() const;
    // Selects the month at the given x position of the view (what hovering does).
    void selectAt(const QPoint& position);
    void clearSelection();
    // The view position of a summary's month on the x axis.
    QPoint positionOf(const PayslipSummary& summary) const;

Q_SIGNALS:
    void selectionChanged();

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;

private:
    // Labels every so many months as fit into `width`.
    void relabel(double width);

    QList<PayslipSummary> m_slips;
    int m_base = 0;
    int m_months = 0;
    int m_step = 0;
    QCategoryAxis* m_xAxis = nullptr;
    std::optional<int> m_selectedIndex;
    QXYSeries* m_gross = nullptr;
    QXYSeries* m_net = nullptr;
};

// One stacked bar per month: net, social insurance, taxes.
class BreakdownChart : public QChartView, public Accessibility::TableSource {
    Q_OBJECT
public:
    explicit BreakdownChart(const QList<PayslipSummary>& slips, QWidget* parent = nullptr);
    [[nodiscard]] Accessibility::Table accessibleTable() const override;
    // Months with a bar (any part not zero).
    int bars() const;
    // The segments of a month's bar (counted from the first month shown):
    // one per part of each payslip that is not zero.
    int segments(int month) const;

private:
    QStackedBarSeries* m_series = nullptr;
    Accessibility::Table m_table;
};

// The year's deductions by field as a donut, the total in its centre, a
// legend list below.
class DeductionDonut : public QWidget, public Accessibility::TableSource {
    Q_OBJECT
public:
    explicit DeductionDonut(const QList<PayslipSummary>& slips, QWidget* parent = nullptr);
    int sectors() const { return m_sectors; }
    QString centreText() const;
    [[nodiscard]] Accessibility::Table accessibleTable() const override { return m_table; }

private:
    int m_sectors = 0;
    QLabel* m_total = nullptr;
    Accessibility::Table m_table;
};

} // namespace kestrovalen
