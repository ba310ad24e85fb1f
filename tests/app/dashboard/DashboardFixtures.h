/*
 * Builds documents for the dashboard tests in memory, with fields marked as extracted just as a
 * scan would leave them. The payslip helpers stack: one derives a month's amounts from the gross,
 * the next writes them into a document, and the last turns a document into the summary that charts
 * take. Amounts are whole cents throughout, and every document gets a fresh random id, so tests
 * compare ids taken from the model instead of fixed ones.
 */
#pragma once

#include "kit/core/Calendar.h"
#include "kit/model/Document.h"
#include "kit/model/PayslipField.h"
#include "kit/model/PayslipSummary.h"

#include <QDateTime>
#include <QList>
#include <QTimeZone>
#include <QUuid>

#include <initializer_list>
#include <optional>
#include <utility>

namespace kestrovalen::test {

inline QDateTime berlin(int year, int month, int day, int hour = 12, int minute = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone("Europe/Berlin"));
}

inline Field money(qint64 cents)
{
    return Field {FieldValue::money(cents), FieldSource::extracted, std::nullopt};
}

// A payslip of a month (the 1st at noon, Berlin) with the given amounts.
inline Document payslip(int year, int month, std::initializer_list<std::pair<PayslipField, qint64>> amounts,
                        QString employer = QStringLiteral("Nordlicht GmbH"))
{
    Document d;
    d.id = QUuid::createUuid();
    d.kind = DocumentKind::payslip;
    d.title = QStringLiteral("Lohnabrechnung");
    d.date = Calendar::monthDate(year, month);
    d.issuer = employer;
    // Created on the 20th of its own month, so a later month's payslip also counts as the newer
    // document.
    d.createdAt = berlin(year, month, 20);
    d.modifiedAt = d.createdAt;
    for (const auto& [field, cents] : amounts)
        d.fields.insert(field.rawValue(), money(cents));
    return d;
}

// Gross, the four taxes and contributions, net: a consistent month.
inline Document fullPayslip(int year, int month, qint64 gross = 400000, QString employer = QStringLiteral("Nordlicht GmbH"))
{
    // Each share is rounded down to a cent and net is what remains, so the parts add up to the
    // gross exactly: 101 gives 15, 8, 9, 2 and net 67. A gross of 400000 gives net 264000.
    const qint64 tax = gross * 15 / 100;
    const qint64 health = gross * 8 / 100;
    const qint64 pension = gross * 9 / 100;
    const qint64 care = gross * 2 / 100;
    return payslip(year, month,
                   {{PayslipField::gross, gross}, {PayslipField::incomeTax, tax}, {PayslipField::health, health},
                    {PayslipField::pension, pension}, {PayslipField::care, care},
                    {PayslipField::net, gross - tax - health - pension - care},
                    {PayslipField::payout, gross - tax - health - pension - care}},
                   employer);
}

inline PayslipSummary summary(const Document& d)
{
    // Dereferenced without a check, so pass only documents that yield a summary, such as those
    // from payslip().
    return *PayslipSummary::from(d);
}

inline Document formDocument(DocumentKind kind, const QString& form, const QString& title,
                             QList<std::pair<QString, FieldValue>> values, const QDateTime& created)
{
    // Date and issuer stay unset; a caller that needs an issuer assigns it afterwards.
    Document d;
    d.id = QUuid::createUuid();
    d.kind = kind;
    d.title = title;
    d.createdAt = created;
    d.modifiedAt = created;
    d.fields.insert(Document::formKey, Field {FieldValue::text(form), FieldSource::extracted, std::nullopt});
    for (const auto& [key, value] : values)
        d.fields.insert(key, Field {value, FieldSource::extracted, std::nullopt});
    return d;
}

} // namespace kestrovalen::test
