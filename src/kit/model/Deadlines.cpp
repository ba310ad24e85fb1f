/*
 * Derives the dates to watch from the form values of documents and keeps those that are not long
 * past. Each document's form decides which fields are read and which deadlines they give; a
 * missing or unreadable field yields no deadline rather than an error. Insurance renewals are
 * first moved forward year by year to the current period, and the notice period is then counted
 * back from there. One cutoff, 30 days before now, serves both that step and the final filter,
 * after which the list is sorted by date.
 */
#include "kit/model/Deadlines.h"

#include "kit/core/Calendar.h"
#include "kit/core/UuidText.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrovalen {

// These strings become part of id(), so changing one changes the id of every deadline of that kind
// and breaks whatever is keyed by it.
QString Deadline::Kind::rawValue() const
{
    switch (m_value) {
    case expires:
        return QStringLiteral("expires");
    case contractEnd:
        return QStringLiteral("contractEnd");
    case probationEnd:
        return QStringLiteral("probationEnd");
    case cancelBy:
        return QStringLiteral("cancelBy");
    }
    return {};
}

// Compares with rawValue() itself, so the spellings exist in one place only. A new kind has to be
// added to this list as well, or its text will not be read back. The comparison is exact,
// including case.
std::optional<Deadline::Kind> Deadline::Kind::fromRawValue(QStringView raw)
{
    for (const Value value : { expires, contractEnd, probationEnd, cancelBy }) {
        if (raw == Kind(value).rawValue())
            return Kind(value);
    }
    return std::nullopt;
}

QString Deadline::id() const
{
    return upperUuid(document) + QLatin1Char('-') + kind.rawValue();
}

namespace Deadlines {

namespace {

using Calendar::Component;

// Reads a whole number with an optional sign, or one of the listed number words. The words are
// matched exactly, so the caller passes lower-case text. A lone sign, stray characters or a number
// too large for 64 bits fall through to the word lookup, find nothing there and give no value.
std::optional<qint64> countOf(const QString& piece)
{
    static const QHash<QString, qint64> words {
        { QStringLiteral("ein"), 1 },  { QStringLiteral("einen"), 1 }, { QStringLiteral("eins"), 1 },
        { QStringLiteral("zwei"), 2 }, { QStringLiteral("drei"), 3 },  { QStringLiteral("vier"), 4 },
        { QStringLiteral("funf"), 5 }, { QStringLiteral("fünf"), 5 },  { QStringLiteral("sechs"), 6 },
        { QStringLiteral("acht"), 8 }, { QStringLiteral("zwolf"), 12 }, { QStringLiteral("zwölf"), 12 },
    };
    QStringView digits = piece;
    bool negative = false;
    if (!digits.isEmpty() && (digits[0] == u'+' || digits[0] == u'-')) {
        negative = digits[0] == u'-';
        digits = digits.mid(1);
    }
    bool numeric = !digits.isEmpty();
    qint64 value = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9') {
            numeric = false;
            break;
        }
        // Accumulated negatively so the smallest 64-bit value reads too.
        if (__builtin_mul_overflow(value, qint64(10), &value)
            || __builtin_sub_overflow(value, qint64(c.unicode() - u'0'), &value)) {
            numeric = false;
            break;
        }
    }
    // The value is held negated at this point: "14" runs through -1 to -14. A text with a minus
    // sign returns it as it is, the others flip the sign, which is impossible for the smallest
    // 64-bit value as it has no positive counterpart.
    if (numeric) {
        if (negative)
            return value;
        if (value == std::numeric_limits<qint64>::min())
            return std::nullopt;
        return -value;
    }
    const auto it = words.constFind(piece);
    if (it != words.cend())
        return *it;
    return std::nullopt;
}

// Adding years is done year by year from the last date reached, as the
// calendar pins 29 February to the 28th; after the first year no pinning
// can happen, so a long way is covered in one step.
QDateTime rolledForward(QDateTime renewal, const QDateTime& cutoff)
{
    bool first = true;
    while (renewal < cutoff) {
        qint64 years = 1;
        if (!first) {
            // Stops one year short of the cutoff's year, so the long step cannot skip a renewal
            // that is still due. From 1 March 2010 with a cutoff of 10 May 2024 the dates are
            // 2011, then 2023 (gap 13, step 12), 2024 and finally 1 March 2025.
            const qint64 gap = qint64(Calendar::year(cutoff)) - Calendar::year(renewal);
            years = std::max<qint64>(1, gap - 1);
        }
        const std::optional<QDateTime> next = Calendar::adding(Component::year, years, renewal);
        // Without progress the loop would not end, so a failed or standing step returns the last
        // date reached, which may still lie before the cutoff.
        if (!next || *next <= renewal)
            break;
        renewal = *next;
        first = false;
    }
    return renewal;
}

// Appends up to two independent deadlines: the end of a fixed term, and the end of probation when
// both start date and length are known.
void contractDeadlines(const Document& d, const QString& issuerSuffix, QList<Deadline>& out)
{
    if (const std::optional<QDateTime> end = d.dateField(QStringLiteral("endDate"))) {
        out.append({ Deadline::Kind::contractEnd, *end, d.id,
                     QStringLiteral("Befristung") + issuerSuffix + QStringLiteral(" endet"), 90 });
    }
    const std::optional<QDateTime> start = d.dateField(QStringLiteral("startDate"));
    const std::optional<double> months = d.number(QStringLiteral("probationMonths"));
    // Written as !(x > 0) so that NaN is refused too. The upper bound keeps the conversion to an
    // integer below well defined.
    if (!start || !months || !(*months > 0) || !std::isfinite(*months) || *months > 1.0e6)
        return;
    // Fractions of a month are dropped. The day taken off makes the result the last day of
    // probation: six months from 1 January reach 1 July, so it ends on 30 June.
    const std::optional<QDateTime> afterMonths = Calendar::adding(Component::month, qint64(std::trunc(*months)), *start);
    const std::optional<QDateTime> end = afterMonths ? Calendar::adding(Component::day, -1, *afterMonths) : std::nullopt;
    if (end) {
        out.append({ Deadline::Kind::probationEnd, *end, d.id,
                     QStringLiteral("Probezeit") + issuerSuffix + QStringLiteral(" endet"), 14 });
    }
}

} // namespace

std::optional<QDateTime> cancelBy(const QDateTime& renewal, QStringView notice)
{
    const QString lower = notice.toString().toLower();
    // Only the first two words are read, so "3 Monate zum Jahresende" counts as three months.
    QStringList pieces = lower.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (pieces.size() < 2)
        return std::nullopt;
    const std::optional<qint64> count = countOf(pieces[0]);
    // The count is negated below, which would overflow for the smallest 64-bit value.
    if (!count || *count == std::numeric_limits<qint64>::min())
        return std::nullopt;
    const QString& unit = pieces[1];
    // A notice period in years is read as years; everything else that is
    // neither weeks nor months counts days.
    Component component = Component::day;
    // Matching the start of the word covers singular and plural alike, as in "Monat" and "Monate".
    if (unit.startsWith(QStringLiteral("woche")))
        component = Component::week;
    else if (unit.startsWith(QStringLiteral("monat")))
        component = Component::month;
    else if (unit.startsWith(QStringLiteral("jahr")))
        component = Component::year;
    // The notice is taken off first and one more day after it: a renewal on 1 July with "3 Monate"
    // gives 1 April, then 31 March as the last day to cancel.
    const std::optional<QDateTime> moved = Calendar::adding(component, -*count, renewal);
    if (!moved)
        return std::nullopt;
    return Calendar::adding(Component::day, -1, *moved);
}

QList<Deadline> all(const QList<Document>& documents, const QDateTime& now)
{
    const QDateTime cutoff = Calendar::adding(Component::day, -30, now).value_or(now);
    QList<Deadline> produced;
    for (const Document& d : documents) {
        const std::optional<DocumentForm> form = d.form();
        if (!form)
            continue;
        // Brings its own leading space, so titles read correctly with and without an issuer.
        const QString issuerSuffix = d.issuer ? QStringLiteral(" bei ") + *d.issuer : QString();
        switch (*form) {
        case DocumentForm::employmentContract:
            contractDeadlines(d, issuerSuffix, produced);
            break;
        case DocumentForm::identity:
            if (const std::optional<QDateTime> expires = d.dateField(QStringLiteral("expires"))) {
                const auto type = d.fields.constFind(QStringLiteral("documentType"));
                const std::optional<QString> typeText = type == d.fields.cend() ? std::nullopt : type->value.text();
                produced.append({ Deadline::Kind::expires, *expires, d.id,
                                  typeText.value_or(QStringLiteral("Ausweis")) + QStringLiteral(" läuft ab"), 90 });
            }
            break;
        case DocumentForm::insurance: {
            const std::optional<QDateTime> renewal = d.dateField(QStringLiteral("renewal"));
            const auto notice = d.fields.constFind(QStringLiteral("noticePeriod"));
            const std::optional<QString> noticeText = notice == d.fields.cend() ? std::nullopt : notice->value.text();
            if (!renewal || !noticeText)
                break;
            if (const std::optional<QDateTime> date = cancelBy(rolledForward(*renewal, cutoff), *noticeText)) {
                produced.append({ Deadline::Kind::cancelBy, *date, d.id,
                                  QStringLiteral("Letzter Tag zum Kündigen: ") + d.issuer.value_or(d.title), 30 });
            }
            break;
        }
        // These forms yield no deadline. They are named instead of covered by a default, so a form
        // added later is not silently swallowed here.
        case DocumentForm::taxCertificate:
        case DocumentForm::pensionStatement:
            break;
        }
    }

    QList<Deadline> kept;
    for (Deadline& deadline : produced) {
        // A date exactly on the cutoff is kept.
        if (deadline.date >= cutoff)
            kept.append(std::move(deadline));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Deadline& a, const Deadline& b) { return a.date < b.date; });
    return kept;
}

} // namespace Deadlines

} // namespace kestrovalen
