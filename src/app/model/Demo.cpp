/*
 * Reads the demo switches from the arguments, builds the fictitious household's documents and
 * paints a sample page. The document list grows in a fixed order, and that order matters: the tax
 * certificate adds up the payslips already in the list. Payslips and forms both start from the
 * same bare document and then add their fields, while the invoice and the tax assessment stay
 * bare. Money is counted in whole cents throughout. The contract, its amendment and the payslips
 * repeat the same salaries, so a change to one needs the others changed too.
 */
#include "app/model/Demo.h"

#include "kit/core/Calendar.h"
#include "kit/model/DocumentForm.h"
#include "kit/extraction/Period.h"
#include "kit/model/Classifier.h"
#include "kit/model/PayslipField.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QUuid>

#include <utility>

namespace kestrovalen::Demo {

namespace {

// Issuer of the payslips, the contract, its amendment and the certificate alike, so that they all
// name the same employer.
const QString employer = QStringLiteral("Musterwerk Maschinenbau GmbH");
const QString pdf = QStringLiteral("application/pdf");

// Each field of the demo documents is made here, so they all carry the same source.
Field extracted(FieldValue value)
{
    return Field { std::move(value), FieldSource::extracted, std::nullopt };
}

// Everything but kind, title and the dates is the same for every demo
// document; the id and file key are fresh each time.
Document blank(DocumentKind kind, QString title, std::optional<QDateTime> date, std::optional<QString> issuer,
               qint64 pageCount, qint64 fileSize, const QDateTime& now)
{
    // The field list is left empty for the caller to fill. Both timestamps start at now; payslip
    // later moves createdAt back.
    Document document;
    document.id = QUuid::createUuid();
    document.kind = kind;
    document.title = std::move(title);
    document.date = std::move(date);
    document.issuer = std::move(issuer);
    document.pageCount = pageCount;
    document.fileType = pdf;
    document.fileSize = fileSize;
    document.createdAt = now;
    document.modifiedAt = now;
    return document;
}

// The kind is taken from the form, so the two cannot disagree. The form's raw value is stored as a
// field of its own, next to the given values.
Document form(DocumentForm documentForm, QString title, std::optional<QDateTime> date, std::optional<QString> issuer,
              const QList<std::pair<QString, FieldValue>>& values, qint64 pages, const QDateTime& now)
{
    Document document = blank(documentForm.kind(), std::move(title), std::move(date), std::move(issuer), pages,
                              300000, now);
    document.fields.insert(Document::formKey, extracted(FieldValue::text(documentForm.rawValue())));
    for (const auto& [key, value] : values)
        document.fields.insert(key, extracted(value));
    return document;
}

// Gives nothing when the calendar cannot work out the month; the caller then leaves that slip out.
std::optional<Document> payslip(int monthsBack, int currentYear, const QDateTime& now)
{
    const std::optional<QDateTime> day = Calendar::adding(Calendar::Component::month, -monthsBack, now);
    if (!day)
        return std::nullopt;
    const Calendar::Parts parts = Calendar::parts(*day);
    const std::optional<QDateTime> month = Period::date(parts.year, parts.month);
    if (!month)
        return std::nullopt;

    // The raise takes effect in April of the current year, as in the amendment: 4520,00 € from
    // then on, 4250,00 € for every earlier month.
    const qint64 base = (parts.month >= 4 && parts.year == currentYear) ? 452000 : 425000;
    // November brings an extra 2100,00 €, added before the deductions so that they rise with it.
    const qint64 gross = base + (parts.month == 11 ? 210000 : 0);
    // Multiplying before dividing keeps the precision; the division then cuts off fractions of a
    // cent. A gross of 425000 gives 62900 here.
    const qint64 incomeTax = gross * 148 / 1000;
    // Taken from the income tax, not from the gross: 62900 gives 5032.
    const qint64 churchTax = incomeTax * 8 / 100;
    const qint64 health = gross * 85 / 1000;
    const qint64 pension = gross * 93 / 1000;
    const qint64 unemployment = gross * 13 / 1000;
    const qint64 care = gross * 18 / 1000;
    // Subtracts the amounts already cut to cents, so net and deductions add up to the gross
    // exactly: 425000 less 156757 leaves 268243.
    const qint64 net = gross - (incomeTax + health + pension + unemployment + care + churchTax);
    const qint64 payout = net - 4000;

    Document document = blank(DocumentKind::payslip, QStringLiteral("Lohnabrechnung ") + Classifier::monthTitle(*month),
                              month, employer, 1, 180000, now);
    // 1728000 seconds are twenty days, so each slip seems to have been added twenty days after its
    // own date. modifiedAt stays at now.
    document.createdAt = month->addSecs(1728000);
    const std::pair<PayslipField, qint64> amounts[] = {
        { PayslipField::gross, gross },
        { PayslipField::taxableGross, gross },
        { PayslipField::incomeTax, incomeTax },
        { PayslipField::solidarity, 0 },
        { PayslipField::churchTax, churchTax },
        { PayslipField::health, health },
        { PayslipField::pension, pension },
        { PayslipField::unemployment, unemployment },
        { PayslipField::care, care },
        { PayslipField::net, net },
        { PayslipField::payout, payout },
    };
    // The raw value of the field is the key under which documents() looks the amounts up again for
    // the certificate.
    for (const auto& [field, cents] : amounts)
        document.fields.insert(field.rawValue(), extracted(FieldValue::money(cents)));
    return document;
}

// Fixed components of the Gregorian calendar always form a date.
QDateTime fixedDate(int year, int month, int day)
{
    return Calendar::date(year, month, day, 12).value_or(QDateTime());
}

} // namespace

bool isActive(const QStringList& arguments)
{
    // A "--snapshot" without a following argument does not count, as snapshotDir then gives
    // nothing.
    return arguments.contains(QStringLiteral("--demo")) || arguments.contains(QStringLiteral("--scan-probe"))
        || snapshotDir(arguments).has_value();
}

bool isActive()
{
    // Needs the application object: without one Qt returns an empty list, and the demo mode would
    // read as off.
    return isActive(QCoreApplication::arguments());
}

std::optional<QString> snapshotDir(const QStringList& arguments)
{
    const qsizetype at = arguments.indexOf(QStringLiteral("--snapshot"));
    // The second test keeps at() below within the list when the switch comes last.
    if (at < 0 || at + 1 >= arguments.size())
        return std::nullopt;
    // An absolute argument stays as it is. A relative one follows the working directory at the
    // time of the call, so a change of directory in between changes the answer.
    return QDir::current().absoluteFilePath(arguments.at(at + 1));
}

std::optional<QString> snapshotDir()
{
    return snapshotDir(QCoreApplication::arguments());
}

QList<Document> documents(const QDateTime& now)
{
    const int year = Calendar::year(now);
    QList<Document> result;
    // Twelve payslips and nine other documents.
    result.reserve(21);

    // Never the current month, nor the fourth month back: the dashboard then
    // shows a gap and a month still to come.
    for (int back = 13; back >= 1; --back) {
        // With now in October this leaves out June, and the slips run from September of last year
        // to September of this one.
        if (back == 4)
            continue;
        if (std::optional<Document> slip = payslip(back, year, now))
            result.append(std::move(*slip));
    }

    // Its salary of 425000 is the base that payslip uses before the raise.
    const QDateTime start = fixedDate(year - 3, 4, 1);
    result.append(form(DocumentForm::employmentContract, QStringLiteral("Arbeitsvertrag Musterwerk Maschinenbau GmbH"),
                       start, employer,
                       {
                           { QStringLiteral("startDate"), FieldValue::date(start) },
                           { QStringLiteral("probationMonths"), FieldValue::number(6) },
                           { QStringLiteral("salary"), FieldValue::money(425000) },
                           { QStringLiteral("weeklyHours"), FieldValue::number(40) },
                           { QStringLiteral("vacationDays"), FieldValue::number(30) },
                           { QStringLiteral("noticePeriod"), FieldValue::text(QStringLiteral("vier wochen zum monatsende")) },
                       },
                       6, now));

    // Date and salary must match the April test and the 452000 in payslip, or the slips would
    // contradict the amendment.
    const QDateTime raise = fixedDate(year, 4, 1);
    result.append(form(DocumentForm::employmentContract, QStringLiteral("Nachtrag zum Arbeitsvertrag"), raise, employer,
                       {
                           { QStringLiteral("startDate"), FieldValue::date(raise) },
                           { QStringLiteral("salary"), FieldValue::money(452000) },
                           { QStringLiteral("amendment"), FieldValue::text(QStringLiteral("Nachtrag")) },
                       },
                       1, now));

    // The certificate sums the previous year's payslips present here; its
    // church tax is 12,00 € higher so the reconciliation has a finding.
    const auto sum = [&](PayslipField field) {
        // Reads the list as built so far, so it has to run after the payslip loop. How many slips
        // count depends on now: in October four of last year's are present, in January eleven. A
        // missing amount counts as zero.
        qint64 total = 0;
        for (const Document& document : std::as_const(result)) {
            if (document.kind == DocumentKind::payslip && document.date && Calendar::year(*document.date) == year - 1)
                total += document.money(field.rawValue()).value_or(0);
        }
        return total;
    };
    // The sums use the very fields that payslip filled, so apart from the church tax they agree
    // with the slips to the cent.
    result.append(form(DocumentForm::taxCertificate, QStringLiteral("Lohnsteuerbescheinigung ") + QString::number(year - 1),
                       Period::date(year - 1, 1), employer,
                       {
                           { QStringLiteral("year"), FieldValue::number(year - 1) },
                           { QStringLiteral("taxableGross"), FieldValue::money(sum(PayslipField::taxableGross)) },
                           { QStringLiteral("incomeTax"), FieldValue::money(sum(PayslipField::incomeTax)) },
                           { QStringLiteral("solidarity"), FieldValue::money(0) },
                           { QStringLiteral("churchTax"), FieldValue::money(sum(PayslipField::churchTax) + 1200) },
                           { QStringLiteral("pension"), FieldValue::money(sum(PayslipField::pension)) },
                           { QStringLiteral("health"), FieldValue::money(sum(PayslipField::health)) },
                           { QStringLiteral("care"), FieldValue::money(sum(PayslipField::care)) },
                           { QStringLiteral("unemployment"), FieldValue::money(sum(PayslipField::unemployment)) },
                       },
                       1, now));

    // Serves as the document's date and as its field. Should the calendar give none, the card is
    // still added, without either.
    const std::optional<QDateTime> expires = Calendar::adding(Calendar::Component::day, 64, now);
    QList<std::pair<QString, FieldValue>> identity { { QStringLiteral("documentType"),
                                                       FieldValue::text(QStringLiteral("Personalausweis")) } };
    if (expires)
        identity.append({ QStringLiteral("expires"), FieldValue::date(*expires) });
    result.append(form(DocumentForm::identity, QStringLiteral("Personalausweis"), expires, std::nullopt, identity, 1, now));

    QList<std::pair<QString, FieldValue>> policy {
        { QStringLiteral("policyNumber"), FieldValue::text(QStringLiteral("HV-2231-77")) },
        { QStringLiteral("premium"), FieldValue::money(6840) },
        { QStringLiteral("premiumInterval"), FieldValue::text(QStringLiteral("jährlich")) },
    };
    // Renewal lies four months ahead and the notice period is three months, which leaves about one
    // month to give notice.
    if (const std::optional<QDateTime> renewal = Calendar::adding(Calendar::Component::month, 4, now))
        policy.append({ QStringLiteral("renewal"), FieldValue::date(*renewal) });
    policy.append({ QStringLiteral("noticePeriod"), FieldValue::text(QStringLiteral("drei monaten")) });
    result.append(form(DocumentForm::insurance, QStringLiteral("Versicherung Beispiel Versicherung AG"),
                       Calendar::adding(Calendar::Component::month, -8, now), QStringLiteral("Beispiel Versicherung AG"),
                       policy, 3, now));

    for (int i = 0; i < 2; ++i) {
        // The two statements are for the year before last and last year, with rising amounts:
        // 98000 and 207500, then 104400 and 216500.
        const int statementYear = year - 2 + i;
        result.append(form(DocumentForm::pensionStatement, QStringLiteral("Renteninformation ") + QString::number(statementYear),
                           fixedDate(statementYear, 6, 12), QStringLiteral("Deutsche Rentenversicherung"),
                           {
                               { QStringLiteral("current"), FieldValue::money(98000 + 6400 * i) },
                               { QStringLiteral("projected"), FieldValue::money(207500 + 9000 * i) },
                           },
                           4, now));
    }

    // This and the next document are made without a form, so they carry no fields at all.
    result.append(blank(DocumentKind::invoice, QStringLiteral("Rechnung Notebook"),
                        Calendar::adding(Calendar::Component::month, -2, now), QStringLiteral("Technikhaus Lindner GmbH"),
                        1, 120000, now));
    result.append(blank(DocumentKind::tax, QStringLiteral("Steuerbescheid 2025"),
                        Calendar::adding(Calendar::Component::month, -5, now), QStringLiteral("Finanzamt Stuttgart"), 4,
                        700000, now));
    return result;
}

QList<Document> documents()
{
    // The clock is read once, so all documents of one call share the same now.
    return documents(QDateTime::currentDateTime());
}

// Drawing text needs a running GUI application, as the font comes from Qt's font database.
QImage demoSheet(const QStringList& lines)
{
    constexpr int width = 1240;
    constexpr int height = 1754;
    QImage page(width, height, QImage::Format_RGB32);
    page.fill(QColor::fromRgbF(0.97f, 0.97f, 0.97f));
    // Returns before any painter or font is used.
    if (lines.isEmpty())
        return page;

    // The layout is given with the origin at the bottom left: a line's
    // point is the bottom of its line box, a bar's point its lower edge.
    QPainter painter(&page);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(Qt::black);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        // Sizes in pixels keep the text independent of the screen's resolution.
        font.setPixelSize(i == 0 ? 34 : 26);
        painter.setFont(font);
        // Turned into Qt's coordinates, which count from the top: the heading's box ends at 150,
        // the next line's at 210. Six lines end at 450 and stay clear of the first bar at 506; a
        // seventh would reach into it.
        const int bottom = height - (1604 - 60 * int(i));
        // drawText expects the baseline, which lies above the bottom of the line box by the font's
        // descent.
        painter.drawText(QPointF(110, bottom - QFontMetrics(font).descent()), lines.at(i));
    }
    const QColor bar = QColor::fromRgbF(0.55f, 0.55f, 0.55f);
    for (int k = 0; k < 14; ++k) {
        const int barHeight = 14;
        // fillRect wants the upper edge, hence the bar's height is taken off as well: the first
        // bar starts at 506, the last at 1286.
        const int top = height - (1234 - 60 * k) - barHeight;
        // The remainder varies the widths without chance, so every call paints the same bars: 300,
        // 397, 494 and so on. They stay below 900 and thus end well within the page.
        painter.fillRect(QRect(110, top, 300 + (97 * k) % 600, barHeight), bar);
    }
    // Ends the painting before the image is handed out, so that no painter is still active on it.
    painter.end();
    return page;
}

} // namespace kestrovalen::Demo
