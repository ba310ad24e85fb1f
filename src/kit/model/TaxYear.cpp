#include "kit/model/TaxYear.h"

#include "kit/core/Calendar.h"
#include "kit/model/Payslips.h"
#include "kit/model/SaturatingMath_p.h"
#include "kit/model/TaxReconciliation.h"
#include "kit/model/TaxYearNumber_p.h"
#include "kit/model/TextOrder_p.h"

#include <QSet>

#include <algorithm>
#include <map>

namespace kestrovalen::TaxYear {

namespace {

constexpr qsizetype maximumFileNameBytes = 255;

struct Column {
    const char* header;
    PayslipField field;
};

constexpr Column columns[] = {
    { "Brutto", PayslipField::gross },       { "Steuerbrutto", PayslipField::taxableGross },
    { "Lohnsteuer", PayslipField::incomeTax }, { "Soli", PayslipField::solidarity },
    { "Kirchensteuer", PayslipField::churchTax }, { "KV", PayslipField::health },
    { "PV", PayslipField::care },            { "RV", PayslipField::pension },
    { "AV", PayslipField::unemployment },    { "Netto", PayslipField::net },
    { "Auszahlung", PayslipField::payout },
};

bool isTaxCertificate(const Document& d)
{
    return d.form() == DocumentForm::taxCertificate;
}

bool isTagged(const Document& d)
{
    return std::any_of(d.tags.cbegin(), d.tags.cend(), [](const QString& tag) {
        const QString lower = tag.toLower();
        return lower == u"steuer" || lower == u"steuern" || lower == u"steuererklärung";
    });
}

std::optional<QString> folderOf(const Document& d)
{
    switch (d.kind) {
    case DocumentKind::payslip:
        return QStringLiteral("Lohnabrechnungen");
    case DocumentKind::invoice:
        return QStringLiteral("Rechnungen");
    case DocumentKind::insurance:
        return d.form() == DocumentForm::pensionStatement ? QStringLiteral("Rente") : QStringLiteral("Versicherungen");
    case DocumentKind::tax:
        return QStringLiteral("Steuern");
    case DocumentKind::contract:
    case DocumentKind::certificate:
    case DocumentKind::identity:
    case DocumentKind::other:
        break;
    }
    if (isTagged(d))
        return QStringLiteral("Sonstiges");
    return std::nullopt;
}

QString extensionOf(const Document& d)
{
    if (d.fileType == u"application/pdf")
        return QStringLiteral("pdf");
    if (d.fileType == u"image/jpeg")
        return QStringLiteral("jpg");
    return QStringLiteral("bin");
}

// Titles come from recognised text and from employers: nothing in them may
// make a path, a hidden file or a name the file system refuses.
QString baseNameOf(const Document& d)
{
    QString name = d.title;
    for (QChar& c : name) {
        if (c == u'/' || c == u':' || c.category() == QChar::Other_Control)
            c = u'-';
    }
    if (name.isEmpty() || name == u"." || name == u"..")
        name = d.kind.singular();
    if (d.kind == DocumentKind::payslip && !d.countsSeparately() && d.date) {
        const Calendar::Parts parts = Calendar::parts(*d.date);
        name = QStringLiteral("%1-%2 ")
                   .arg(parts.year, 4, 10, QLatin1Char('0'))
                   .arg(parts.month, 2, 10, QLatin1Char('0'))
            + name;
    }
    return name;
}

// The base name cut at a character boundary so that base and suffix fit.
QString fitted(const QString& base, const QString& suffix)
{
    const qsizetype budget = maximumFileNameBytes - suffix.toUtf8().size();
    if (base.toUtf8().size() <= budget)
        return base + suffix;
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < base.size()) {
        const qsizetype step = base[end].isHighSurrogate() && end + 1 < base.size() ? 2 : 1;
        const qsizetype size = base.mid(end, step).toUtf8().size();
        if (bytes + size > budget)
            break;
        bytes += size;
        end += step;
    }
    return base.left(end) + suffix;
}

QString amountCell(std::optional<qint64> cents)
{
    if (!cents)
        return {};
    const bool negative = *cents < 0;
    const quint64 magnitude = negative ? quint64(0) - quint64(*cents) : quint64(*cents);
    return (negative ? QStringLiteral("-") : QString()) + QString::number(magnitude / 100) + QLatin1Char(',')
        + QStringLiteral("%1").arg(magnitude % 100, 2, 10, QLatin1Char('0'));
}

// A cell that holds ";", a quote or a line break would split the row, so it
// is quoted with its quotes doubled.
QString textCell(const QString& text)
{
    if (!text.contains(u';') && !text.contains(u'"') && !text.contains(u'\n') && !text.contains(u'\r'))
        return text;
    QString quoted = text;
    quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

} // namespace

QList<qint64> years(const QList<Document>& documents)
{
    QSet<qint64> found;
    for (const Document& d : documents) {
        if (isTaxCertificate(d)) {
            if (const std::optional<qint64> year = taxYearOf(d))
                found.insert(*year);
        } else if (d.date) {
            found.insert(Calendar::year(*d.date));
        }
    }
    QList<qint64> sorted(found.cbegin(), found.cend());
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    return sorted;
}

QList<Entry> entries(qint64 year, const QList<Document>& documents)
{
    QList<const Document*> ordered;
    ordered.reserve(documents.size());
    for (const Document& d : documents)
        ordered.append(&d);
    std::stable_sort(ordered.begin(), ordered.end(), [](const Document* a, const Document* b) {
        return a->date.value_or(a->createdAt) < b->date.value_or(b->createdAt);
    });

    QSet<QString> used;
    QList<Entry> result;
    for (const Document* d : ordered) {
        QString folder;
        if (isTaxCertificate(*d)) {
            if (taxYearOf(*d) != year)
                continue;
            folder = QStringLiteral("Lohnsteuerbescheinigung");
        } else {
            const QDateTime* when = d->date ? &*d->date : (isTagged(*d) ? &d->createdAt : nullptr);
            if (!when || Calendar::year(*when) != year)
                continue;
            const std::optional<QString> kindFolder = folderOf(*d);
            if (!kindFolder)
                continue;
            folder = *kindFolder;
        }

        const QString base = baseNameOf(*d);
        const QString extension = extensionOf(*d);
        QString name = fitted(base, QLatin1Char('.') + extension);
        for (qint64 n = 2; used.contains(folder + u'/' + name); ++n)
            name = fitted(base, QStringLiteral(" (%1).").arg(n) + extension);
        used.insert(folder + u'/' + name);
        result.append({ *d, folder, name });
    }
    return result;
}

QString summaryCSV(qint64 year, const QList<Document>& documents)
{
    const Payslips::Monthly monthly = Payslips::monthly(documents);
    QList<const PayslipSummary*> kept;
    for (const PayslipSummary& summary : monthly.summaries) {
        if (Calendar::year(summary.month) == year)
            kept.append(&summary);
    }

    QStringList lines;
    QStringList header { QStringLiteral("Monat"), QStringLiteral("Arbeitgeber") };
    for (const Column& column : columns)
        header.append(QString::fromLatin1(column.header));
    lines.append(header.join(u';'));

    const QString yearText = QString::number(year);
    for (const PayslipSummary* summary : kept) {
        QStringList cells { QStringLiteral("%1/%2")
                                .arg(Calendar::month(summary->month), 2, 10, QLatin1Char('0'))
                                .arg(year, 4, 10, QLatin1Char('0')),
                            textCell(summary->employer.value_or(QString())) };
        for (const Column& column : columns)
            cells.append(amountCell((*summary)[column.field]));
        lines.append(cells.join(u';'));
    }

    QStringList employers;
    for (const PayslipSummary* summary : kept) {
        const QString employer = summary->employer.value_or(QString());
        if (!employers.contains(employer))
            employers.append(employer);
    }
    std::sort(employers.begin(), employers.end(),
              [](const QString& a, const QString& b) { return compareCodePoints(a, b) < 0; });
    for (const QString& employer : std::as_const(employers)) {
        QStringList cells { QStringLiteral("Summe ") + yearText, textCell(employer) };
        for (const Column& column : columns) {
            std::optional<qint64> sum;
            for (const PayslipSummary* summary : kept) {
                if (summary->employer.value_or(QString()) != employer)
                    continue;
                if (const std::optional<qint64> cents = (*summary)[column.field])
                    sum = saturatingAdd(sum.value_or(0), *cents);
            }
            cells.append(amountCell(sum));
        }
        lines.append(cells.join(u';'));
    }

    for (const Document& d : documents) {
        if (!isTaxCertificate(d) || taxYearOf(d) != year)
            continue;
        const std::optional<TaxReconciliation> reconciliation = TaxReconciliation::withMonthly(d, monthly);
        if (!reconciliation)
            continue;
        lines.append(QString());
        lines.append(QStringList { QStringLiteral("Lohnsteuerbescheinigung ") + yearText,
                                   textCell(d.issuer.value_or(QString())), QStringLiteral("Bescheinigung"),
                                   QStringLiteral("Abrechnungen"), QStringLiteral("Differenz") }
                         .join(u';'));
        for (const TaxReconciliation::Row& row : reconciliation->rows) {
            lines.append(QStringList { row.title, QString(), amountCell(row.certificate), amountCell(row.payslips),
                                       amountCell(row.difference()) }
                             .join(u';'));
        }
    }

    const QString crlf = QStringLiteral("\r\n");
    return lines.join(crlf) + crlf;
}

} // namespace kestrovalen::TaxYear
