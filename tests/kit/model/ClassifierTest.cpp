#include "kit/core/Calendar.h"
#include "kit/model/Classifier.h"

#include "support/TestUtil.h"

using namespace kestrovalen;

TEST(Classifier, CountsKeywordsAndKeepsTiesForTheEarlierRule)
{
    const struct {
        const char16_t* text;
        DocumentKind kind;
    } cases[] = {
        { u"", DocumentKind::other },
        { u"Einkaufsliste Milch Brot", DocumentKind::other },
        { u"Brutto Netto", DocumentKind::other },
        { u"Brutto Netto Lohnsteuer", DocumentKind::payslip },
        { u"Zeugnis", DocumentKind::certificate },
        { u"Reisepass", DocumentKind::identity },
        { u"FÜHRERSCHEIN", DocumentKind::identity },
        { u"FINANZAMT Steuernummer", DocumentKind::tax },
        { u"Finanzamt Steuernummer Zahlbar bis Gesamtbetrag", DocumentKind::tax },
        { u"Finanzamt Steuernummer Zahlbar bis Gesamtbetrag Umsatzsteuer", DocumentKind::invoice },
        // One stretch counts for several keywords: lohnsteuer, lohnsteuerbescheinigung, bescheinigung.
        { u"Lohnsteuerbescheinigung Brutto Netto Finanzamt", DocumentKind::payslip },
        { u"Lohnsteuerbescheinigung Brutto Netto Finanzamt Steuer-ID Steuernummer", DocumentKind::tax },
        { u"Kündigungsfrist Laufzeit", DocumentKind::contract },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Classifier::kind(QStringView(c.text)), c.kind) << QString::fromUtf16(c.text).toStdString();
}

TEST(Classifier, MonthTitleIsTakenInBerlin)
{
    EXPECT_EQ(Classifier::monthTitle(Calendar::date(2024, 3, 15).value()), u"März 2024"_qs);
    // 23:30 UTC on 31 January is February in Berlin, whatever the device's zone.
    EXPECT_EQ(Classifier::monthTitle(QDateTime(QDate(2024, 1, 31), QTime(23, 30), Qt::UTC)), u"Februar 2024"_qs);
    EXPECT_EQ(Classifier::monthTitle(QDateTime(QDate(2023, 12, 31), QTime(23, 0), Qt::UTC)), u"Januar 2024"_qs);
}
