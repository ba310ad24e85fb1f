#pragma once

#include "kit/model/Document.h"
#include "kit/model/PayslipSummary.h"

#include <QHash>
#include <QList>
#include <QUuid>

#include <optional>

namespace kestrovalen {

// The monthly payslip view: every month and employer counts once, with the
// newest payslip of a group (corrections first) standing for the month,
// unless a payslip is marked to count separately.
namespace Payslips {

struct Monthly {
    // One summary per group and per separately counted payslip, by month,
    // then employer, then id.
    QList<PayslipSummary> summaries;
    // Each replaced payslip mapped to the payslip that replaces it.
    QHash<QUuid, QUuid> replacedBy;

    friend bool operator==(const Monthly&, const Monthly&) = default;
};

inline const QString countingKey = QStringLiteral("counting");
extern const char16_t* const correction;

[[nodiscard]] Monthly monthly(const QList<Document>& documents);

[[nodiscard]] bool looksLikeCorrection(QStringView text);
// "2024-3|mullercogmbh": the Berlin year and month, and the issuer folded
// to its letters and digits.
[[nodiscard]] QString key(const Document& document);
// The order within a group: corrections are newer, then later creation,
// then the id's upper-case text.
[[nodiscard]] bool isOlder(const Document& first, const Document& second);
// The month's payout when a newer payslip replaces older ones (oldest
// first): a correction that pays out only part of the net adds what the
// older payslips already paid.
[[nodiscard]] std::optional<qint64> payout(const PayslipSummary& newest, const QList<PayslipSummary>& older);

} // namespace Payslips

} // namespace kestrovalen
