/*
 * Builds the start page as one column of sections inside a scroll area. rebuild() creates a whole
 * new page from the model's documents, decides section by section what has something to show, and
 * swaps it for the old page; it runs once in the constructor and again at each documentsChanged.
 * Nothing on the page is updated in place, so state that should survive, such as the scroll
 * position and the keyboard focus, has to be carried over by rebuild(). missingPayslip() works out
 * the banner's month from the clock, the settings and the payslip summaries.
 */
#include "app/library/OverviewView.h"

#include "app/dashboard/Charts.h"
#include "app/dashboard/Figures.h"
#include "app/dashboard/StatTile.h"
#include "app/library/DeadlinesCard.h"
#include "app/library/DocumentGrid.h"
#include "app/library/MissingPayslipBanner.h"
#include "app/look/Card.h"
#include "app/look/DashLook.h"
#include "app/look/EmptyLibrary.h"
#include "app/look/FocusKeeper.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Formatters.h"
#include "app/platform/Clock.h"
#include "kit/core/Calendar.h"
#include "kit/extraction/Money.h"
#include "kit/model/Payslips.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

// Reads a number from the settings. No settings object, an absent key and a value that is not a
// number all give nullopt, which keeps "not set" apart from a stored 0.
std::optional<int> intSetting(QSettings* settings, const char* key)
{
    if (!settings || !settings->contains(QLatin1String(key)))
        return std::nullopt;
    bool ok = false;
    const int value = settings->value(QLatin1String(key)).toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

} // namespace

OverviewView::OverviewView(AppModel* model, OpenDocument open, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_open(std::move(open))
    , m_scroll(new QScrollArea(this))
{
    setObjectName(QStringLiteral("overview"));
    setWindowTitle(QStringLiteral("Übersicht"));
    // The page follows the width of the viewport, which is why the horizontal scroll bar can stay
    // off.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Tab goes to the controls inside, which the page scrolls into view.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_scroll);
    connect(model, &AppModel::documentsChanged, this, &OverviewView::rebuild);
    rebuild();
}

std::optional<QDateTime> OverviewView::missingPayslip() const
{
    const QDateTime now = m_model->services().clock->now();
    QSettings* settings = m_model->services().settings;
    const int day = Figures::reminderDay(intSetting(settings, "reminder.day"));
    // The lag is worked out from the day that reminderDay() returned, not from the raw setting, so
    // the day has to come first.
    const int lag = Figures::reminderLag(intSetting(settings, "reminder.lag"), day);
    return Figures::missingPayslip(Payslips::monthly(m_model->documents()).summaries,
                                   Figures::expectedMonth(now, day, lag));
}

void OverviewView::rebuild()
{
    // Read while the old page is still in place; once it is taken out, the scroll bar no longer
    // tells where the user was.
    const int scrollPosition = m_scroll->verticalScrollBar() ? m_scroll->verticalScrollBar()->value() : 0;
    // Created without a parent and filled completely before it is shown. setWidget() below takes
    // ownership of it.
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("overviewPage"));
    page->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(26);

    const QDateTime now = m_model->services().clock->now();
    const QList<Document>& documents = m_model->documents();
    const QList<PayslipSummary> summaries = Payslips::monthly(documents).summaries;
    const QColor text = palette().color(QPalette::WindowText);

    // Greeting and count.
    auto* heading = new QVBoxLayout;
    heading->setSpacing(4);
    auto* greeting = DashLook::label(Figures::greeting(now), DashLook::font(34, QFont::Bold), text, page);
    greeting->setObjectName(QStringLiteral("greeting"));
    heading->addWidget(greeting);
    auto* count = DashLook::secondary(Figures::countLine(documents.size()), DashLook::font(14), page);
    count->setObjectName(QStringLiteral("count"));
    heading->addWidget(count);
    column->addLayout(heading);

    // No month means no banner at all, and the column closes up without a gap.
    if (const auto month = missingPayslip())
        column->addWidget(new MissingPayslipBanner(m_model, *month, page));

    column->addWidget(new DeadlinesCard(m_model, m_open, page));

    // The tiles and the salary card need at least one payslip summary. The check also allows the
    // call of last(), which must not be made on an empty list.
    if (!summaries.isEmpty()) {
        const PayslipSummary& latest = summaries.last();
        const Figures::YearFigures year = Figures::yearFigures(summaries, now);
        auto* tiles = new QHBoxLayout;
        tiles->setSpacing(16);
        // The tile shows the last summary in the list. A payslip without a net figure is shown as
        // 0, while the change beside it is computed by delta() from the whole list.
        tiles->addWidget(new StatTile(QStringLiteral("Netto ") + Formatters::monthYear(latest.month),
                                      Money::format(latest.effectiveNet().value_or(0), true), Figures::delta(summaries),
                                      QStringLiteral("eurosign.circle.fill"), Theme::teal(), page));
        auto* gross = new StatTile(year.grossTitle, Formatters::euroShort(year.gross), std::nullopt,
                                   QStringLiteral("chart.bar.fill"), Theme::violet(), page);
        auto* deductions = new StatTile(year.deductionsTitle, Formatters::euroShort(year.deductions), std::nullopt,
                                        QStringLiteral("building.columns.fill"), Theme::rose(), page);
        // Both yearly figures come from the same YearFigures, so a note on them belongs under both
        // tiles.
        if (year.note) {
            gross->setNote(*year.note);
            deductions->setNote(*year.note);
        }
        tiles->addWidget(gross);
        tiles->addWidget(deductions);
        column->addLayout(tiles);

        auto* salary = new Card(18, page);
        salary->setObjectName(QStringLiteral("salaryCard"));
        salary->contentLayout()->setSpacing(12);
        auto* head = new QHBoxLayout;
        head->addWidget(DashLook::label(QStringLiteral("Gehaltsverlauf"), DashLook::headline(), text, salary));
        QWidget* legend = IncomeChart::legend(salary);
        legend->setContentsMargins(8, 0, 0, 0);
        head->addWidget(legend);
        head->addStretch(1);
        QAbstractButton* all = DashLook::link(QStringLiteral("Alle Lohnabrechnungen"), salary);
        all->setObjectName(QStringLiteral("allPayslips"));
        // The link only changes the model's selection; this page does not open the other one
        // itself.
        connect(all, &QAbstractButton::clicked, this,
                [this] { m_model->setSelection(SidebarItem::ofKind(DocumentKind::payslip)); });
        head->addWidget(all);
        salary->contentLayout()->addLayout(head);
        // Keeps the last twelve entries at most. With 15 summaries the list starts at index 3;
        // with 7, the difference is -5 and is raised to 0, so all seven stay. The size is signed,
        // which is what makes the negative difference possible.
        const QList<PayslipSummary> lastTwelve = summaries.mid(std::max<qsizetype>(0, summaries.size() - 12));
        salary->contentLayout()->addWidget(new IncomeChart(lastTwelve, 180, salary));
        column->addWidget(salary);
    }

    // This depends on documents, not on payslips: an archive without a payslip still gets its
    // newest documents, and the empty state appears only when there are no documents at all.
    if (!documents.isEmpty()) {
        auto* section = new QVBoxLayout;
        section->setSpacing(14);
        auto* head = new QHBoxLayout;
        head->addWidget(DashLook::label(QStringLiteral("Zuletzt hinzugefügt"), DashLook::font(18, QFont::DemiBold), text, page));
        head->addStretch(1);
        QAbstractButton* all = DashLook::link(QStringLiteral("Alle anzeigen"), page);
        all->setObjectName(QStringLiteral("showAll"));
        connect(all, &QAbstractButton::clicked, this, [this] { m_model->setSelection(SidebarItem::all()); });
        head->addWidget(all);
        section->addLayout(head);
        auto* grid = new DocumentGrid(m_model, m_open, page);
        grid->setObjectName(QStringLiteral("recentDocuments"));
        grid->setColumns(DocumentGrid::recent);
        grid->setFitsContent(true);
        grid->setDocuments(Figures::recent(documents));
        section->addWidget(grid);
        column->addLayout(section);
    } else {
        column->addWidget(new EmptyLibrary(m_model, false, page));
    }
    // Takes up the spare height, so a short page stays at the top and its sections are not pulled
    // apart.
    column->addStretch(1);

    // A sync that brings a document rebuilds the page under the keyboard.
    FocusKeeper::rebuilding(m_scroll);
    // takeWidget() gives the old page back undeleted, whereas setWidget() would delete it on the
    // spot. The rebuild may have been set off from a control on that page, so it is deleted later.
    // On the first call there is no old page and the result is null.
    QWidget* old = m_scroll->takeWidget();
    m_scroll->setWidget(page);
    if (old)
        old->deleteLater();
    // Set after the new page is in place. The scroll bar limits the value to its range, so an old
    // position beyond the end of a shorter page is cut back.
    m_scroll->verticalScrollBar()->setValue(scrollPosition);
}

} // namespace kestrovalen
