/*
 * Pins how a page's wording is mapped to one of five document forms, and what the form tables and
 * a fresh reading hold. FormReader::detect gives one form or none, and the order of its tests
 * decides texts that carry the wording of several forms. The form then supplies its field list,
 * kind and raw value, and a FormReading starts out from it.
 */
#include "kit/extraction/FormReader.h"
#include "kit/extraction/FormReading.h"

#include "support/TestUtil.h"

using namespace kestrovalen;

TEST(FormDetect, TellsFormsApartInOrder)
{
    // Many rows come in near pairs that differ by one cue. "Renteninformation 2024" has the title
    // alone and gets no form, while the same title with the insurer's name does.
    // "Zusatzarbeitsvertrag" fails because the contract word sits inside a longer one, yet
    // "Versicherungsnehmerin" passes with a longer ending. The full-width letters in the last row
    // must match like ordinary ones.
    const struct {
        const char16_t* text;
        std::optional<DocumentForm> form;
    } cases[] = {
        { u"", std::nullopt },
        { u"Ausdruck der elektronischen\nLohnsteuerbescheinigung für 2024\nBruttoarbeitslohn 42.000,00", DocumentForm::taxCertificate },
        { u"LOHNSTEUERBESCHEINIGUNG 2024 Einbehaltene   Lohnsteuer", DocumentForm::taxCertificate },
        // The title alone is not enough; the later tests still run.
        { u"Lohnsteuerbescheinigung 2024 Versicherungsschein", DocumentForm::insurance },
        // A certificate that names a policy stays a certificate.
        { u"Lohnsteuerbescheinigung Bruttoarbeitslohn Versicherungsnehmer", DocumentForm::taxCertificate },
        { u"Renteninformation 2024", std::nullopt },
        { u"Ihre Rentenauskunft der Deutschen Rentenversicherung", DocumentForm::pensionStatement },
        // Payslip wording does not hide a pension statement.
        { u"Renteninformation Deutsche Rentenversicherung Brutto Netto Krankenversicherung", DocumentForm::pensionStatement },
        { u"Arbeitsvertrag zwischen Arbeitgeber und Arbeitnehmer", DocumentForm::employmentContract },
        { u"Zusatzarbeitsvertrag für den Arbeitnehmer", std::nullopt },
        { u"Anstellungsvertrag\nDie Angestellte", DocumentForm::employmentContract },
        // A payslip that mentions a contract, an identity card or a policy gets no form.
        { u"Brutto Netto Lohnsteuer Arbeitsvertrag Arbeitnehmer", std::nullopt },
        { u"Brutto Netto Lohnsteuer Personalausweis", std::nullopt },
        { u"FÜHRERSCHEIN Klasse B", DocumentForm::identity },
        { u"Residence Permit", DocumentForm::identity },
        { u"Reisepässe", std::nullopt },
        { u"Die Versicherungsnehmerin", DocumentForm::insurance },
        { u"Ｖｅｒｓｉｃｈｅｒｕｎｇｓｓｃｈｅｉｎ", DocumentForm::insurance },
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormReader::detect(QStringView(c.text)), c.form) << QString::fromUtf16(c.text).toStdString();
}

TEST(FormDetect, FormTablesAndReadingStart)
{
    ASSERT_EQ(DocumentForm::allCases().size(), 5);
    EXPECT_EQ(DocumentForm(DocumentForm::taxCertificate).fields().size(), 9);
    EXPECT_EQ(DocumentForm(DocumentForm::employmentContract).fields().size(), 9);
    EXPECT_EQ(DocumentForm(DocumentForm::pensionStatement).fields().size(), 4);
    EXPECT_EQ(DocumentForm(DocumentForm::identity).fields().size(), 2);
    EXPECT_EQ(DocumentForm(DocumentForm::insurance).fields().size(), 5);
    EXPECT_EQ(DocumentForm(DocumentForm::taxCertificate).fields().first(),
              (FormField { u"year"_qs, u"Jahr"_qs, FormField::ValueType::number }));
    EXPECT_EQ(DocumentForm(DocumentForm::insurance).fields()[3].title, u"Ablauf / Hauptfälligkeit"_qs);
    // Form and kind are separate: a pension statement has the insurance kind but is not the
    // insurance form.
    EXPECT_EQ(DocumentForm(DocumentForm::pensionStatement).kind(), DocumentKind::insurance);
    // Raw values must survive the round trip; an unknown one gives no form instead of a default.
    for (const DocumentForm form : DocumentForm::allCases())
        EXPECT_EQ(DocumentForm::fromRawValue(form.rawValue()), form);
    EXPECT_FALSE(DocumentForm::fromRawValue(u"Ausweis"));

    // A reading built from the form alone already has a title and a "form" field marked as
    // extracted, so field counts elsewhere include that one extra entry.
    const FormReading reading(DocumentForm::employmentContract);
    EXPECT_EQ(reading.title, u"Arbeitsvertrag"_qs);
    EXPECT_EQ(reading.fields.value(u"form"_qs).value.text(), u"arbeitsvertrag"_qs);
    EXPECT_EQ(reading.fields.value(u"form"_qs).source, FieldSource::extracted);
}
