/*
 * Lays out one year of payslips as a single page and replaces that page as a whole when the year
 * or the documents change. The work happens in rebuild(), which reads the model afresh, fills a
 * new page widget and swaps it into the scroll area; m_year and the scroll position carry over
 * from one page to the next. A click in the year picker and a show event get there through
 * setYear(), the model's documentsChanged signal directly.
 */
#include "app/dashboard/PayslipDashboard.h"

#include "app/dashboard/Charts.h"
#include "app/dashboard/DashboardParts.h"
#include "app/dashboard/Figures.h"
#include "app/dashboard/StatTile.h"
#include "app/look/Card.h"
#include "app/look/DashLook.h"
#include "app/look/EmptyLibrary.h"
#include "app/look/Icons.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Formatters.h"
#include "app/platform/Clock.h"
#include "kit/core/Calendar.h"
#include "kit/model/Payslips.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace kestrovalen {

PayslipDashboard::PayslipDashboard(AppModel* model, OpenDocument open, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_open(std::move(open))
    , m_scroll(new QScrollArea(this))
{
    setObjectName(QStringLiteral("payslipDashboard"));
    setWindowTitle(QStringLiteral("Lohnabrechnungen"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Tab goes to the controls inside, which the page scrolls into view.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    // With no horizontal bar the page has to get by with the width of the viewport, which it
    // follows because the widget is resizable.
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_scroll);
    // The clock's year stands as long as there are no payslips. m_year is set directly rather than
    // through setYear(), so the first page is built just once, at the end of the constructor.
    m_year = Calendar::year(model->services().clock->now());
    // The newest payslip's year, also before the first show (the gallery grabs hidden widgets).
    if (const auto summaries = Payslips::monthly(model->documents()).summaries; !summaries.isEmpty())
        m_year = Calendar::year(summaries.last().month);
    // A change of documents keeps the chosen year, since rebuild() reads m_year but does not set
    // it.
    connect(model, &AppModel::documentsChanged, this, &PayslipDashboard::rebuild);
    rebuild();
}

void PayslipDashboard::setYear(int year)
{
    // Without this check a show event or a click on the year already chosen would rebuild an
    // unchanged page.
    if (year == m_year)
        return;
    m_year = year;
    rebuild();
}

void PayslipDashboard::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Each time it comes into view: the newest payslip's year.
    const auto summaries = Payslips::monthly(m_model->documents()).summaries;
    // A year picked earlier does not outlast hiding the view: with payslips from 2023 to 2025 and
    // 2023 chosen, the next show goes back to 2025. Without payslips the year stays as it was.
    if (!summaries.isEmpty())
        setYear(Calendar::year(summaries.last().month));
}

void PayslipDashboard::rebuild()
{
    // Read before the swap below, which sets the bar up anew for another page.
    const int scrollPosition = m_scroll->verticalScrollBar()->value();
    const QDateTime now = m_model->services().clock->now();
    // The picker needs the full list for its years; the strip, tiles and charts get only the
    // chosen year's slips.
    const QList<PayslipSummary> summaries = Payslips::monthly(m_model->documents()).summaries;
    const QList<PayslipSummary> slips = Figures::slipsOf(summaries, m_year);
    const QColor text = palette().color(QPalette::WindowText);

    // Has no parent until setWidget() hands it to the scroll area. The widgets made on the way are
    // its children or grandchildren and are deleted with it.
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("dashboardPage"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(22);

    // Header: title, coverage, year picker.
    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(DashLook::label(QStringLiteral("Lohnabrechnungen"), DashLook::font(30, QFont::Bold), text, page));
    auto* coverage = DashLook::secondary(Figures::coverageText(slips), DashLook::font(14), page);
    coverage->setObjectName(QStringLiteral("coverage"));
    titles->addWidget(coverage);
    header->addLayout(titles);
    header->addStretch(1);
    auto* picker = new QWidget(page);
    picker->setObjectName(QStringLiteral("yearPicker"));
    picker->setAccessibleName(QStringLiteral("Jahr"));
    auto* segments = new QHBoxLayout(picker);
    segments->setContentsMargins(2, 2, 2, 2);
    segments->setSpacing(0);
    // The rules select by object name, so "yearPicker" must stay the same here and in
    // setObjectName() above.
    picker->setStyleSheet(QStringLiteral(
        "#yearPicker { background: rgba(0,0,0,0.06); border-radius: 8px; }"
        "#yearPicker QPushButton { border: none; background: transparent; padding: 4px 10px; min-height: 0; border-radius: 6px; }"
        "#yearPicker QPushButton:checked { background: white; font-weight: 600; }"));
    // A button group is exclusive by default: checking one year unchecks the others.
    auto* group = new QButtonGroup(picker);
    const QList<int> years = Figures::years(summaries, now);
    for (const int year : years) {
        auto* segment = new QPushButton(QString::number(year), picker);
        segment->setCheckable(true);
        segment->setChecked(year == m_year);
        segment->setObjectName(QStringLiteral("year%1").arg(year));
        // Wide enough for the year in the chosen one's heavier type.
        QFont heavy = segment->font();
        heavy.setWeight(QFont::DemiBold);
        // Text width plus the style sheet's 10 px padding on both sides and 4 px to spare: a year
        // 34 px wide gets 34 + 20 + 4 = 58. If the padding changes there, this sum has to follow.
        segment->setMinimumWidth(QFontMetrics(heavy).horizontalAdvance(segment->text()) + 2 * 10 + 4);
        group->addButton(segment);
        segments->addWidget(segment);
        // The year is captured by value, as the loop variable is gone by the time of a click.
        connect(segment, &QPushButton::clicked, this, [this, year] { setYear(year); });
    }
    // Up to 70 px for each year, so three years take 210 at most and the picker does not spread
    // across the header.
    picker->setMaximumWidth(70 * int(years.size()));
    header->addWidget(picker, 0, Qt::AlignTop);
    column->addLayout(header);

    // Stands outside the branch below, so a year without payslips still shows its month strip.
    column->addWidget(new MonthStrip(m_model, m_open, m_year, slips, page));

    if (slips.isEmpty()) {
        column->addWidget(new EmptyLibrary(m_model, false, page));
    } else {
        const Figures::Totals totals = Figures::totals(slips);
        const QString year = QString::number(m_year);
        auto* tiles = new QHBoxLayout;
        tiles->setSpacing(16);
        // None of these tiles has a relative change; std::nullopt leaves the line under the value
        // blank.
        tiles->addWidget(new StatTile(QStringLiteral("Brutto ") + year, Formatters::euroShort(totals.gross), std::nullopt,
                                      QStringLiteral("chart.bar.fill"), Theme::violet(), page));
        tiles->addWidget(new StatTile(QStringLiteral("Netto ") + year, Formatters::euroShort(totals.net), std::nullopt,
                                      QStringLiteral("eurosign.circle.fill"), Theme::teal(), page));
        tiles->addWidget(new StatTile(QStringLiteral("Ø Netto pro Monat"), Formatters::euroShort(totals.average), std::nullopt,
                                      QStringLiteral("equal.circle.fill"), Theme::teal(), page));
        tiles->addWidget(new StatTile(QStringLiteral("Abgabenquote"), Figures::ratioText(totals), std::nullopt,
                                      QStringLiteral("percent"), Theme::rose(), page));
        column->addLayout(tiles);

        for (const Document& certificate : Figures::certificates(m_model->documents(), m_year)) {
            // Whether there is anything to show is known only once the banner exists. One without
            // a title stays out of the column and is deleted, because as a child of the page it
            // would otherwise live on outside the layout.
            auto* banner = new CertificateBanner(m_model, m_open, certificate, page);
            if (!banner->title().isEmpty())
                column->addWidget(banner);
            else
                banner->deleteLater();
        }

        auto* income = new Card(18, page);
        income->setObjectName(QStringLiteral("incomeCard"));
        income->contentLayout()->setSpacing(12);
        auto* incomeHead = new QHBoxLayout;
        incomeHead->addWidget(DashLook::label(QStringLiteral("Brutto und Netto"), DashLook::headline(), text, income));
        incomeHead->addStretch(1);
        incomeHead->addWidget(IncomeChart::legend(income));
        income->contentLayout()->addLayout(incomeHead);
        income->contentLayout()->addWidget(new IncomeChart(slips, 240, income));
        column->addWidget(income);

        auto* pair = new QHBoxLayout;
        pair->setSpacing(16);
        auto* breakdown = new Card(18, page);
        breakdown->contentLayout()->setSpacing(12);
        breakdown->contentLayout()->addWidget(DashLook::label(QStringLiteral("Wohin dein Brutto geht"), DashLook::headline(), text, breakdown));
        breakdown->contentLayout()->addWidget(new BreakdownChart(slips, breakdown));
        breakdown->contentLayout()->addStretch(1);
        auto* deductions = new Card(18, page);
        // Both cards have stretch 1, but this one stops at 340 px, and the breakdown gets the
        // width that is left.
        deductions->setMaximumWidth(340);
        deductions->contentLayout()->setSpacing(12);
        deductions->contentLayout()->addWidget(DashLook::label(QStringLiteral("Abgaben ") + year, DashLook::headline(), text, deductions));
        deductions->contentLayout()->addWidget(new DeductionDonut(slips, deductions));
        deductions->contentLayout()->addStretch(1);
        pair->addWidget(breakdown, 1, Qt::AlignTop);
        pair->addWidget(deductions, 1, Qt::AlignTop);
        column->addLayout(pair);

        // Reversing gives the newest first only because the summaries run from oldest to newest,
        // the order on which summaries.last() relies as well.
        QList<PayslipSummary> newestFirst(slips.rbegin(), slips.rend());
        auto* table = new Card(0, page);
        table->contentLayout()->addWidget(new MonthTable(m_open, newestFirst, table));
        column->addWidget(table);
    }
    // Takes up spare height, so a short page stays at the top instead of spreading out.
    column->addStretch(1);

    // setWidget() deletes the page it replaces at once, yet a click on a year arrives here from a
    // button on that very page. takeWidget() hands the old page back first, and deleteLater()
    // keeps it alive until control has returned to the event loop. On the constructor's call there
    // is no old page.
    QWidget* old = m_scroll->takeWidget();
    m_scroll->setWidget(page);
    if (old)
        old->deleteLater();
    // The bar limits the value to its range, so a shorter page ends up at its own end.
    m_scroll->verticalScrollBar()->setValue(scrollPosition);
}

} // namespace kestrovalen
