/*
 * Turns payslip summaries and documents into the amounts, choices and German texts the dashboard
 * shows. The functions keep no state: the current time comes in as an argument, and the result is
 * handed back for the widgets to display. Amounts are added as whole numbers and become text only
 * at the end. Comparisons across years go through monthIndex, which numbers months without a
 * break, while monthCells looks at the month alone and so needs slips of a single year, as slipsOf
 * returns them.
 */
#include "app/dashboard/Figures.h"

#include "app/look/Theme.h"
#include "app/model/Formatters.h"
#include "kit/core/Calendar.h"
#include "kit/extraction/Money.h"
#include "kit/model/Deadlines.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrovalen::Figures {

QString countLine(qsizetype documents)
{
    // An empty archive gets a sentence of its own rather than a count of zero.
    if (documents == 0)
        return QStringLiteral("Noch keine Dokumente. Was du hinzufügst, wird Ende-zu-Ende verschlüsselt.");
    return Formatters::counted(documents, QStringLiteral("Dokument"), QStringLiteral("Dokumente"))
        + QStringLiteral(", alle Ende-zu-Ende verschlüsselt.");
}

// The ranges include both ends. Whatever is left, 22 to 4, is night, so the last return covers
// both sides of midnight.
QString greeting(int hour)
{
    if (hour >= 5 && hour <= 10)
        return QStringLiteral("Guten Morgen");
    if (hour >= 11 && hour <= 16)
        return QStringLiteral("Hallo");
    if (hour >= 17 && hour <= 21)
        return QStringLiteral("Guten Abend");
    return QStringLiteral("Gute Nacht");
}

QString greeting(const QDateTime& now)
{
    // The greeting follows the clock of the user's own time zone.
    return greeting(now.toLocalTime().time().hour());
}

// Expects the summaries oldest first: the last one is the latest, and the search walks back from
// it. The result is a fraction, so a net rising from 200000 to 210000 gives 0.05.
std::optional<double> delta(const QList<PayslipSummary>& summaries)
{
    if (summaries.size() < 2)
        return std::nullopt;
    const PayslipSummary& last = summaries.last();
    const int month = monthIndex(last.month);
    // Only the month just before compares: a gap of months (or another
    // employer's payslip of the same month) would show a change that never
    // happened. Of two payslips that month, the same employer's counts.
    const PayslipSummary* before = nullptr;
    for (qsizetype i = summaries.size() - 2; i >= 0; --i) {
        const PayslipSummary& candidate = summaries.at(i);
        const int candidateMonth = monthIndex(candidate.month);
        // Everything further back is older still, so the search can stop. This holds only for a
        // sorted list.
        if (candidateMonth < month - 1)
            break;
        // Passes over other payslips of the latest month itself.
        if (candidateMonth != month - 1)
            continue;
        // The first payslip found in the month before is taken for now, and one from the same
        // employer replaces it. Without such a payslip the comparison falls back to the other
        // employer's.
        if (!before || candidate.employer == last.employer)
            before = &candidate;
        if (candidate.employer == last.employer)
            break;
    }
    if (!before)
        return std::nullopt;
    const auto previous = before->effectiveNet();
    const auto latest = last.effectiveNet();
    // A previous net of zero gives no ratio, as it would be the divisor.
    if (!previous || !latest || *previous == 0)
        return std::nullopt;
    // Dividing by the absolute value keeps the sign of the change: from -100 to 50 gives 1.5,
    // where dividing by -100 would report a fall.
    return double(*latest - *previous) / double(std::abs(*previous));
}

namespace {

// A missing field adds nothing, so a result of 0 can also mean that no payslip of the year had the
// field.
qint64 sumOfYear(const QList<PayslipSummary>& summaries, PayslipField field, int year)
{
    qint64 sum = 0;
    for (const PayslipSummary& summary : summaries) {
        if (Calendar::year(summary.month) == year)
            sum += summary[field].value_or(0);
    }
    return sum;
}

qint64 deductionsOfYear(const QList<PayslipSummary>& summaries, int year)
{
    qint64 sum = 0;
    for (const PayslipSummary& summary : summaries) {
        if (Calendar::year(summary.month) == year)
            sum += summary.taxes() + summary.social();
    }
    return sum;
}

} // namespace

// Takes the whole calendar year of now; payslips dated later in that year count as well.
qint64 ytd(const QList<PayslipSummary>& summaries, PayslipField field, const QDateTime& now)
{
    return sumOfYear(summaries, field, Calendar::year(now));
}

qint64 ytdDeductions(const QList<PayslipSummary>& summaries, const QDateTime& now)
{
    return deductionsOfYear(summaries, Calendar::year(now));
}

// Shows the current year if it has a payslip, otherwise the latest earlier year that has one. With
// now in 2026 and payslips from 2023 and 2024, the figures are those of 2024, without "bisher" and
// with a note about 2026. With no payslips at all it stays at the current year with sums of 0.
YearFigures yearFigures(const QList<PayslipSummary>& summaries, const QDateTime& now)
{
    const int current = Calendar::year(now);
    std::optional<int> earlier;
    bool thisYear = false;
    for (const PayslipSummary& summary : summaries) {
        const int year = Calendar::year(summary.month);
        thisYear = thisYear || year == current;
        // Years after the current one are passed over and never become the fallback.
        if (year < current && (!earlier || year > *earlier))
            earlier = year;
    }
    YearFigures figures;
    figures.year = thisYear || !earlier ? current : *earlier;
    const QString year = QString::number(figures.year);
    // "bisher" only for the year still running.
    const QString running = figures.year == current ? QStringLiteral(" bisher") : QString();
    figures.grossTitle = QStringLiteral("Brutto ") + year + running;
    figures.deductionsTitle = QStringLiteral("Abgaben ") + year + running;
    figures.gross = sumOfYear(summaries, PayslipField::gross, figures.year);
    figures.deductions = deductionsOfYear(summaries, figures.year);
    if (!thisYear)
        figures.note = QStringLiteral("Aus ") + QString::number(current) + QStringLiteral(" noch keine Lohnabrechnung");
    return figures;
}

QString deltaText(double delta)
{
    return Formatters::percent(delta, 1, true);
}

QColor deltaColor(double delta)
{
    // No change counts as a rise here and in deltaSymbol, so colour and arrow agree.
    return delta >= 0 ? Theme::teal() : Theme::rose();
}

QString deltaSymbol(double delta)
{
    return delta >= 0 ? QStringLiteral("arrow.up.right") : QStringLiteral("arrow.down.right");
}

int reminderDay(std::optional<int> stored)
{
    return stored.value_or(28);
}

// A stored lag wins. Otherwise a reminder in the first half of a month is taken to be about the
// month before: day 5 gives 1, day 28 gives 0.
int reminderLag(std::optional<int> stored, int day)
{
    if (stored)
        return *stored;
    return day < 15 ? 1 : 0;
}

// Before the reminder day the last reminder was in the previous month, so counting starts there;
// then the lag is taken off. On 10 March, day 28 with lag 0 gives February, and day 5 with lag 1
// gives February too. On 3 March, day 5 with lag 1 gives January.
QDateTime expectedMonth(const QDateTime& now, int reminderDay, int lag)
{
    QDateTime base = now;
    if (Calendar::day(now) < reminderDay)
        base = Calendar::adding(Calendar::Component::month, -1, now).value_or(now);
    // Moving to the start of the month first keeps the day of the month out of the subtraction.
    const QDateTime first = Calendar::startOfMonth(base);
    return Calendar::adding(Calendar::Component::month, -qint64(lag), first).value_or(first);
}

// Returns the expected month if it should be asked for, and nothing if its payslip is there, if
// there are no payslips, or if the newest is too old.
std::optional<QDateTime> missingPayslip(const QList<PayslipSummary>& summaries, const QDateTime& expected)
{
    if (summaries.isEmpty())
        return std::nullopt;
    const int wanted = monthIndex(expected);
    // The lowest value gives way to the first month seen, and the list is known not to be empty
    // here.
    int newest = std::numeric_limits<int>::min();
    for (const PayslipSummary& summary : summaries) {
        const int month = monthIndex(summary.month);
        if (month == wanted)
            return std::nullopt;
        newest = std::max(newest, month);
    }
    // Only while payslips still come: an archive whose newest payslip is
    // older (a first import of last year's, a job that ended) is not asked
    // for this month's.
    if (newest < wanted - stalePayslipMonths)
        return std::nullopt;
    return expected;
}

QList<Document> recent(const QList<Document>& documents, int count)
{
    QList<Document> sorted = documents;
    // Documents created at the same moment keep their given order, so the list does not jump
    // between calls.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Document& a, const Document& b) { return a.createdAt > b.createdAt; });
    // Only ever shortens; resizing a smaller list would add blank documents.
    if (sorted.size() > count)
        sorted.resize(count);
    return sorted;
}

// Takes the first six deadlines within 180 days in the order Deadlines::all gives them. There is
// no lower limit here, so a deadline already past is kept if it is in that list.
QList<Deadline> upcomingDeadlines(const QList<Document>& documents, const QDateTime& now)
{
    const QDateTime horizon = Calendar::adding(Calendar::Component::day, 180, now).value_or(now);
    QList<Deadline> upcoming;
    for (const Deadline& deadline : Deadlines::all(documents, now)) {
        if (deadline.date < horizon)
            upcoming << deadline;
        if (upcoming.size() == 6)
            break;
    }
    return upcoming;
}

// A past deadline is urgent too, since only the upper limit is tested. With a lead of 30, one
// exactly 30 days away is not yet urgent.
bool urgent(const Deadline& deadline, const QDateTime& now)
{
    const QDateTime limit = Calendar::adding(Calendar::Component::day, deadline.lead, now).value_or(now);
    return deadline.date < limit;
}

QString relative(const QDateTime& date, const QDateTime& now)
{
    const Calendar::Parts today = Calendar::parts(now);
    const Calendar::Parts day = Calendar::parts(date);
    // Counts calendar days, not hours: from 23:30 to 00:30 the next day is 1 and reads "morgen".
    // From 2 to 59 the days are counted out, and from 60 on the date is shown.
    const qint64 n = QDate(today.year, today.month, today.day).daysTo(QDate(day.year, day.month, day.day));
    // The day's German date in Berlin, so every computer names the same day.
    const QString formatted = Formatters::shortDate(date);
    if (n < 0)
        return QStringLiteral("seit ") + formatted;
    if (n == 0)
        return QStringLiteral("heute");
    if (n == 1)
        return QStringLiteral("morgen");
    if (n < 60)
        return QStringLiteral("in ") + QString::number(n) + QStringLiteral(" Tagen");
    return formatted;
}

QString deadlineSymbol(Deadline::Kind kind)
{
    // Without a default case, compilers can warn when a new kind has no symbol; the calendar below
    // catches any other value.
    switch (kind) {
    case Deadline::Kind::expires:
        return QStringLiteral("person.text.rectangle");
    case Deadline::Kind::contractEnd:
        return QStringLiteral("calendar.badge.exclamationmark");
    case Deadline::Kind::probationEnd:
        return QStringLiteral("hourglass");
    case Deadline::Kind::cancelBy:
        return QStringLiteral("xmark.seal");
    }
    return QStringLiteral("calendar");
}

QList<int> years(const QList<PayslipSummary>& summaries, const QDateTime& now)
{
    // Starting with the current year means the result is never empty, even without payslips.
    QList<int> result {Calendar::year(now)};
    for (const PayslipSummary& summary : summaries) {
        const int year = Calendar::year(summary.month);
        if (!result.contains(year))
            result << year;
    }
    std::sort(result.begin(), result.end());
    return result;
}

// Keeps the order of the summaries, which matters where the first or last one is picked from the
// result.
QList<PayslipSummary> slipsOf(const QList<PayslipSummary>& summaries, int year)
{
    QList<PayslipSummary> result;
    for (const PayslipSummary& summary : summaries) {
        if (Calendar::year(summary.month) == year)
            result << summary;
    }
    return result;
}

QList<Document> certificates(const QList<Document>& documents, int year)
{
    QList<Document> result;
    for (const Document& document : documents) {
        const auto form = document.form();
        if (!form || *form != DocumentForm::taxCertificate)
            continue;
        const auto number = document.number(QStringLiteral("year"));
        // A year that is no finite whole number in range matches no year.
        if (!number || !std::isfinite(*number) || std::abs(*number) > 1e15)
            continue;
        // A fraction is cut off, so 2024.7 counts as 2024.
        if (qint64(std::trunc(*number)) == year)
            result << document;
    }
    return result;
}

QString coverageText(const QList<PayslipSummary>& slips)
{
    return QString::number(slips.size()) + QStringLiteral(" von 12 Monaten erfasst");
}

Totals totals(const QList<PayslipSummary>& slips)
{
    Totals t;
    for (const PayslipSummary& summary : slips) {
        t.gross += summary[PayslipField::gross].value_or(0);
        t.net += summary.effectiveNet().value_or(0);
        t.deductions += summary.taxes() + summary.social();
    }
    // Whole-number division drops the remainder: a net of 1000 over 3 payslips gives 333. Without
    // payslips the average is 0, which avoids dividing by zero.
    t.average = slips.isEmpty() ? 0 : t.net / slips.size();
    return t;
}

QString ratioText(const Totals& totals)
{
    // Zero and negative gross show a dash, as no meaningful share can be formed. Deductions of
    // 120000 on a gross of 300000 give 0.4.
    if (totals.gross < 1)
        return QStringLiteral("\u2013");
    return Formatters::percent(double(totals.deductions) / double(totals.gross), 1);
}

QList<MonthCell> monthCells(int year, const QList<PayslipSummary>& slips, const QDateTime& now)
{
    QList<MonthCell> cells;
    for (int m = 1; m <= 12; ++m) {
        MonthCell cell;
        cell.month = m;
        cell.date = Calendar::monthDate(year, m).value_or(QDateTime());
        // The first payslip of a month wins, so the order of slips decides which of two the cell
        // opens. The year is not compared.
        for (const PayslipSummary& summary : slips) {
            if (Calendar::month(summary.month) == m) {
                cell.summary = summary;
                break;
            }
        }
        // A month whose date cannot be built counts as future, which leaves its cell disabled.
        cell.future = !cell.date.isValid() || cell.date > now;
        // A future month without a payslip keeps an empty tooltip.
        if (cell.summary)
            cell.tooltip = QStringLiteral("Öffnen");
        else if (!cell.future)
            cell.tooltip = Formatters::monthYear(cell.date) + QStringLiteral(" scannen");
        cells << cell;
    }
    return cells;
}

// The order must match the column titles in MonthTable. Taxes and social insurance are plain
// numbers, so those two cells always hold an amount, while gross, net and payout may be empty.
std::array<std::optional<QString>, 6> tableCells(const PayslipSummary& summary)
{
    auto money = [](std::optional<qint64> cents) -> std::optional<QString> {
        if (!cents)
            return std::nullopt;
        return Money::format(*cents, true);
    };
    return {Formatters::monthYear(summary.month), money(summary[PayslipField::gross]), money(summary.taxes()),
            money(summary.social()), money(summary.effectiveNet()), money(summary[PayslipField::payout])};
}

// Three states: no value means nothing could be checked and gives an empty string, which callers
// take as "show no mark". checkTooltip is empty in the same case.
QString checkSymbol(const std::optional<bool>& check)
{
    if (!check)
        return {};
    return *check ? QStringLiteral("checkmark.seal.fill") : QStringLiteral("exclamationmark.triangle.fill");
}

QString checkTooltip(const std::optional<bool>& check)
{
    if (!check)
        return {};
    return *check ? QStringLiteral("Brutto minus Abzüge ergibt Netto")
                  : QStringLiteral("Die Zahlen gehen nicht auf. Bitte prüfen.");
}

QString certificateTitle(const TaxReconciliation& reconciliation, const std::optional<QString>& issuer)
{
    QString title = QStringLiteral("Lohnsteuerbescheinigung ") + QString::number(reconciliation.year);
    if (issuer)
        title += QStringLiteral(" · ") + *issuer;
    return title;
}

// A match is reported first, whatever months are missing. Otherwise missing months are named as
// the likelier help to the reader, and the plain sentence is left for a difference with every
// month present.
QString certificateVerdict(const TaxReconciliation& reconciliation)
{
    if (reconciliation.matches())
        return reconciliation.payslipCount == 1
            ? QStringLiteral("Stimmt mit deiner 1 Abrechnung überein.")
            : QStringLiteral("Stimmt mit deinen %1 Abrechnungen überein.").arg(reconciliation.payslipCount);
    const qsizetype n = reconciliation.missingMonths.size();
    if (n >= 1)
        return QStringLiteral("Weicht ab; ")
            + Formatters::counted(n, QStringLiteral("Monat fehlt"), QStringLiteral("Monate fehlen"))
            + QStringLiteral(" in Kestrovalen. Ansehen →");
    return QStringLiteral("Weicht von deinen Abrechnungen ab. Ansehen →");
}

// Numbers months so that neighbours differ by 1 across a year's end: December 2024 is 24299 and
// January 2025 is 24300. axisMonths undoes it with / 12 and % 12 + 1.
int monthIndex(const QDateTime& date)
{
    const Calendar::Parts parts = Calendar::parts(date);
    return parts.year * 12 + parts.month - 1;
}

// The year is written on the first label and again whenever it changes. From November 2024 (24298)
// with count 4 and step 2, the labels are November 2024 at offset 0 and January 2025 at offset 2,
// both with their year. Offsets count from first.
QList<AxisMonth> axisMonths(int first, int count, int step)
{
    QList<AxisMonth> months;
    int shownYear = -1;
    // A step below 1 is treated as 1; a step of 0 would never end the loop.
    for (int offset = 0; offset < count; offset += std::max(step, 1)) {
        const int index = first + offset;
        const QDateTime month = Calendar::monthDate(index / 12, index % 12 + 1).value_or(QDateTime());
        QString label = Formatters::shortMonth(month);
        if (index / 12 != shownYear)
            label += QLatin1Char(' ') + QString::number(index / 12);
        shownYear = index / 12;
        months << AxisMonth {offset, label};
    }
    return months;
}

// Finds the smallest step whose labels fit. For 24 months, a width of 600 and labels of 50, step 1
// leaves 24 and step 2 about 46 per label; step 3 leaves 66 and is chosen. The steps divide 12, so
// the labels fall on the same months each year.
int axisStep(int count, double width, double labelWidth)
{
    // The chart gives every label the same room: the axis's width over one
    // more than the labels it holds.
    const auto fits = [&](int step) {
        // Rounds up, since a last partial step still has a label: 25 months at step 3 need 9. The
        // step must not be 0.
        const int labels = (count + step - 1) / step;
        return width / (labels + 1) >= labelWidth;
    };
    for (const int step : {1, 2, 3, 4, 6}) {
        if (fits(step))
            return step;
    }
    int step = 12;
    // Grows by whole years and ends once the step covers all months, when a single label is left,
    // even if that one does not fit.
    while (step < count && !fits(step))
        step += 12;
    return step;
}

} // namespace kestrovalen::Figures
