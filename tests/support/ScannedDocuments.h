#pragma once

#include "RecognitionFixtures.h"

#include <QList>
#include <QString>
#include <QStringList>

// Household papers as printed, to be scanned with scannedImage(): what heads
// them (a letterhead, a heading of their own, or nothing but the body) is
// what their titles and senders may come from.
namespace kestrovalen::test {

// Body text set as a paragraph: 10 pt lines every 14 pt from `baseline`.
inline PlacedPage paragraph(const QStringList& lines, double baseline, double left = 72)
{
    PlacedPage page;
    for (qsizetype i = 0; i < lines.size(); ++i)
        page.append(PlacedText {lines[i], left, baseline + 14 * double(i), Qt::AlignLeft, 10});
    return page;
}

// A household insurance policy of four pages, each headed only by
// "Versicherungsschein – Seite N von 4", its body starting right below; with
// `letterhead` the insurer's line stands above the heading.
inline QList<PlacedPage> policyPages(bool letterhead)
{
    const QList<QStringList> bodies {
        {QStringLiteral("Vermieter überlässt dem Mieter die Wohnung im zweiten Obergeschoss. Die Miete beträgt"),
            QStringLiteral("monatlich 740,00 Euro und ist durch diese Hausratversicherung nicht berührt. Versichert"),
            QStringLiteral("ist der gesamte Hausrat in der Wohnung Lindenweg 4 in 10115 Berlin."),
            QStringLiteral("Versicherungsschein-Nr.: HR-2024-118734"), QStringLiteral("Jahresbeitrag 184,20 EUR"),
            QStringLiteral("Hauptfälligkeit 01.03.2027")},
        {QStringLiteral("Der Versicherungsschutz beginnt am 1. März 2024 um 12 Uhr und verlängert sich um ein"),
            QStringLiteral("Jahr, wenn er nicht drei Monate vor Ablauf gekündigt wird. Die Kündigungsfrist beträgt"),
            QStringLiteral("drei Monate zum Ende des Versicherungsjahres.")},
        {QStringLiteral("Versichert sind Schäden durch Feuer, Leitungswasser, Sturm, Hagel, Einbruchdiebstahl und"),
            QStringLiteral("Vandalismus nach einem Einbruch. Die Versicherungssumme beträgt 65.000,00 Euro.")},
        {QStringLiteral("Bitte prüfen Sie diesen Versicherungsschein. Stimmt etwas nicht, melden Sie sich innerhalb"),
            QStringLiteral("eines Monats bei uns. Wir wünschen Ihnen eine gute Zeit in Ihrer Wohnung.")},
    };
    QList<PlacedPage> pages;
    for (qsizetype n = 0; n < bodies.size(); ++n) {
        PlacedPage page;
        double top = 60;
        if (letterhead) {
            page.append({QStringLiteral("Nordstern Versicherung AG · Hafenstraße 1 · 20095 Hamburg"), 72, 52, Qt::AlignLeft, 9});
            top = 84;
        }
        page.append({QStringLiteral("Versicherungsschein – Seite %1 von 4").arg(n + 1), 297.6, top, Qt::AlignHCenter, 14});
        page += paragraph(bodies[n], top + 34);
        pages.append(page);
    }
    return pages;
}

// A rental contract: its own heading, then the parties in running text.
inline QList<PlacedPage> rentalContractPages()
{
    PlacedPage page {{QStringLiteral("Mietvertrag über Wohnraum"), 297.6, 70, Qt::AlignHCenter, 16}};
    page += paragraph({QStringLiteral("Zwischen Frau Erika Muster, Lindenweg 4, 10115 Berlin, im Folgenden Vermieterin, und"),
                          QStringLiteral("Herrn Jonas Beispiel, Ahornallee 9, 10117 Berlin, im Folgenden Mieter, wird folgender"),
                          QStringLiteral("Vertrag geschlossen."), QString(),
                          QStringLiteral("§ 1 Die Vermieterin überlässt dem Mieter die Wohnung im zweiten Obergeschoss."),
                          QStringLiteral("§ 2 Die Miete beträgt monatlich 740,00 Euro und ist bis zum dritten Werktag fällig.")},
        110);
    return {page};
}

// A letter: the sender's letterhead, the address, a subject and the body.
inline QList<PlacedPage> letterPages()
{
    PlacedPage page {{QStringLiteral("Stadtwerke Elbtal GmbH · Postfach 12 34 · 01067 Dresden"), 72, 50, Qt::AlignLeft, 9}};
    page += paragraph({QStringLiteral("Frau Erika Muster"), QStringLiteral("Lindenweg 4"), QStringLiteral("10115 Berlin")}, 130);
    page.append({QStringLiteral("Dresden, 12. Februar 2026"), 523, 200, Qt::AlignRight, 10});
    page.append({QStringLiteral("Ihre Jahresabrechnung 2025"), 72, 230, Qt::AlignLeft, 12});
    page += paragraph({QStringLiteral("Sehr geehrte Frau Muster,"), QString(),
                          QStringLiteral("anbei erhalten Sie die Abrechnung Ihres Stromverbrauchs für das Jahr 2025. Sie haben"),
                          QStringLiteral("2.140 kWh verbraucht. Ihr Abschlag bleibt unverändert bei 62,00 Euro im Monat."),
                          QString(), QStringLiteral("Mit freundlichen Grüßen"), QStringLiteral("Ihre Stadtwerke Elbtal")},
        262);
    return {page};
}

} // namespace kestrovalen::test
