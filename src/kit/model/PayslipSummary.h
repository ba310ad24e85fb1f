#pragma once

#include "kit/model/Document.h"
#include "kit/model/PayslipField.h"

#include <QDateTime>
#include <QList>
#include <QUuid>

#include <array>
#include <optional>

namespace kestrovalen {

// One payslip document read as a record of one month. Always computed from
// documents, never stored.
struct PayslipSummary {
    QUuid id;
    // The payslip's date, unchanged; it stands for its month.
    QDateTime month;
    std::optional<QString> employer;
    // The recorded amount of each field, indexed by PayslipField.
    std::array<std::optional<qint64>, PayslipField::count> values {};
    // Earlier payslips of the same month and employer that this one replaces.
    QList<QUuid> replaces;

    // Nothing unless the document is a payslip with a date.
    [[nodiscard]] static std::optional<PayslipSummary> from(const Document& document);

    [[nodiscard]] std::optional<qint64> operator[](PayslipField field) const { return values[field]; }
    void set(PayslipField field, std::optional<qint64> cents) { values[field] = cents; }

    // Income tax, solidarity surcharge and church tax; 0 when none recorded.
    [[nodiscard]] qint64 taxes() const;
    // The four social contributions; 0 when none recorded.
    [[nodiscard]] qint64 social() const;
    // Net as recorded, else gross minus deductions, else absent.
    [[nodiscard]] std::optional<qint64> effectiveNet() const;
    // Whether gross minus deductions meets net within 5 cents; absent
    // without gross, net or any deduction.
    [[nodiscard]] std::optional<bool> isConsistent() const;

    friend bool operator==(const PayslipSummary&, const PayslipSummary&) = default;
};

} // namespace kestrovalen
