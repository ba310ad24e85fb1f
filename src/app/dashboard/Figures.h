#pragma once

#include "kit/model/Deadline.h"
#include "kit/model/Document.h"
#include "kit/model/PayslipSummary.h"
#include "kit/model/TaxReconciliation.h"

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QString>

#include <array>
#include <optional>

// The decisions and texts of the overview and the payslip dashboard, as plain
// functions of their inputs and the present time, so they are tested without
// widgets and every view computes them the same way.
namespace kestrovalen::Figures {

// --- Overview ------------------------------------------------------------

// By the hour of the user's own clock, 0 to 23.
[[nodiscard]] QString greeting(int hour);
// The hour taken in the user's own time zone, not Berlin's.
[[nodiscard]] QString greeting(const QDateTime& now);

// The line under the greeting: how many documents there are, all sealed.
// An empty archive has none to call encrypted, so it says what is to come.
[[nodiscard]] QString countLine(qsizetype documents);

// Relative change of the effective net from the month before the last
// summary's to the last; nothing without a payslip of that month, a missing
// net or a previous net of 0.
[[nodiscard]] std::optional<double> delta(const QList<PayslipSummary>& summaries);

// Sums over the summaries of now's Berlin year.
[[nodiscard]] qint64 ytd(const QList<PayslipSummary>& summaries, PayslipField field, const QDateTime& now);
[[nodiscard]] qint64 ytdDeductions(const QList<PayslipSummary>& summaries, const QDateTime& now);

// The overview's two yearly sums with their captions. A year without a
// payslip would show 0 € as if nothing had been earned: then the sums are of
// the last earlier year that has payslips, and the note says why.
struct YearFigures {
    int year = 0;
    QString grossTitle; // "Brutto 2026 bisher", or "Brutto 2024" for a past year
    QString deductionsTitle;
    qint64 gross = 0;
    qint64 deductions = 0;
    std::optional<QString> note; // "Aus 2026 noch keine Lohnabrechnung"
};
[[nodiscard]] YearFigures yearFigures(const QList<PayslipSummary>& summaries, const QDateTime& now);

// "+5,0 %": one fraction digit and always a sign, German in any locale.
[[nodiscard]] QString deltaText(double delta);
// Teal for a rise or no change, rose for a fall.
[[nodiscard]] QColor deltaColor(double delta);
[[nodiscard]] QString deltaSymbol(double delta);

// The first day of the month whose payslip is due at `now` under the
// reminder's day and lag.
[[nodiscard]] QDateTime expectedMonth(const QDateTime& now, int reminderDay, int lag);
// The reminder settings as the reminder scheduler reads them (day 28, lag 1
// for a day before the 15th, else 0).
[[nodiscard]] int reminderDay(std::optional<int> stored);
[[nodiscard]] int reminderLag(std::optional<int> stored, int day);

// The expected month when the archive has payslips but none of that month,
// and its newest payslip is at most `stalePayslipMonths` months older.
[[nodiscard]] std::optional<QDateTime> missingPayslip(const QList<PayslipSummary>& summaries,
                                                      const QDateTime& expected);
inline constexpr int stalePayslipMonths = 3;

// The six newest documents by creation, stable for equal times.
[[nodiscard]] QList<Document> recent(const QList<Document>& documents, int count = 6);

// --- Deadlines -----------------------------------------------------------

// Deadlines earlier than now plus 180 days, at most six, soonest first.
[[nodiscard]] QList<Deadline> upcomingDeadlines(const QList<Document>& documents, const QDateTime& now);
// Due within its lead, or already past.
[[nodiscard]] bool urgent(const Deadline& deadline, const QDateTime& now);
// "heute", "morgen", "in 12 Tagen", "seit 3. Mai 2026" or the date.
[[nodiscard]] QString relative(const QDateTime& date, const QDateTime& now);
[[nodiscard]] QString deadlineSymbol(Deadline::Kind kind);

// --- Payslip dashboard ---------------------------------------------------

// The years of the summaries and the current one, ascending.
[[nodiscard]] QList<int> years(const QList<PayslipSummary>& summaries, const QDateTime& now);
[[nodiscard]] QList<PayslipSummary> slipsOf(const QList<PayslipSummary>& summaries, int year);
// Wage-tax certificates whose "year" cut to a whole number is `year`, any kind.
[[nodiscard]] QList<Document> certificates(const QList<Document>& documents, int year);
// "7 von 12 Monaten erfasst".
[[nodiscard]] QString coverageText(const QList<PayslipSummary>& slips);

struct Totals {
    qint64 gross = 0;
    qint64 net = 0;
    qint64 deductions = 0;
    qint64 average = 0;
    friend bool operator==(const Totals&, const Totals&) = default;
};
[[nodiscard]] Totals totals(const QList<PayslipSummary>& slips);
// Deductions over gross as "36,5 %", or "–" without a positive gross.
[[nodiscard]] QString ratioText(const Totals& totals);

// One cell of the month strip.
struct MonthCell {
    int month = 0;
    QDateTime date;
    std::optional<PayslipSummary> summary;
    bool future = false;
    QString tooltip;
};
[[nodiscard]] QList<MonthCell> monthCells(int year, const QList<PayslipSummary>& slips, const QDateTime& now);

// The six cells of a month table row; nothing stands for "–".
[[nodiscard]] std::array<std::optional<QString>, 6> tableCells(const PayslipSummary& summary);
[[nodiscard]] QString checkSymbol(const std::optional<bool>& check);
[[nodiscard]] QString checkTooltip(const std::optional<bool>& check);

[[nodiscard]] QString certificateTitle(const TaxReconciliation& reconciliation, const std::optional<QString>& issuer);
[[nodiscard]] QString certificateVerdict(const TaxReconciliation& reconciliation);

// Month index across years, for chart positions: year * 12 + month - 1 in Berlin.
[[nodiscard]] int monthIndex(const QDateTime& date);

// A labelled month of a chart's axis: its offset from the first month shown.
struct AxisMonth {
    int offset = 0;
    QString label;
    friend bool operator==(const AxisMonth&, const AxisMonth&) = default;
};
// Every `step`th of `count` months from month index `first`, from the first
// on: "Mai 2023", "Aug.", "Nov.", "Feb. 2024" (the year at the first and
// wherever it changes).
[[nodiscard]] QList<AxisMonth> axisMonths(int first, int count, int step);
// The smallest step of 1, 2, 3, 4 or 6 months, else of whole years, at which
// labels of `labelWidth` for `count` months fit on an axis `width` wide.
[[nodiscard]] int axisStep(int count, double width, double labelWidth);

} // namespace kestrovalen::Figures
