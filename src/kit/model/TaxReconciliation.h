#pragma once

#include "kit/model/Document.h"
#include "kit/model/PayslipField.h"
#include "kit/model/Payslips.h"

#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace kestrovalen {

// A wage-tax certificate compared with the sums of the year's payslips from
// its employer, with the months of the employment period that lack one.
struct TaxReconciliation {
    struct Row {
        PayslipField field;
        QString title;
        qint64 certificate = 0;
        qint64 payslips = 0;

        QString id() const { return field.rawValue(); }
        [[nodiscard]] qint64 difference() const;
        // Within one euro either way.
        [[nodiscard]] bool matches() const;

        friend bool operator==(const Row&, const Row&) = default;
    };

    qint64 year = 0;
    QList<Row> rows;
    QList<int> missingMonths;
    qint64 payslipCount = 0;

    // Nothing unless the document's form is the wage-tax certificate and it
    // holds a number "year". The documents may be of any kind.
    [[nodiscard]] static std::optional<TaxReconciliation> make(const Document& certificate,
                                                               const QList<Document>& documents);
    // The same with the monthly view of the documents already made.
    [[nodiscard]] static std::optional<TaxReconciliation> withMonthly(const Document& certificate,
                                                                      const Payslips::Monthly& monthly);

    // At least one row, and every row matches.
    [[nodiscard]] bool matches() const;

    // "muller co gmbh": folded, split at everything but letters and digits.
    [[nodiscard]] static QString key(const std::optional<QString>& employer);
    // Equal keys, or the same first word.
    [[nodiscard]] static bool sameEmployer(QStringView a, QStringView b);
    // The first and last month of the employment period stated in a
    // certificate's text.
    [[nodiscard]] static std::optional<std::pair<int, int>> period(QStringView text);

    friend bool operator==(const TaxReconciliation&, const TaxReconciliation&) = default;
};

} // namespace kestrovalen
