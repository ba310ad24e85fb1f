/*
 * Answers questions about the payslip amounts and their groups from constant tables: stored names,
 * German titles, group membership and label expressions. The enum value is itself the index into a
 * table, so enums and tables must keep the same order. The reverse lookups walk allCases() and
 * compare with the same stored names, which lets a name written by rawValue() be read back to its
 * value.
 */
#include "kit/model/PayslipField.h"

namespace kestrovalen {

using namespace Qt::StringLiterals;

namespace {

struct FieldInfo {
    // Also the key under which PayslipSummary::from() asks a document for the amount, so a renamed
    // entry no longer finds amounts recorded under the old name. Plain ASCII, since it is read as
    // Latin-1.
    const char* raw;
    const char16_t* title;
    const char16_t* shortTitle;
    PayslipField::Group::Value group;
};

// Rows follow PayslipField::Value: net is 9 and finds the tenth row. A new field needs a row at
// the same position here and in patternTable(), an entry in allCases() and a higher count; the
// compiler checks none of these against each other.
constexpr FieldInfo infos[] = {
    { "gross", u"Gesamtbrutto", u"Brutto", PayslipField::Group::income },
    { "taxableGross", u"Steuerbrutto", u"St.-Brutto", PayslipField::Group::income },
    { "incomeTax", u"Lohnsteuer", u"LSt", PayslipField::Group::tax },
    { "solidarity", u"Solidaritätszuschlag", u"Soli", PayslipField::Group::tax },
    { "churchTax", u"Kirchensteuer", u"KiSt", PayslipField::Group::tax },
    { "health", u"Krankenversicherung", u"KV", PayslipField::Group::social },
    { "pension", u"Rentenversicherung", u"RV", PayslipField::Group::social },
    { "unemployment", u"Arbeitslosenversicherung", u"AV", PayslipField::Group::social },
    { "care", u"Pflegeversicherung", u"PV", PayslipField::Group::social },
    { "net", u"Nettoverdienst", u"Netto", PayslipField::Group::result },
    { "payout", u"Auszahlungsbetrag", u"Auszahlung", PayslipField::Group::result },
};

struct GroupInfo {
    const char* raw;
    const char16_t* title;
};

// Rows follow PayslipField::Group::Value in the same way.
constexpr GroupInfo groupInfos[] = {
    { "income", u"Bezüge" },
    { "tax", u"Steuern" },
    { "social", u"Sozialversicherung" },
    { "result", u"Ergebnis" },
};

// Payslips print the taxable gross as "Lohnsteuer-Brutto" or "LSt-Brutto"
// as often as with a blank, so the income-tax exclusions accept a hyphen.
const QList<QStringList>& patternTable()
{
    // One list per field, in enum order, built on first use. Umlauts are accepted in three
    // spellings, so "bezuge", "bezüge" and "bezuege" all match. The negative lookaheads keep out
    // labels of bases, rates, days and numbers that share an abbreviation: "kv-beitrag" matches
    // the health expression while "kv-brutto" does not. Order inside a list matters too, because
    // it carries the weight.
    static const QList<QStringList> table {
        { uR"(gesamt[- ]?brutto)"_s, uR"(brutto[- ]?(verdienst|bez(?:u|ü|ue)ge|entgelt|lohn|gehalt)\b)"_s, u"summe brutto"_s,
          uR"(^brutto$)"_s, uR"(\bbrutto gesamt)"_s },
        { uR"(steuer[- ]?brutto)"_s, uR"(steuerpflichtig(es)? brutto)"_s, uR"(lst[- ]?brutto)"_s },
        { uR"(\blohnsteuer\b(?![- ]?(brutto|tage|klasse)))"_s, uR"(^lst\b(?![- ]?brutto))"_s, uR"(\blst[- ]?betrag)"_s },
        { uR"(solidarit(?:a|ä|ae)tszuschlag)"_s, uR"(\bsoli\b)"_s, uR"(\bsolz\b)"_s },
        { uR"(kirchensteuer)"_s, uR"(\bkist\b)"_s, uR"(\bki[- ]?st\b)"_s },
        { uR"(krankenvers)"_s, uR"(\bkv[- ]?(beitrag|an|anteil)?\b(?![- ]?(brutto|nr|nummer|%|satz|tage)))"_s },
        { uR"(rentenvers)"_s, uR"(\brv[- ]?(beitrag|an|anteil)?\b(?![- ]?(brutto|nr|nummer|%|satz|tage)))"_s },
        { uR"(arbeitslosenvers)"_s, uR"(\bav[- ]?(beitrag|an|anteil)?\b(?![- ]?(brutto|nr|nummer|%|satz|tage)))"_s,
          uR"(\balv\b(?![- ]?(brutto|nr|nummer|%|satz|tage)))"_s },
        { uR"(pflegevers)"_s, uR"(\bpv[- ]?(beitrag|an|anteil)?\b(?![- ]?(brutto|nr|nummer|%|satz|tage)))"_s },
        { uR"(netto[- ]?(verdienst|bez(?:u|ü|ue)ge|entgelt|lohn|gehalt)(?! ?/))"_s, uR"(gesamt[- ]?netto)"_s, uR"(^netto$)"_s,
          uR"(\bnetto\b(?! ?abz))"_s },
        { uR"(auszahlungs?betrag)"_s, uR"((?:u|ü|ue)berweisung(sbetrag)?)"_s, uR"(\bauszahlung\b)"_s, uR"(zahlbetrag)"_s },
    };
    return table;
}

} // namespace

QString PayslipField::rawValue() const
{
    return QString::fromLatin1(infos[m_value].raw);
}

QString PayslipField::title() const
{
    return QString::fromUtf16(infos[m_value].title);
}

QString PayslipField::shortTitle() const
{
    return QString::fromUtf16(infos[m_value].shortTitle);
}

PayslipField::Group PayslipField::group() const
{
    return infos[m_value].group;
}

const QStringList& PayslipField::patterns() const
{
    // The reference points into a static table and stays valid after the call.
    return patternTable()[m_value];
}

std::optional<PayslipField> PayslipField::fromRawValue(QStringView raw)
{
    for (const PayslipField field : allCases()) {
        // The field converts implicitly to its enum value and so serves as the index.
        if (raw == QLatin1String(infos[field].raw))
            return field;
    }
    return std::nullopt;
}

const QList<PayslipField>& PayslipField::allCases()
{
    // Listed in enum order. fromRawValue(), Group::members() and PayslipSummary::from() all walk
    // this list, so a field left out here could not be looked up and its amount would not reach a
    // summary.
    static const QList<PayslipField> cases { gross, taxableGross, incomeTax, solidarity, churchTax, health,
                                             pension, unemployment, care, net, payout };
    return cases;
}

QString PayslipField::Group::rawValue() const
{
    return QString::fromLatin1(groupInfos[m_value].raw);
}

QString PayslipField::Group::title() const
{
    return QString::fromUtf16(groupInfos[m_value].title);
}

// Filters the full field list, which keeps field order: social gives health, pension,
// unemployment, care.
QList<PayslipField> PayslipField::Group::members() const
{
    QList<PayslipField> fields;
    for (const PayslipField field : PayslipField::allCases()) {
        if (field.group() == m_value)
            fields.append(field);
    }
    return fields;
}

std::optional<PayslipField::Group> PayslipField::Group::fromRawValue(QStringView raw)
{
    // Inside Group the unqualified allCases() is the group's own list; members() has to name
    // PayslipField to reach the list of fields.
    for (const Group group : allCases()) {
        if (raw == QLatin1String(groupInfos[group].raw))
            return group;
    }
    return std::nullopt;
}

const QList<PayslipField::Group>& PayslipField::Group::allCases()
{
    static const QList<Group> cases { income, tax, social, result };
    return cases;
}

} // namespace kestrovalen
