/*
 * Searches a form's text for labels and reads the amount, date, count or name near them. The
 * constructor prepares the rows once, as written, normalised, and joined into one string, and the
 * const searches share these. amountInRow and after go row by row; the other member searches use
 * the joined string, so a phrase may run over the end of a row. countAfter relies on the shape
 * that countPattern gives an expression. What cannot be found or read comes back as nullopt.
 */
#include "kit/extraction/FormReaderText.h"

#include "kit/core/TextFolding.h"
#include "kit/extraction/FormReader.h"
#include "kit/extraction/Money.h"
#include "kit/extraction/TextReading.h"

#include <algorithm>

namespace kestrovalen {

namespace {

// An amount whose decimal comma was read as a blank, at the end of a row.
const FixedRegex& spacedCents()
{
    // Anchored to the end of the row, so a pair of numbers further left is no amount. In "1.234
    // 56" the groups are "1.234" and "56".
    static const FixedRegex pattern(uR"((\d{1,3}(?:\.\d{3})+|\d+) (\d{2})\s*$)");
    return pattern;
}

const FixedRegex& noticeOuter()
{
    static const FixedRegex pattern(
        uR"(ku(?:e)?ndigungsfrist.{0,80}?(\d{1,2}|ein|einen|zwei|drei|vier|sechs|acht|zwo(?:e)?lf) (wochen|monate?n?)( zum (monatsende|quartalsende|jahresende|ende eines kalendermonats|15\.))?)");
    return pattern;
}

const FixedRegex& noticeInner()
{
    // Count and unit of the pattern above, on their own. The two lists must agree: a count known
    // only above would match there and be lost here.
    static const FixedRegex pattern(uR"((\d{1,2}|ein|einen|zwei|drei|vier|sechs|acht|zwo(?:e)?lf) (wochen|monate?n?))");
    return pattern;
}

const FixedRegex& partyPattern()
{
    // It runs on text as written, hence the case-insensitive search. Group 2 is the name and ends
    // at the first delimiter: "zwischen der Gemeinde, vertreten durch" gives "Gemeinde".
    static const FixedRegex pattern(
        uR"(zwischen\s+(der|dem|den|die)?\s*(.{3,60}?)\s*(,|\(|vertreten|nachfolgend|-\s*im folgenden|im folgenden|\s+und\s))",
        FixedRegex::caseInsensitive);
    return pattern;
}

std::optional<qint64> countOf(QStringView piece)
{
    if (const std::optional<qint64> value = decimalInteger(piece))
        return value;
    return FormReader::Text::numberWord(piece);
}

} // namespace

FormReader::Text::Text(QStringList rows)
    : m_rows(std::move(rows))
{
    m_normalized.reserve(m_rows.size());
    // Each normalised row keeps the index of its original, which after() depends on.
    for (const QString& row : m_rows)
        m_normalized.append(normalizedLabel(row));
    m_joined = m_normalized.join(u' ');
}

std::optional<qint64> FormReader::Text::numberWord(QStringView word)
{
    static const std::pair<const char16_t*, qint64> words[]{
        {u"ein", 1},  {u"einen", 1}, {u"eins", 1},   {u"zwei", 2}, {u"drei", 3}, {u"vier", 4},  {u"funf", 5}, {u"fuenf", 5},
        {u"sechs", 6}, {u"sieben", 7}, {u"acht", 8}, {u"neun", 9}, {u"zehn", 10}, {u"zwolf", 12}, {u"zwoelf", 12},
    };
    return lookUp(words, word);
}

std::optional<std::pair<qint64, QString>> FormReader::Text::amountInRow(const FixedRegex& label) const
{
    for (const QString& row : m_normalized) {
        const std::optional<FixedRegex::Match> match = label.firstMatch(row);
        if (!match)
            continue;
        // Only the first row that names the label counts.
        const QString rest = row.mid(match->end());
        // The search starts behind the label, so a row number or other figure before it is not
        // taken for the amount.
        const QList<Money::Match> amounts = Money::matches(rest);
        if (!amounts.isEmpty())
            return std::pair{amounts.last().cents, row};
        // Tried when the row holds no regular amount. If this fails too, the search ends with
        // nothing; later rows are not looked at.
        const std::optional<FixedRegex::Match> spaced = spacedCents().firstMatch(rest);
        if (!spaced)
            return std::nullopt;
        const QList<QStringView> pieces =
            QStringView(rest).mid(spaced->start(), spaced->end() - spaced->start()).split(u' ', Qt::SkipEmptyParts);
        if (pieces.size() != 2)
            return std::nullopt;
        // Drops the thousands points: "1.234 56" becomes 1234 euros and 56 cents, and 1234 * 100 +
        // 56 = 123456.
        QString euroDigits;
        for (const QChar c : pieces.at(0)) {
            if (c.isDigit())
                euroDigits.append(c);
        }
        const std::optional<qint64> euros = decimalInteger(euroDigits);
        const std::optional<qint64> cents = decimalInteger(pieces.at(1));
        qint64 total = 0;
        // An amount beyond 64-bit cents is no amount.
        if (!euros || !cents || __builtin_mul_overflow(*euros, qint64(100), &total)
            || __builtin_add_overflow(total, *cents, &total))
            return std::nullopt;
        return std::pair{total, row};
    }
    return std::nullopt;
}

std::optional<QString> FormReader::Text::after(const FixedRegex& expression) const
{
    for (qsizetype i = 0; i < m_normalized.size(); ++i) {
        if (!expression.search(m_normalized.at(i)))
            continue;
        if (i + 1 >= m_rows.size())
            return std::nullopt;
        const QStringView next = trimHorizontal(m_rows.at(i + 1));
        const qsizetype letters = letterCount(next);
        // At least three letters, and more than half of the characters: 10 letters among 19
        // characters pass, 10 among 20 do not.
        if (letters > 2 && characterCount(next) < 2 * letters)
            return next.toString();
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<qint64> FormReader::Text::countBefore(const FixedRegex& expression) const
{
    const std::optional<FixedRegex::Match> match = expression.firstMatch(m_joined);
    if (!match)
        return std::nullopt;
    const QList<QStringView> pieces = QStringView(m_joined).left(match->start()).split(u' ', Qt::SkipEmptyParts);
    // A match at the very start has no word before it, and last() needs a non-empty list.
    return countOf(pieces.isEmpty() ? QStringView() : pieces.last());
}

QString FormReader::Text::countPattern(QStringView expression, QStringView unit)
{
    // The blank at the end parts count and unit, so that countAfter can split them; the unit
    // itself must not contain one.
    static const QString count = QString::fromUtf16(uR"((\d{1,2}|ein|einen|zwei|drei|vier|fu(?:e)?nf|sechs|sieben|acht|neun|zehn|zwo(?:e)?lf) )");
    return expression.toString() + count + unit.toString();
}

std::optional<qint64> FormReader::Text::countAfter(const FixedRegex& counted) const
{
    const std::optional<FixedRegex::Match> match = counted.firstMatch(m_joined);
    if (!match)
        return std::nullopt;
    const QList<QStringView> pieces = match->captured(m_joined, 0).split(u' ', Qt::SkipEmptyParts);
    if (pieces.size() < 2)
        return std::nullopt;
    // The match ends with count and unit, so the count is the last piece but one: "probezeit
    // betragt sechs monat" gives 6.
    return countOf(pieces.at(pieces.size() - 2));
}

QString FormReader::Text::window(const FixedRegex& expression, qsizetype length, bool* found) const
{
    const std::optional<FixedRegex::Match> match = expression.firstMatch(m_joined);
    *found = match.has_value();
    if (!match)
        return {};
    // Figures inside the matched phrase do not count, as the window starts behind it. Near the end
    // of the text it is shorter.
    return m_joined.mid(match->end(), length);
}

std::optional<qint64> FormReader::Text::moneyAfter(const FixedRegex& expression, qsizetype length) const
{
    bool found = false;
    // The call to window sets found, so its value means something only after this statement.
    const QList<Money::Match> amounts = Money::matches(window(expression, length, &found));
    if (!found || amounts.isEmpty())
        return std::nullopt;
    return amounts.front().cents;
}

std::optional<QDateTime> FormReader::Text::dateAfter(const FixedRegex& expression, qsizetype length) const
{
    bool found = false;
    const QList<QDateTime> days = dates(window(expression, length, &found));
    if (!found || days.isEmpty())
        return std::nullopt;
    return days.front();
}

std::optional<double> FormReader::Text::decimal(const FixedRegex& expression, int group) const
{
    const std::optional<FixedRegex::Match> match = expression.firstMatch(m_joined);
    if (!match || !match->has(group))
        return std::nullopt;
    QString number = match->captured(m_joined, group).toString();
    number.replace(u',', u'.');
    // Plain digits with at most one point; no signs, exponents or blanks.
    const bool plain = !number.isEmpty() && number.count(u'.') <= 1 && number != u"."
        && std::all_of(number.begin(), number.end(), [](QChar c) { return c == u'.' || (c >= u'0' && c <= u'9'); });
    if (!plain)
        return std::nullopt;
    bool ok = false;
    const double value = number.toDouble(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

std::optional<QString> FormReader::Text::notice() const
{
    const std::optional<FixedRegex::Match> outer = noticeOuter().firstMatch(m_joined);
    if (!outer)
        return std::nullopt;
    const QString matched = outer->captured(m_joined, 0).toString();
    const std::optional<FixedRegex::Match> inner = noticeInner().firstMatch(matched);
    if (!inner)
        return std::nullopt;
    // Cuts the lead-in and keeps the rest: "kundigungsfrist betragt drei monate zum quartalsende"
    // gives "drei monate zum quartalsende".
    return matched.mid(inner->start());
}

std::optional<QString> FormReader::Text::party(QString text)
{
    // The parameter is a copy, so the caller's text keeps its line breaks. As blanks they let a
    // name continue in the next row.
    text.replace(u'\n', u' ');
    const std::optional<FixedRegex::Match> match = partyPattern().firstMatch(text);
    if (!match || !match->has(2))
        return std::nullopt;
    const QStringView name = trimHorizontal(match->captured(text, 2));
    if (name.isEmpty())
        return std::nullopt;
    return name.toString();
}

} // namespace kestrovalen
