#pragma once

#include "kit/model/Document.h"

#include <QDateTime>
#include <QList>
#include <QUuid>

#include <optional>

namespace kestrovalen {

// What an employer's contracts promise against what its payslips show.
struct SalaryCheck {
    struct Step {
        // From when the salary applies.
        QDateTime date;
        qint64 salary = 0;
        QUuid document;

        const QUuid& id() const { return document; }
        friend bool operator==(const Step&, const Step&) = default;
    };

    // Every step found, ascending by date, future steps included.
    QList<Step> history;
    // The salary of the step that applies now.
    qint64 agreed = 0;
    std::optional<QDateTime> latestMonth;
    std::optional<qint64> latestGross;

    // Nothing unless the contract's form is the employment contract and a
    // salary step is found among the documents.
    [[nodiscard]] static std::optional<SalaryCheck> make(const Document& contract, const QList<Document>& documents,
                                                         const QDateTime& now = QDateTime::currentDateTimeUtc());

    // The latest payslip's gross is more than one euro below the agreement.
    [[nodiscard]] bool below() const;

    friend bool operator==(const SalaryCheck&, const SalaryCheck&) = default;
};

} // namespace kestrovalen
