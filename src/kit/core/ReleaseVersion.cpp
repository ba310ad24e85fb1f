/*
 * Ranks version texts and decides which of them may be published. compare() cuts both texts with
 * split(), walks their numbers side by side and turns to the labels only when every number ties.
 * The cut parts keep views into the caller's text, so that text must outlive them. publishable()
 * stands apart and only matches a pattern.
 */
#include "kit/core/ReleaseVersion.h"

#include <QList>
#include <QRegularExpression>

#include <algorithm>
#include <optional>

namespace kestrovalen::ReleaseVersion {

namespace {

struct Parts {
    QList<qint64> numbers;
    QStringView label; // empty: a release, not a pre-release
};

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

std::optional<qint64> number(QStringView part)
{
    const bool plus = part.startsWith(u'+');
    const QStringView digits = plus || part.startsWith(u'-') ? part.mid(1) : part;
    // Checked before converting, so blanks, a bare sign or a second sign give no number. A value
    // too large for 64 bits fails in toLongLong instead; split() counts both cases as 0.
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), isDigit))
        return std::nullopt;
    bool ok = false;
    const qint64 value = plus ? digits.toLongLong(&ok) : part.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// The label starts at the first "-" that follows a digit; a "-" at the
// start of a part is a number's sign ("1.-1").
Parts split(QStringView version)
{
    qsizetype dash = -1;
    // Starts at 1 because each step looks one character back. "2.1-rc1" is cut at index 3 into 2,
    // 1 and "rc1".
    for (qsizetype i = 1; i < version.size(); ++i) {
        if (version[i] == u'-' && isDigit(version[i - 1])) {
            dash = i;
            break;
        }
    }
    Parts out;
    const QStringView numbers = dash < 0 ? version : version.first(dash);
    // A dash with nothing after it leaves the label empty, so "1.0-" ranks as a release.
    if (dash >= 0)
        out.label = version.mid(dash + 1);
    for (const QStringView part : numbers.split(u'.', Qt::SkipEmptyParts))
        out.numbers.append(number(part).value_or(0));
    return out;
}

// Digit runs by value, whatever their length: leading zeros dropped, then
// the longer run is the greater.
int compareDigits(QStringView a, QStringView b)
{
    while (a.size() > 1 && a.front() == u'0')
        a = a.mid(1);
    while (b.size() > 1 && b.front() == u'0')
        b = b.mid(1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

// Cuts the leading run of digits or of non-digits off the text. The text must not be empty, since
// its first character decides the kind of run.
QStringView nextRun(QStringView& text)
{
    qsizetype end = 1;
    while (end < text.size() && isDigit(text[end]) == isDigit(text[0]))
        ++end;
    const QStringView run = text.first(end);
    text = text.mid(end);
    return run;
}

int comparePiece(QStringView a, QStringView b)
{
    const bool aNumber = !a.isEmpty() && std::all_of(a.begin(), a.end(), isDigit);
    const bool bNumber = !b.isEmpty() && std::all_of(b.begin(), b.end(), isDigit);
    if (aNumber != bNumber)
        return aNumber ? -1 : 1;
    // "rc2" and "rc10" tie on "rc", then 2 ranks below 10 by value.
    while (!a.isEmpty() && !b.isEmpty()) {
        const QStringView x = nextRun(a);
        const QStringView y = nextRun(b);
        const bool digits = isDigit(x[0]) && isDigit(y[0]);
        const int order = digits ? compareDigits(x, y) : x.compare(y);
        if (order != 0)
            return order < 0 ? -1 : 1;
    }
    return a.isEmpty() == b.isEmpty() ? 0 : (a.isEmpty() ? -1 : 1);
}

int compareLabels(QStringView a, QStringView b)
{
    if (a.isEmpty() || b.isEmpty())
        return a.isEmpty() == b.isEmpty() ? 0 : (a.isEmpty() ? 1 : -1);
    const QList<QStringView> left = a.split(u'.');
    const QList<QStringView> right = b.split(u'.');
    for (qsizetype i = 0; i < std::min(left.size(), right.size()); ++i) {
        if (const int order = comparePiece(left[i], right[i]))
            return order;
    }
    return left.size() == right.size() ? 0 : (left.size() < right.size() ? -1 : 1);
}

} // namespace

int compare(QStringView a, QStringView b)
{
    const Parts left = split(a);
    const Parts right = split(b);
    for (qsizetype i = 0; i < std::max(left.numbers.size(), right.numbers.size()); ++i) {
        const qint64 x = i < left.numbers.size() ? left.numbers[i] : 0;
        const qint64 y = i < right.numbers.size() ? right.numbers[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return compareLabels(left.label, right.label);
}

bool publishable(QStringView version)
{
    // Eighteen digits always fit in a qint64, so no accepted number overflows and gets counted as
    // 0.
    static const QRegularExpression form(
        QStringLiteral("^[0-9]{1,18}(\\.[0-9]{1,18})*(-[0-9A-Za-z]+(\\.[0-9A-Za-z]+)*)?$"));
    return version.size() <= 64 && form.match(version).hasMatch();
}

} // namespace kestrovalen::ReleaseVersion
