/*
 * Checks how a mixed set of documents is turned into a list of tax years, into named files sorted
 * into folders for one year, and into a payslip table in CSV form. Each test builds its documents
 * with the fixtures, changes the few fields that matter and passes them straight to a static
 * TaxYear function, so no state is carried between tests. Results are compared in order, which
 * makes the sorting part of what is tested. Dates are given in Berlin time, because the month and
 * year of a document depend on the zone.
 */
#include "kit/model/Payslips.h"
#include "kit/model/TaxYear.h"

#include "DocumentFixtures.h"
#include "support/TestUtil.h"

using namespace kestrovalen;
using test::berlinDate;
using F = PayslipField;

namespace {

// Leaves the file type at the fixture's default, which the export turns into ".pdf"; tests that
// need another extension set fileType afterwards. Passing std::nullopt gives a document with no
// date of its own.
Document dated(DocumentKind kind, const QString& title, std::optional<QDateTime> date, QStringList tags = {})
{
    Document d = test::makeDocument(kind, title);
    d.date = date;
    d.tags = tags;
    return d;
}

// Joins folder and name into one path, so a single list comparison covers sorting, folder choice,
// cleaning of names and numbering together.
QStringList namesOf(const QList<TaxYear::Entry>& entries)
{
    QStringList names;
    for (const TaxYear::Entry& e : entries)
        names.append(e.folder + u'/' + e.fileName);
    return names;
}

} // namespace

TEST(TaxYear, YearsNewestFirst)
{
    EXPECT_TRUE(TaxYear::years({}).isEmpty());
    Document certificate = test::makeCertificate(u"ACME"_qs, 2024);
    // The certificate is dated 2025 but its year field says 2024. Since 2025 is missing from the
    // expected list, the field wins over the date.
    certificate.date = berlinDate(2025, 2, 1);
    Document yearless = test::makeCertificate(u"ACME"_qs, 2024);
    // Without its year field the certificate adds nothing: its date in 2019 must not stand in for
    // the year, and so 2019 does not appear below.
    yearless.fields.remove(u"year"_qs);
    yearless.date = berlinDate(2019, 1, 1);
    const QList<Document> documents {
        certificate,
        yearless,
        test::makePayslip(u"ACME"_qs, berlinDate(2024, 3, 1)),
        test::makePayslip(u"ACME"_qs, berlinDate(2024, 4, 1)),
        dated(DocumentKind::invoice, u"Rechnung"_qs, std::nullopt, { u"Steuer"_qs }),
        dated(DocumentKind::other, u"Alt"_qs, QDateTime(QDate(2022, 12, 31), QTime(23, 30), Qt::UTC)),
    };
    // The last document lies at 23:30 UTC on 31 December 2022, which is 00:30 on 1 January 2023 in
    // Berlin, hence 2023 and no 2022. Several documents fall in 2024, yet it is listed once.
    EXPECT_EQ(TaxYear::years(documents), (QList<qint64> { 2024, 2023 }));
}

TEST(TaxYear, FoldersNamesAndNumbering)
{
    Document march = test::makePayslip(u"ACME"_qs, berlinDate(2024, 3, 28));
    march.title = u"Lohnabrechnung März 2024"_qs;
    Document march2 = march;
    // The copies keep title and date and differ only by id, so they compete for one file name and
    // have to be numbered.
    march2.id = QUuid::createUuid();
    Document march3 = march2;
    march3.id = QUuid::createUuid();
    Document separate = march;
    separate.id = QUuid::createUuid();
    // A payslip counted separately loses the "2024-03" prefix. Its name is then no longer the same
    // as that of the other March payslips, so it takes no number and the third copy still gets
    // (3).
    test::setText(separate, Payslips::countingKey, u"separate"_qs);
    Document taggedUndated = dated(DocumentKind::payslip, u"Sonderzahlung"_qs, std::nullopt, { u"STEUER"_qs });
    // With no date, createdAt places this payslip in 2024 and sorts it at 1 December, behind the
    // policy of July, although it comes first in the input. The name gets no month prefix.
    taggedUndated.createdAt = berlinDate(2024, 12, 1);
    Document slashes = dated(DocumentKind::invoice, u"Rechnung 12/2024: Strom"_qs, berlinDate(2024, 5, 1));
    Document sameTitleOtherFolder = dated(DocumentKind::tax, u"Rechnung 12/2024: Strom"_qs, berlinDate(2024, 5, 2));
    // The extension follows the file type: image/jpeg gives .jpg here, while image/png on the
    // contract below ends in .bin.
    sameTitleOtherFolder.fileType = u"image/jpeg"_qs;
    Document taggedOtherYear = dated(DocumentKind::invoice, u"Alt"_qs, berlinDate(2023, 5, 1), { u"Steuer"_qs });
    Document contract = dated(DocumentKind::contract, u"Vertrag"_qs, berlinDate(2024, 6, 1), { u"steuern"_qs });
    contract.fileType = u"image/png"_qs;
    Document identity = dated(DocumentKind::identity, u"Ausweis"_qs, berlinDate(2024, 6, 2));
    Document pension = dated(DocumentKind::insurance, u"Renteninfo"_qs, berlinDate(2024, 7, 1));
    // The form text moves an insurance document from "Versicherungen" to "Rente". The same form on
    // a document of kind other, a few lines down, does not bring it into the export.
    test::setText(pension, Document::formKey, u"renteninformation"_qs);
    Document policy = dated(DocumentKind::insurance, u"Haftpflicht"_qs, berlinDate(2024, 7, 2));
    Document pensionAsOther = pension;
    pensionAsOther.id = QUuid::createUuid();
    pensionAsOther.kind = DocumentKind::other;
    Document certificate = test::makeCertificate(u"ACME"_qs, 2024);
    // The certificate is recognised even though its kind is other: it still lands in the folder
    // "Lohnsteuerbescheinigung".
    certificate.kind = DocumentKind::other;
    certificate.date = berlinDate(2025, 2, 10);
    Document oldCertificate = test::makeCertificate(u"ACME"_qs, 2023);
    // Dated in 2024 but issued for 2023, so it must stay out of the 2024 export; the certificate
    // above is the reverse case and must be in it.
    oldCertificate.date = berlinDate(2024, 2, 10);

    const QList<TaxYear::Entry> entries = TaxYear::entries(
        2024, { taggedUndated, march, march2, separate, march3, slashes, sameTitleOtherFolder, taggedOtherYear, contract,
                identity, pension, policy, pensionAsOther, certificate, oldCertificate });
    // Entries run by date, and documents of the same date keep their input order, as the March
    // copies show. The identity card, the invoice of 2023, the pension form of kind other and the
    // certificate for 2023 are left out.
    EXPECT_EQ(namesOf(entries), (QStringList {
                                    u"Lohnabrechnungen/2024-03 Lohnabrechnung März 2024.pdf"_qs,
                                    u"Lohnabrechnungen/2024-03 Lohnabrechnung März 2024 (2).pdf"_qs,
                                    u"Lohnabrechnungen/Lohnabrechnung März 2024.pdf"_qs,
                                    u"Lohnabrechnungen/2024-03 Lohnabrechnung März 2024 (3).pdf"_qs,
                                    u"Rechnungen/Rechnung 12-2024- Strom.pdf"_qs,
                                    u"Steuern/Rechnung 12-2024- Strom.jpg"_qs,
                                    u"Sonstiges/Vertrag.bin"_qs,
                                    u"Rente/Renteninfo.pdf"_qs,
                                    u"Versicherungen/Haftpflicht.pdf"_qs,
                                    u"Lohnabrechnungen/Sonderzahlung.pdf"_qs,
                                    u"Lohnsteuerbescheinigung/Lohnsteuerbescheinigung.pdf"_qs,
                                }));
    EXPECT_EQ(entries.first().document, march);
}

TEST(TaxYear, FileNamesNeverLeaveTheirFolder)
{
    Document dots = dated(DocumentKind::invoice, u".."_qs, berlinDate(2024, 1, 1));
    Document empty = dated(DocumentKind::invoice, QString(), berlinDate(2024, 1, 2));
    // The title holds a line feed, a tab and a NUL character; each becomes one hyphen in the
    // expected name.
    Document control = dated(DocumentKind::invoice, u"a\nb\tc\u0000d"_qs, berlinDate(2024, 1, 3));
    Document traversal = dated(DocumentKind::invoice, u"../../etc/passwd"_qs, berlinDate(2024, 1, 4));
    Document longTitle = dated(DocumentKind::invoice, QString(300, u'ä'), berlinDate(2024, 1, 5));
    Document longTwin = longTitle;
    longTwin.id = QUuid::createUuid();
    const QList<TaxYear::Entry> entries = TaxYear::entries(2024, { dots, empty, control, traversal, longTitle, longTwin });
    ASSERT_EQ(entries.size(), 6);
    // A title of only dots and an empty title both fall back to the name of the kind, so the two
    // collide and the second is numbered.
    EXPECT_EQ(entries[0].fileName, u"Rechnung.pdf"_qs);
    EXPECT_EQ(entries[1].fileName, u"Rechnung (2).pdf"_qs);
    EXPECT_EQ(entries[2].fileName, u"a-b-c-d.pdf"_qs);
    EXPECT_EQ(entries[3].fileName, u"..-..-etc-passwd.pdf"_qs);
    // The limit counts UTF-8 bytes, not characters. An "ä" takes two, so 125 of them and ".pdf"
    // make 254 bytes; one more would make 256.
    EXPECT_EQ(entries[4].fileName, QString(125, u'ä') + u".pdf"_qs);
    // The number has to fit within the limit as well, so the title is cut further: 123 × 2 + 4 for
    // " (2)" + 4 for ".pdf" is again 254.
    EXPECT_EQ(entries[5].fileName, QString(123, u'ä') + u" (2).pdf"_qs);
    for (const TaxYear::Entry& e : entries) {
        EXPECT_LE(e.fileName.toUtf8().size(), 255);
        EXPECT_FALSE(e.fileName.contains(u'/'));
    }
}

TEST(TaxYear, SummaryTable)
{
    // Nothing in the year: the header and one CR LF.
    const QString header = u"Monat;Arbeitgeber;Brutto;Steuerbrutto;Lohnsteuer;Soli;Kirchensteuer;KV;PV;RV;AV;Netto;Auszahlung"_qs;
    EXPECT_EQ(TaxYear::summaryCSV(2024, {}), header + u"\r\n"_qs);

    // Amounts are whole cents: 300000 prints as 3000,00 and -5 as -0,05. The employer name holds a
    // semicolon and quotes, another a line feed, so that each case of CSV quoting occurs.
    const QList<Document> documents {
        test::makePayslip(u"Müller; \"Söhne\""_qs, berlinDate(2024, 1, 28),
                          { { F::gross, 300000 }, { F::incomeTax, -5 }, { F::care, 3000 }, { F::pension, 28000 } }),
        test::makePayslip(u"Müller; \"Söhne\""_qs, berlinDate(2024, 2, 28), { { F::gross, 123456 } }),
        test::makePayslip(std::nullopt, berlinDate(2024, 2, 28), { { F::net, 100 } }),
        test::makePayslip(u"Zeilen\nUmbruch"_qs, berlinDate(2024, 3, 28), {}),
        test::makePayslip(u"ACME"_qs, berlinDate(2023, 3, 28), { { F::gross, 1 } }),
        test::makeCertificate(u"Müller; \"Söhne\""_qs, 2024, { { F::taxableGross, 423456 }, { F::incomeTax, 0 } }),
        test::makeCertificate(u"Other"_qs, 2023, { { F::taxableGross, 1 } }),
    };
    // A missing amount stays an empty cell and is not written as 0,00. In February the row without
    // an employer comes before the named one, though it was passed later. The sums are kept per
    // employer: 3000,00 + 1234,56 = 4234,56. The certificate block subtracts payslips from
    // certificate, 0,00 - (-0,05) = 0,05. As the payslips carry no taxable gross, their gross sum
    // is compared with the certificate's 4234,56. Documents of 2023 leave no row.
    const QString expected = header + u"\r\n"
        u"01/2024;\"Müller; \"\"Söhne\"\"\";3000,00;;-0,05;;;;30,00;280,00;;;\r\n"
        u"02/2024;;;;;;;;;;;1,00;\r\n"
        u"02/2024;\"Müller; \"\"Söhne\"\"\";1234,56;;;;;;;;;;\r\n"
        u"03/2024;\"Zeilen\nUmbruch\";;;;;;;;;;;\r\n"
        u"Summe 2024;;;;;;;;;;;1,00;\r\n"
        u"Summe 2024;\"Müller; \"\"Söhne\"\"\";4234,56;;-0,05;;;;30,00;280,00;;;\r\n"
        u"Summe 2024;\"Zeilen\nUmbruch\";;;;;;;;;;;\r\n"
        u"\r\n"
        u"Lohnsteuerbescheinigung 2024;\"Müller; \"\"Söhne\"\"\";Bescheinigung;Abrechnungen;Differenz\r\n"
        u"Bruttoarbeitslohn;;4234,56;4234,56;0,00\r\n"
        u"Lohnsteuer;;0,00;-0,05;0,05\r\n"_qs;
    EXPECT_EQ(TaxYear::summaryCSV(2024, documents), expected);
}
