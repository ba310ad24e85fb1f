/*
 * Describes the supported forms in two constant tables: one row of raw value, title and kind for
 * each form, and one list of fields for each form. The accessors use the enum value as an index
 * into them, so both tables have to keep the order of DocumentForm::Value. Lookup by raw value
 * goes the other way and searches the rows through allCases().
 */
#include "kit/model/DocumentForm.h"

namespace kestrovalen {

namespace {

using Type = FormField::ValueType;

// The key is plain Latin-1, while the title is UTF-16 so that umlauts survive.
FormField field(const char* key, const char16_t* title, Type type)
{
    return { QString::fromLatin1(key), QString::fromUtf16(title), type };
}

struct FormInfo {
    const char* raw;
    const char16_t* title;
    DocumentKind::Value kind;
};

// One row for each DocumentForm::Value, in the enum's order. Documents record the raw text, so a
// changed spelling would no longer be found by fromRawValue for documents already stored.
constexpr FormInfo infos[] = {
    { "lohnsteuerbescheinigung", u"Lohnsteuerbescheinigung", DocumentKind::tax },
    { "arbeitsvertrag", u"Arbeitsvertrag", DocumentKind::contract },
    { "renteninformation", u"Renteninformation", DocumentKind::insurance },
    { "ausweis", u"Ausweis", DocumentKind::identity },
    { "versicherung", u"Versicherung", DocumentKind::insurance },
};

// The outer list follows DocumentForm::Value, the inner ones the order of display. Built on the
// first call and kept until the program ends, which lets fields() return a reference. The same key
// may occur in two forms: "noticePeriod" is a text in both the second and the fifth.
const QList<QList<FormField>>& tables()
{
    static const QList<QList<FormField>> all {
        {
            field("year", u"Jahr", Type::number),
            field("taxableGross", u"Bruttoarbeitslohn", Type::money),
            field("incomeTax", u"Lohnsteuer", Type::money),
            field("solidarity", u"Solidaritätszuschlag", Type::money),
            field("churchTax", u"Kirchensteuer", Type::money),
            field("pension", u"Rentenversicherung (AN)", Type::money),
            field("health", u"Krankenversicherung (AN)", Type::money),
            field("care", u"Pflegeversicherung (AN)", Type::money),
            field("unemployment", u"Arbeitslosenversicherung (AN)", Type::money),
        },
        {
            field("startDate", u"Beginn", Type::date),
            field("endDate", u"Befristet bis", Type::date),
            field("probationMonths", u"Probezeit (Monate)", Type::number),
            field("salary", u"Bruttogehalt im Monat", Type::money),
            field("salaryYear", u"Bruttogehalt im Jahr", Type::money),
            field("weeklyHours", u"Stunden pro Woche", Type::number),
            field("vacationDays", u"Urlaubstage", Type::number),
            field("noticePeriod", u"Kündigungsfrist", Type::text),
            field("amendment", u"Nachtrag", Type::text),
        },
        {
            field("current", u"Rente aus bisherigen Beiträgen", Type::money),
            field("projected", u"Voraussichtliche Rente", Type::money),
            field("disability", u"Erwerbsminderungsrente", Type::money),
            field("pensionStart", u"Regelaltersrente ab", Type::date),
        },
        {
            field("documentType", u"Art", Type::text),
            field("expires", u"Gültig bis", Type::date),
        },
        {
            field("policyNumber", u"Versicherungsnummer", Type::text),
            field("premium", u"Beitrag", Type::money),
            field("premiumInterval", u"Zahlweise", Type::text),
            field("renewal", u"Ablauf / Hauptfälligkeit", Type::date),
            field("noticePeriod", u"Kündigungsfrist", Type::text),
        },
    };
    return all;
}

} // namespace

QString DocumentForm::rawValue() const
{
    return QString::fromLatin1(infos[m_value].raw);
}

QString DocumentForm::title() const
{
    return QString::fromUtf16(infos[m_value].title);
}

DocumentKind DocumentForm::kind() const
{
    return infos[m_value].kind;
}

const QList<FormField>& DocumentForm::fields() const
{
    return tables()[m_value];
}

// Compares with the raw text, not the title: "ausweis" gives identity, while "Ausweis" or an empty
// text gives nullopt.
std::optional<DocumentForm> DocumentForm::fromRawValue(QStringView raw)
{
    for (const DocumentForm form : allCases()) {
        if (raw == QLatin1String(infos[form].raw))
            return form;
    }
    return std::nullopt;
}

// A form left out here would still have its title and fields, but fromRawValue could not find it.
const QList<DocumentForm>& DocumentForm::allCases()
{
    static const QList<DocumentForm> cases { taxCertificate, employmentContract, pensionStatement, identity, insurance };
    return cases;
}

} // namespace kestrovalen
