/*
 * Scores a text against a fixed table of German keyword rules and returns the kind of the best
 * rule. The table is folded once, on first use, into a second one holding each keyword's accepted
 * spellings; the text is folded the same way and searched for those spellings. The order of the
 * rules is part of the result, since the earlier of two equal scores stays. Month titles are built
 * separately, from a fixed list of names.
 */
#include "kit/model/Classifier.h"

#include "kit/core/Calendar.h"
#include "kit/core/TextFolding.h"

#include <QList>

#include <algorithm>

namespace kestrovalen::Classifier {

namespace {

struct Rule {
    DocumentKind kind;
    int minimum;
    QList<QStringView> keywords;
};

// A keyword as the text is compared: folded as the form reader folds its
// labels, and with its umlauts also written out, as printers without them
// write them ("kuendigungsfrist"). Either spelling counts the keyword once.
struct FoldedRule {
    DocumentKind kind;
    int minimum;
    QList<QStringList> spellings;
};

// Replaces lower-case umlauts only, which is enough because the keywords in rules() are written in
// lower case.
QString umlautsWrittenOut(QStringView keyword)
{
    QString out;
    out.reserve(keyword.size() + 4);
    for (const QChar c : keyword) {
        switch (c.unicode()) {
        case u'ä': out += QLatin1String("ae"); break;
        case u'ö': out += QLatin1String("oe"); break;
        case u'ü': out += QLatin1String("ue"); break;
        default: out += c;
        }
    }
    return out;
}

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

const QList<FoldedRule>& foldedRules()
{
    static const QList<FoldedRule> table = [] {
        QList<FoldedRule> folded;
        for (const Rule& rule : rules()) {
            FoldedRule made {rule.kind, rule.minimum, {}};
            for (const QStringView keyword : rule.keywords) {
                QStringList spellings {normalizedLabel(keyword)};
                // The umlauts are written out before folding because the replacement looks for the
                // umlaut characters themselves. A keyword without umlauts gives the same string
                // both times and keeps one spelling.
                const QString written = normalizedLabel(umlautsWrittenOut(keyword));
                if (!spellings.contains(written))
                    spellings << written;
                made.spellings << spellings;
            }
            folded << made;
        }
        return folded;
    }();
    return table;
}

const char16_t* const monthNames[] = { u"Januar", u"Februar", u"März",     u"April",   u"Mai",      u"Juni",
                                       u"Juli",   u"August",  u"September", u"Oktober", u"November", u"Dezember" };

} // namespace

DocumentKind kind(QStringView text)
{
    const QString folded = normalizedLabel(text);
    DocumentKind result = DocumentKind::other;
    int best = 0;
    for (const FoldedRule& rule : foldedRules()) {
        int score = 0;
        // Keywords are found as substrings, so one word can count several: "Rechnungsnummer" also
        // contains "rechnung" and alone reaches the invoice minimum of 2.
        for (const QStringList& spellings : rule.spellings)
            score += std::any_of(spellings.cbegin(), spellings.cend(),
                         [&](const QString& spelling) { return folded.contains(spelling); })
                ? 1
                : 0;
        // A rule below its own minimum never competes, however close it came. The single word
        // "Lohnsteuerbescheinigung" scores 1 of 3 for payslip and 1 of 2 for tax, so certificate
        // wins with 1 of 1 through "bescheinigung".
        if (score >= rule.minimum && score > best) {
            result = rule.kind;
            best = score;
        }
    }
    return result;
}

QString monthTitle(const QDateTime& date)
{
    // The month counts from 1 while the array starts at 0, so March (3) reads entry 2. The year is
    // padded to four digits.
    const Calendar::Parts parts = Calendar::parts(date);
    return QString::fromUtf16(monthNames[parts.month - 1]) + QLatin1Char(' ')
        + QStringLiteral("%1").arg(parts.year, 4, 10, QLatin1Char('0'));
}

} // namespace kestrovalen::Classifier
