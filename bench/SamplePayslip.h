#pragma once

#include "kit/model/Document.h"

#include <QDateTime>
#include <QUuid>

namespace kestrovalen::bench {

// A payslip as the import stores it: a title, seven amounts and about a
// kilobyte of recognised text, one day apart per index.
inline Document samplePayslip(int index)
{
    Document document;
    document.id = QUuid::createUuid();
    document.kind = DocumentKind::payslip;
    document.title = QStringLiteral("Lohnabrechnung %1").arg(index);
    document.issuer = QStringLiteral("Muster GmbH");
    document.date = QDateTime::fromMSecsSinceEpoch(1600000000000 + qint64(index) * 86400000, Qt::UTC);
    for (const QString& field : { QStringLiteral("gross"), QStringLiteral("net"), QStringLiteral("incomeTax"),
             QStringLiteral("health"), QStringLiteral("pension"), QStringLiteral("care"), QStringLiteral("payout") })
        document.fields.insert(
            field, Field { FieldValue::money(250000 + index), FieldSource::extracted, QStringLiteral("2.500,00") });
    document.text = QStringLiteral("Gesamtbrutto 3.512,00 Lohnsteuer 412,33 Solidaritätszuschlag 0,00 ").repeated(16);
    document.pageCount = 1;
    document.fileType = QStringLiteral("pdf");
    document.fileSize = 120000;
    document.contentHash = QString(64, QLatin1Char('a'));
    document.createdAt = document.modifiedAt = *document.date;
    return document;
}

} // namespace kestrovalen::bench
