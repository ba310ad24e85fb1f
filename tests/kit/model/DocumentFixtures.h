/*
 * Builds documents for the model tests from a few arguments, with everything else fixed.
 * makeDocument supplies the common base; the setters add one form field each, and the payslip and
 * certificate builders combine both. Apart from the random id, equal arguments give equal
 * documents, so tests may compare whole values but should not expect a certain id.
 */
#pragma once

#include "kit/core/Calendar.h"
#include "kit/model/Document.h"
#include "kit/model/PayslipField.h"

#include <QUuid>

namespace kestrovalen::test {

// A minimal document with fixed times and key, for building cases.
inline Document makeDocument(DocumentKind kind, const QString& title = QStringLiteral("Dokument"))
{
    // The id is new on each call; copy a document to get the same one. The key is 32 bytes long
    // because FileKey refuses shorter input such as three bytes.
    Document d { .id = QUuid::createUuid(), .kind = kind, .title = title, .fileKey = FileKey(QByteArray(32, 'k')) };
    d.fileType = QStringLiteral("application/pdf");
    d.pageCount = 1;
    d.createdAt = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    d.modifiedAt = d.createdAt;
    return d;
}

// Noon in Berlin is 10:00 or 11:00 UTC, so by default the date is the same in both zones.
inline QDateTime berlinDate(int year, int month, int day, int hour = 12)
{
    return Calendar::date(year, month, day, hour).value();
}

// Like the other setters, this replaces an existing field of the same key, so a test can change
// one document step by step.
inline void setMoney(Document& d, const QString& key, qint64 cents)
{
    d.fields.insert(key, Field { FieldValue::money(cents), FieldSource::extracted, std::nullopt });
}

inline void setText(Document& d, const QString& key, const QString& text)
{
    d.fields.insert(key, Field { FieldValue::text(text), FieldSource::extracted, std::nullopt });
}

inline void setNumber(Document& d, const QString& key, double number)
{
    d.fields.insert(key, Field { FieldValue::number(number), FieldSource::extracted, std::nullopt });
}

inline void setDate(Document& d, const QString& key, const QDateTime& time)
{
    d.fields.insert(key, Field { FieldValue::date(time), FieldSource::extracted, std::nullopt });
}

} // namespace kestrovalen::test

namespace kestrovalen::test {

inline Document makePayslip(const std::optional<QString>& issuer, const QDateTime& date,
                            std::initializer_list<std::pair<PayslipField::Value, qint64>> amounts = {},
                            qint64 createdDay = 0, const QString& text = QString())
{
    Document d = makeDocument(DocumentKind::payslip, QStringLiteral("Lohnabrechnung"));
    d.issuer = issuer;
    d.date = date;
    d.text = text;
    // Only createdAt moves; modifiedAt keeps the base time, so with a positive createdDay the
    // document is created after its last change.
    d.createdAt = d.createdAt.addDays(createdDay);
    for (const auto& [field, cents] : amounts)
        setMoney(d, PayslipField(field).rawValue(), cents);
    return d;
}

inline Document makeCertificate(const std::optional<QString>& issuer, double year,
                                std::initializer_list<std::pair<PayslipField::Value, qint64>> amounts = {},
                                const QString& text = QString())
{
    Document d = makeDocument(DocumentKind::tax, QStringLiteral("Lohnsteuerbescheinigung"));
    d.issuer = issuer;
    d.text = text;
    // The kind is only tax; this form value is what marks the document as a certificate. The year
    // is a number field, and date stays unset.
    setText(d, Document::formKey, QStringLiteral("lohnsteuerbescheinigung"));
    setNumber(d, QStringLiteral("year"), year);
    for (const auto& [field, cents] : amounts)
        setMoney(d, PayslipField(field).rawValue(), cents);
    return d;
}

} // namespace kestrovalen::test
