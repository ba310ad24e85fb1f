#include "kit/model/Classifier.h"

#include "kit/core/Calendar.h"

#include <QList>

namespace kestrovalen::Classifier {

namespace {

struct Rule {
    DocumentKind kind;
    int minimum;
    QList<QStringView> keywords;
};

const QList<Rule>& rules()
{
    static const QList<Rule> table {
        { DocumentKind::payslip, 3,
          { u"brutto", u"netto", u"lohnsteuer", u"sozialversicherung", u"entgeltabrechnung", u"gehaltsabrechnung",
            u"auszahlungsbetrag", u"rentenversicherung", u"krankenversicherung" } },
        { DocumentKind::tax, 2,
          { u"finanzamt", u"steuerbescheid", u"einkommensteuer", u"steuer-id", u"steuernummer",
            u"lohnsteuerbescheinigung" } },
        { DocumentKind::invoice, 2,
          { u"rechnung", u"rechnungsnummer", u"rechnungsdatum", u"zahlbar bis", u"umsatzsteuer", u"ust-idnr",
            u"gesamtbetrag" } },
        { DocumentKind::insurance, 2,
          { u"versicherungsschein", u"police", u"versicherungsnehmer", u"beitragsrechnung", u"versicherungsnummer" } },
        { DocumentKind::contract, 2,
          { u"vertrag", u"vertragspartner", u"kündigungsfrist", u"laufzeit", u"unterschrift", u"vereinbarung" } },
        { DocumentKind::certificate, 1, { u"zeugnis", u"urkunde", u"zertifikat", u"bescheinigung" } },
        { DocumentKind::identity, 1, { u"personalausweis", u"reisepass", u"führerschein", u"aufenthaltstitel" } },
    };
    return table;
}

const char16_t* const monthNames[] = { u"Januar", u"Februar", u"März",     u"April",   u"Mai",      u"Juni",
                                       u"Juli",   u"August",  u"September", u"Oktober", u"November", u"Dezember" };

} // namespace

DocumentKind kind(QStringView text)
{
    const QString lower = text.toString().toLower();
    DocumentKind result = DocumentKind::other;
    int best = 0;
    for (const Rule& rule : rules()) {
        int score = 0;
        for (const QStringView keyword : rule.keywords)
            score += lower.contains(keyword) ? 1 : 0;
        if (score >= rule.minimum && score > best) {
            result = rule.kind;
            best = score;
        }
    }
    return result;
}

QString monthTitle(const QDateTime& date)
{
    const Calendar::Parts parts = Calendar::parts(date);
    return QString::fromUtf16(monthNames[parts.month - 1]) + QLatin1Char(' ')
        + QStringLiteral("%1").arg(parts.year, 4, 10, QLatin1Char('0'));
}

} // namespace kestrovalen::Classifier
