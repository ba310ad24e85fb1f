/*
 * Turns a document's text lines into a FormReading: its form, the fields found, and a proposed
 * date, issuer and title. FormReader::read joins the lines into rows, lets detect choose the form
 * from the text as written, and hands a Text over the same rows to the reader for that form. The
 * readers search it with fixed patterns and pass the results to set(), which drops absent ones, so
 * a missing key means not found. Where a reader sets no title, the form's own stays.
 */
#include "kit/extraction/FormReader.h"

#include "kit/core/Calendar.h"
#include "kit/extraction/FormReaderText.h"
#include "kit/extraction/PayslipExtractor.h"
#include "kit/extraction/Period.h"

namespace kestrovalen {

using namespace Qt::StringLiterals;

namespace {

using FormReader::Text;

// Stores a found value; an absent one leaves the field out, never empty.
void set(FormReading& reading, const QString& key, const std::optional<FieldValue>& value,
         const std::optional<QString>& evidence = std::nullopt)
{
    if (value)
        reading.fields.insert(key, Field{*value, FieldSource::extracted, evidence});
}

// This and the three helpers below pass an absent value on as absent, so a search result can go
// straight into set() without a check.
std::optional<FieldValue> moneyValue(std::optional<qint64> cents)
{
    return cents ? std::optional(FieldValue::money(*cents)) : std::nullopt;
}

std::optional<FieldValue> dateValue(const std::optional<QDateTime>& when)
{
    return when ? std::optional(FieldValue::date(*when)) : std::nullopt;
}

std::optional<FieldValue> numberValue(std::optional<double> value)
{
    return value ? std::optional(FieldValue::number(*value)) : std::nullopt;
}

std::optional<FieldValue> textValue(const std::optional<QString>& value)
{
    return value ? std::optional(FieldValue::text(*value)) : std::nullopt;
}

std::optional<int> yearIn(const FixedRegex& expression, const QString& joined, int group)
{
    const std::optional<FixedRegex::Match> match = expression.firstMatch(joined);
    if (!match || !match->has(group))
        return std::nullopt;
    bool ok = false;
    const int year = match->captured(joined, group).toInt(&ok);
    return ok ? std::optional(year) : std::nullopt;
}

void readTaxCertificate(const Text& text, const QList<TextLine>& lines, FormReading& reading)
{
    static const FixedRegex headingYear(uR"(lohnsteuerbescheinigung (fur |fuer )?(das (kalender)?jahr )?(20\d{2}))");
    static const FixedRegex calendarYear(uR"(kalenderjahr (20\d{2}))");
    // The year is group 4, because the optional groups before it are counted even when they match
    // nothing. "lohnsteuerbescheinigung fur das kalenderjahr 2023" gives 2023. A new capturing
    // group further left would shift the number.
    std::optional<int> year = yearIn(headingYear, text.joined(), 4);
    // Other text may stand between heading and year; then the first "kalenderjahr" with a year
    // decides.
    if (!year)
        year = yearIn(calendarYear, text.joined(), 1);
    if (year) {
        set(reading, u"year"_s, FieldValue::number(*year));
        reading.date = Period::date(*year, 1);
        reading.title = u"Lohnsteuerbescheinigung "_s + QString::number(*year);
    }

    static const FixedRegex taxableGross(uR"(bruttoarbeitslohn)");
    static const FixedRegex incomeTax(uR"(einbehaltene lohnsteuer)");
    // Umlauts are gone from normalised text, so the patterns accept both "a" and "ae" for one. The
    // extra letter sits in a non-capturing group and leaves group numbers alone.
    static const FixedRegex solidarity(uR"(einbehaltener solidarita(?:e)?tszuschlag)");
    static const FixedRegex churchTax(uR"(einbehaltene kirchensteuer des arbeitnehmers)");
    // Two ways to know the pension row: the number 23 at its start or after a blank, with the
    // insurance named later in the row, or the employee's share named at most 20 characters before
    // the insurance.
    static const FixedRegex pension(
        uR"((^|\s)23\.?\s.*gesetzlichen rentenversicherung|arbeitnehmer-? ?anteil.{0,20}gesetzlichen rentenversicherung)");
    static const FixedRegex health(uR"(arbeitnehmerbeitra(?:e)?ge zur (gesetzlichen )?krankenversicherung)");
    static const FixedRegex care(uR"(arbeitnehmerbeitra(?:e)?ge zur (sozialen )?pflegeversicherung)");
    static const FixedRegex unemployment(uR"(arbeitnehmerbeitra(?:e)?ge zur arbeitslosenversicherung)");
    const std::pair<const char16_t*, const FixedRegex*> amounts[]{
        {u"taxableGross", &taxableGross}, {u"incomeTax", &incomeTax}, {u"solidarity", &solidarity},
        {u"churchTax", &churchTax},       {u"pension", &pension},     {u"health", &health},
        {u"care", &care},                 {u"unemployment", &unemployment},
    };
    // Label and amount must stand in the same row here, while the other forms search the joined
    // text. The normalised row is stored with the amount as its evidence.
    for (const auto& [key, label] : amounts) {
        if (const auto found = text.amountInRow(*label))
            set(reading, QString::fromUtf16(key), FieldValue::money(found->first), found->second);
    }

    static const FixedRegex employerRow(uR"((anschrift|name) des arbeitgebers)");
    std::optional<QString> issuer = text.after(employerRow);
    if (!issuer)
        issuer = PayslipExtractor::employer(lines);
    reading.issuer = issuer;
}

void readPensionStatement(const Text& text, FormReading& reading)
{
    static const FixedRegex current(uR"((bisher|bereits) (erreicht|erworben)en? (renten)?anwartschaft)");
    static const FixedRegex projected(uR"((ku(?:e)?nftige[n]? regelaltersrente|bis zum erreichen der regelaltersgrenze))");
    static const FixedRegex disability(uR"((voller )?erwerbsminderung)");
    static const FixedRegex pensionAge(uR"(regelaltersgrenze)");
    static const FixedRegex heading(uR"(renteninformation)");
    set(reading, u"current"_s, moneyValue(text.moneyAfter(current, 260)));
    set(reading, u"projected"_s, moneyValue(text.moneyAfter(projected, 400)));
    set(reading, u"disability"_s, moneyValue(text.moneyAfter(disability, 220)));
    set(reading, u"pensionStart"_s, dateValue(text.dateAfter(pensionAge, 80)));

    // A date close behind the heading is preferred; failing that, the first one that dates() lists
    // for the whole text is used.
    std::optional<QDateTime> statementDate = text.dateAfter(heading, 200);
    if (!statementDate) {
        const QList<QDateTime> all = FormReader::dates(text.joined());
        if (!all.isEmpty())
            statementDate = all.front();
    }
    reading.date = statementDate;
    // Fixed rather than read from the text, so it is set even when no field was found.
    reading.issuer = u"Deutsche Rentenversicherung"_s;
    if (statementDate)
        reading.title = u"Renteninformation "_s + QString::number(Calendar::year(*statementDate));
}

void readEmploymentContract(const Text& text, const QString& documentText, const QList<TextLine>& lines,
                            FormReading& reading)
{
    static const FixedRegex start(
        uR"((beginnt|beginn|mit wirkung (zum|ab|vom)|eintritt(sdatum)?|ta(?:e)?tigkeit (am|ab)|arbeitsverha(?:e)?ltnis (beginnt )?(am|ab|zum)))");
    // The word boundaries keep "unbefristet" from matching, which could give a permanent contract
    // an end date.
    static const FixedRegex end(uR"(\b(befristet|endet)\b)");
    static const FixedRegex probationBefore(uR"(monate?.{0,40}probezeit)");
    static const FixedRegex probationAfter(Text::countPattern(u"probezeit.{0,80}?", u"monat"));
    static const FixedRegex yearly(uR"((jahres(brutto)?gehalt|brutto ?jahres(gehalt|vergu(?:e)?tung)|jahresvergu(?:e)?tung))");
    // Inside "jahresvergutung" or "jahres(brutto)gehalt betragt" the pay words
    // name the yearly pay, not the monthly one: the bare "vergutung" starts a
    // word, and a pay word with its verb may not follow "jahres".
    static const FixedRegex monthly(
        uR"((monats(brutto)?gehalt|brutto ?monats(gehalt|vergu(?:e)?tung|entgelt|lohn)|monatliche[sn]? (brutto)?(gehalt|vergu(?:e)?tung|entgelt)|(?<!jahres)(?<!jahresbrutto)(brutto)?(gehalt|vergu(?:e)?tung|entgelt) (betra(?:e)?gt|von)|\bvergu(?:e)?tung))");
    // The lookahead asks for a week within 40 characters behind the hours, so hours without one
    // are passed over. "38,5 stunden pro woche" gives 38.5.
    static const FixedRegex hoursBefore(uR"((\d{1,2}(?:,\d{1,2})?) (stunden|std\.?)(?=.{0,40}(woche|wo(?:e)?chentlich)))");
    // The gap is lazy so that the number is caught whole: in "wochentliche arbeitszeit betragt 40
    // stunden" a greedy one would swallow the 4 and leave 0.
    static const FixedRegex hoursAfter(uR"(wo(?:e)?chentliche (regel)?arbeitszeit.{0,60}?(\d{1,2}(?:,\d{1,2})?) (stunden|std))");
    static const FixedRegex vacationBefore(uR"((\d{1,2}) (arbeits|werk)?tage.{0,40}urlaub)");
    static const FixedRegex vacationAfter(uR"(urlaub.{0,80}?(\d{1,2}) (arbeits|werk)?tage)");
    // "nachtrag" starts a word and is not "nachtraglich" (paid in arrears).
    static const FixedRegex amendment(
        uR"(\bnachtrag(?!lich)|a(?:e)?nderungsvertrag|zusatzvereinbarung|gehaltserho(?:e)?hung|anpassung (des|der) (gehalt|vergu(?:e)?tung))");

    const std::optional<QDateTime> startDate = text.dateAfter(start, 90);
    set(reading, u"startDate"_s, dateValue(startDate));
    set(reading, u"endDate"_s, dateValue(text.dateAfter(end, 80)));
    // Both word orders are tried: "sechs monate probezeit" has the count before the match,
    // "probezeit betragt 6 monate" inside it. The second search also runs when the word before the
    // first match is no number.
    std::optional<qint64> probation = text.countBefore(probationBefore);
    if (!probation)
        probation = text.countAfter(probationAfter);
    set(reading, u"probationMonths"_s, numberValue(probation ? std::optional(double(*probation)) : std::nullopt));
    set(reading, u"salaryYear"_s, moneyValue(text.moneyAfter(yearly, 120)));
    set(reading, u"salary"_s, moneyValue(text.moneyAfter(monthly, 160)));
    // The number is group 1 in the first pattern but group 2 in the second, where the optional
    // "regel" comes first.
    std::optional<double> hours = text.decimal(hoursBefore, 1);
    if (!hours)
        hours = text.decimal(hoursAfter, 2);
    set(reading, u"weeklyHours"_s, numberValue(hours));
    std::optional<double> vacation = text.decimal(vacationBefore, 1);
    if (!vacation)
        vacation = text.decimal(vacationAfter, 1);
    set(reading, u"vacationDays"_s, numberValue(vacation));
    set(reading, u"noticePeriod"_s, textValue(text.notice()));
    // The stored value is the same whichever phrase matched; the title choice below tests only for
    // the key.
    if (amendment.search(text.joined())) {
        set(reading, u"amendment"_s, FieldValue::text(u"Nachtrag"_s));
        reading.title = u"Nachtrag zum Arbeitsvertrag"_s;
    }
    // The party is searched in the text as written, since the joined text has lost its capitals
    // and umlauts.
    std::optional<QString> issuer = Text::party(documentText);
    if (!issuer)
        issuer = PayslipExtractor::employer(lines);
    reading.issuer = issuer;
    reading.date = startDate;
    // An amendment keeps its title even when the issuer is known. With neither, the form's own
    // title stays.
    if (issuer && !reading.fields.contains(u"amendment"_s))
        reading.title = u"Arbeitsvertrag "_s + *issuer;
}

void readIdentity(const Text& text, FormReading& reading)
{
    static const FixedRegex identityCard(uR"(personalausweis|identity card)");
    static const FixedRegex passport(uR"(reisepass|passport)");
    static const FixedRegex licence(uR"(fu(?:e)?hrerschein)");
    static const FixedRegex permit(uR"(aufenthaltstitel|residence permit)");
    static const FixedRegex expiry(uR"((gultig bis|gueltig bis|ablaufdatum|date of expiry|expiry|valid until))");
    // The order decides when a document names several types, as the loop stops at the first hit:
    // "personalausweis" wins over "reisepass" wherever they stand.
    const std::pair<const FixedRegex*, const char16_t*> types[]{
        {&identityCard, u"Personalausweis"},
        {&passport, u"Reisepass"},
        {&licence, u"Führerschein"},
        {&permit, u"Aufenthaltstitel"},
    };
    std::optional<QString> type;
    for (const auto& [expression, name] : types) {
        if (expression->search(text.joined())) {
            type = QString::fromUtf16(name);
            break;
        }
    }
    set(reading, u"documentType"_s, textValue(type));

    std::optional<QDateTime> expires = text.dateAfter(expiry, 40);
    if (!expires) {
        const QList<QDateTime> all = FormReader::dates(text.joined());
        // Without a date behind an expiry label the latest one is taken, since birth and issue
        // dates lie before the expiry: of dates in 1980, 2020 and 2030 it picks the one in 2030.
        if (!all.isEmpty())
            expires = *std::max_element(all.begin(), all.end());
    }
    set(reading, u"expires"_s, dateValue(expires));
    reading.date = expires;
    if (type)
        reading.title = *type;
}

void readInsurance(const Text& text, const QList<TextLine>& lines, FormReading& reading)
{
    // Group 3 is the number itself, 4 to 25 characters long and starting with a letter or digit.
    static const FixedRegex policyNumber(
        uR"((versicherungsschein|vertrags|versicherungs|policen)[- ]?(nummer|nr\.?)[: ]*([a-z0-9][a-z0-9./-]{3,24}))");
    static const FixedRegex yearly(uR"((jahresbeitrag|ja(?:e)?hrlicher beitrag|beitrag (ja(?:e)?hrlich|pro jahr)))");
    static const FixedRegex monthly(uR"((monatsbeitrag|monatlicher beitrag|beitrag (monatlich|pro monat)))");
    // The last phrase runs on to "bis", so the first date of a span is skipped:
    // "versicherungsdauer 01.01.2024 bis 01.01.2025" gives 01.01.2025.
    static const FixedRegex renewal(
        uR"((hauptfa(?:e)?lligkeit|vertragsablauf|ablauf|vertragsende|versicherungsdauer.{0,40}bis))");

    // The joined text is lower case, so "ab-12345/6" is put back into capitals and stored as
    // "AB-12345/6".
    if (const std::optional<FixedRegex::Match> match = policyNumber.firstMatch(text.joined()); match && match->has(3))
        set(reading, u"policyNumber"_s, FieldValue::text(match->captured(text.joined(), 3).toString().toUpper()));

    // A yearly premium wins over a monthly one.
    if (const std::optional<qint64> premium = text.moneyAfter(yearly, 60)) {
        set(reading, u"premium"_s, FieldValue::money(*premium));
        set(reading, u"premiumInterval"_s, FieldValue::text(u"jährlich"_s));
    } else if (const std::optional<qint64> premium = text.moneyAfter(monthly, 60)) {
        set(reading, u"premium"_s, FieldValue::money(*premium));
        set(reading, u"premiumInterval"_s, FieldValue::text(u"monatlich"_s));
    }
    set(reading, u"renewal"_s, dateValue(text.dateAfter(renewal, 60)));
    set(reading, u"noticePeriod"_s, textValue(text.notice()));

    reading.issuer = PayslipExtractor::employer(lines);
    if (reading.issuer)
        reading.title = u"Versicherung "_s + *reading.issuer;
}

} // namespace

std::optional<FormReading> FormReader::read(const QList<TextLine>& lines)
{
    QStringList rowTexts;
    for (const QList<TextLine>& row : PayslipExtractor::rows(lines)) {
        QStringList texts;
        for (const TextLine& line : row)
            texts.append(line.text);
        rowTexts.append(texts.join(u' '));
    }
    const QString documentText = rowTexts.join(u'\n');
    // An unrecognised form is the one case that returns nothing; a recognised one without any
    // readable value still gives a reading.
    const std::optional<DocumentForm> form = detect(documentText);
    if (!form)
        return std::nullopt;

    const Text text(rowTexts);
    FormReading reading(*form);

    // There is no default: a form without a case here would come back with just its "form" field
    // and title.
    switch (*form) {
    case DocumentForm::taxCertificate:
        readTaxCertificate(text, lines, reading);
        break;
    case DocumentForm::pensionStatement:
        readPensionStatement(text, reading);
        break;
    case DocumentForm::employmentContract:
        readEmploymentContract(text, documentText, lines, reading);
        break;
    case DocumentForm::identity:
        readIdentity(text, reading);
        break;
    case DocumentForm::insurance:
        readInsurance(text, lines, reading);
        break;
    }
    return reading;
}

} // namespace kestrovalen
