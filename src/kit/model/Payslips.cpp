/*
 * Reduces documents to one payslip summary per month and employer. monthly() groups the dated
 * payslips by key(), orders each group as isOlder() does, lets the last member stand for the month
 * and records the others as replaced; payslips marked to count separately bypass the grouping.
 * Whether a text looks like a correction decides the order before creation time does, and payout()
 * then works out what the month paid in total.
 */
#include "kit/model/Payslips.h"

#include "kit/core/Calendar.h"
#include "kit/core/FixedRegex.h"
#include "kit/core/TextFolding.h"
#include "kit/core/UuidText.h"
#include "kit/model/SaturatingMath_p.h"
#include "kit/model/TextOrder_p.h"

#include <QMap>

#include <algorithm>

namespace kestrovalen {

bool Document::countsSeparately() const
{
    // A missing field or any other value leaves the payslip in its group.
    const auto it = fields.constFind(Payslips::countingKey);
    return it != fields.cend() && it->value == FieldValue::text(QStringLiteral("separate"));
}

bool Document::isCorrection() const
{
    return Payslips::looksLikeCorrection(text);
}

namespace Payslips {

// Written for folded text, hence "bereits uberwiesen" without the umlaut.
const char16_t* const correction = u"korrektur|berichtig|r(u|ue)ckrechnung|nachberechnung|neuberechnung|(bereits|bisher) "
                                   u"(aus)?(ge|be)?zahlt|bisherige auszahlung|bereits uberwiesen";

namespace {

const FixedRegex& correctionRegex()
{
    static const FixedRegex regex(correction);
    return regex;
}

QString foldedLettersAndDigits(const std::optional<QString>& name)
{
    const QString folded = foldCaseAndDiacritics(name.value_or(QString()));
    QString kept;
    kept.reserve(folded.size());
    // Walks whole code points, so a letter stored as a surrogate pair is tested as one character
    // and not as two halves.
    for (const uint c : folded.toUcs4()) {
        if (isLetterOrDigit(c))
            kept += QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1);
    }
    return kept;
}

// The order of a group with each document's correction test made once.
bool isOlder(const Document& first, bool firstCorrects, const Document& second, bool secondCorrects)
{
    // A correction ranks as newer even if it was created earlier. Creation time decides when both
    // or neither correct, and the id settles equal times, so the result does not hang on the order
    // of the input.
    if (secondCorrects && !firstCorrects)
        return true;
    if (firstCorrects && !secondCorrects)
        return false;
    if (first.createdAt != second.createdAt)
        return first.createdAt < second.createdAt;
    return upperUuid(first.id) < upperUuid(second.id);
}

bool summaryBefore(const PayslipSummary& a, const PayslipSummary& b)
{
    // The month here is the payslip's full date, so two payslips of the same month are ordered by
    // their exact date before the employer counts.
    if (a.month != b.month)
        return a.month < b.month;
    const int employers = compareCodePoints(a.employer.value_or(QString()), b.employer.value_or(QString()));
    if (employers != 0)
        return employers < 0;
    return upperUuid(a.id) < upperUuid(b.id);
}

} // namespace

bool looksLikeCorrection(QStringView text)
{
    // Every alternative of the expression holds one of these words; most
    // texts hold none, which spares the expression a pass over them.
    static const QStringView anchors[] = { u"korrektur", u"berichtig", u"ckrechnung", u"berechnung", u"bereits",
                                           u"bisher" };
    // An anchor may cover several alternatives: "ckrechnung" sits in both "ruckrechnung" and
    // "rueckrechnung", "berechnung" in "nachberechnung" and "neuberechnung". A new alternative
    // needs an anchor it contains, or this test turns its texts away before the expression runs.
    const QString folded = foldCaseAndDiacritics(text);
    if (std::none_of(std::begin(anchors), std::end(anchors),
                     [&](QStringView anchor) { return folded.contains(anchor); }))
        return false;
    return correctionRegex().search(folded);
}

QString key(const Document& document)
{
    int year = 0;
    int month = 0;
    // Without a date the key starts with "0-0|"; monthly() leaves such documents out beforehand.
    if (document.date) {
        const Calendar::Parts parts = Calendar::parts(*document.date);
        year = parts.year;
        month = parts.month;
    }
    return QStringLiteral("%1-%2|").arg(year).arg(month) + foldedLettersAndDigits(document.issuer);
}

bool isOlder(const Document& first, const Document& second)
{
    // Tests both texts on each call. monthly() uses the other overload with stored results, since
    // sorting compares a document repeatedly.
    return isOlder(first, first.isCorrection(), second, second.isCorrection());
}

std::optional<qint64> payout(const PayslipSummary& newest, const QList<PayslipSummary>& older)
{
    if (const std::optional<qint64> own = newest[PayslipField::payout]) {
        const std::optional<qint64> net = newest.effectiveNet();
        // A payout of at least half the net is taken as the whole month's. With net 200000, an own
        // payout of 100000 stands as it is, while 5000 counts as a top-up and is added to the
        // older payouts: 195000 + 5000 = 200000. An unknown net, or one of zero or less, also
        // leads to the sum.
        if (net && *net > 0 && saturatingAdd(*own, *own) >= *net)
            return own;
        qint64 total = *own;
        for (const PayslipSummary& summary : older)
            total = saturatingAdd(total, summary[PayslipField::payout].value_or(0));
        return total;
    }
    if (older.isEmpty())
        return std::nullopt;
    // The newest records no payout, so its nearest predecessor's stands in, which may be absent as
    // well.
    return older.last()[PayslipField::payout];
}

Monthly monthly(const QList<Document>& documents)
{
    Monthly result;
    // Holds pointers into the caller's list, which must stay unchanged until the function returns.
    QMap<QString, QList<const Document*>> groups;
    for (const Document& document : documents) {
        if (document.kind != DocumentKind::payslip || !document.date)
            continue;
        // from() asks for the same kind and date as the test above, so its result can be
        // dereferenced here and for the group members below.
        if (document.countsSeparately())
            result.summaries.append(*PayslipSummary::from(document));
        else
            groups[key(document)].append(&document);
    }

    for (const QList<const Document*>& group : std::as_const(groups)) {
        struct Member {
            const Document* document;
            bool corrects;
        };
        // Keeps the result of the correction test beside the document, so each text is searched
        // once however many comparisons the sort makes.
        QList<Member> members;
        members.reserve(group.size());
        for (const Document* document : group)
            members.append({ document, document->isCorrection() });
        std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
            return isOlder(*a.document, a.corrects, *b.document, b.corrects);
        });

        // A group comes into being with its first document, so last() exists.
        PayslipSummary newest = *PayslipSummary::from(*members.last().document);
        if (members.size() > 1) {
            QList<PayslipSummary> older;
            older.reserve(members.size() - 1);
            for (qsizetype i = 0; i + 1 < members.size(); ++i) {
                older.append(*PayslipSummary::from(*members[i].document));
                newest.replaces.append(older.last().id);
                result.replacedBy.insert(older.last().id, newest.id);
            }
            // payout() reads the newest payslip's own amount before set() overwrites it with the
            // month's total.
            newest.set(PayslipField::payout, payout(newest, older));
        }
        result.summaries.append(std::move(newest));
    }

    // Separately counted payslips were appended first and groups in key order, so this sort sets
    // the final sequence. SalaryCheck::make() relies on it to find the latest payslip.
    std::stable_sort(result.summaries.begin(), result.summaries.end(), summaryBefore);
    return result;
}

} // namespace Payslips

} // namespace kestrovalen
