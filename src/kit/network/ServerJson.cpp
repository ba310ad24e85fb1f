/*
 * Turns a server's JSON answer into checked Qt values and reports misfits as AnswerDecodingError.
 * A body goes through parse() first; the accessors then look up a key, required ones through
 * required() and optional ones through find(). For texts, integers, Booleans and dates both kinds
 * share one converter, so an optional field is judged as strictly as a required one once it is
 * present. Nothing is kept between calls, and the references and pointers handed out point into
 * the caller's Json, which must outlive them.
 */
#include "kit/network/ServerJson_p.h"

#include <QTimeZone>

namespace kestrovalen {

AnswerDecodingError::AnswerDecodingError(Case errorCase, QString description)
    : TypedError(QStringLiteral("Die Antwort des Servers ist unlesbar (") + description + QStringLiteral(")."))
    , m_case(errorCase)
    , m_description(std::move(description))
{
}

namespace answer {

namespace {

// Being noreturn, it lets the converters read the value right after their check, without an else
// branch.
[[noreturn]] void mismatch(const char* key, const char* expected)
{
    throw AnswerDecodingError(AnswerDecodingError::Case::typeMismatch,
        QStringLiteral("key \"%1\": expected %2").arg(QLatin1String(key), QLatin1String(expected)));
}

// nullptr for a missing key or null.
const Json* find(const Json& object, const char* key)
{
    // Without this check an array or a plain number would look like an object that lacks the key,
    // and optional fields would silently read as absent.
    requireObject(object);
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

const Json& required(const Json& object, const char* key)
{
    const Json* value = find(object, key);
    if (!value)
        throw AnswerDecodingError(AnswerDecodingError::Case::keyNotFound,
            QStringLiteral("key \"%1\" not found").arg(QLatin1String(key)));
    return *value;
}

QString textOf(const Json& value, const char* key)
{
    if (!value.is_string())
        mismatch(key, "a text");
    return QString::fromStdString(value.get_ref<const std::string&>());
}

// The key serves only the error text. Fractions such as 1.5 and even 1.0 are refused, because JSON
// numbers with a decimal point are held as floating point.
qint64 integerOf(const Json& value, const char* key)
{
    // Has to come first: is_number_integer() is true for unsigned values too, and
    // 9223372036854775808, one above the largest qint64, would then turn negative instead of being
    // refused.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > std::uint64_t(std::numeric_limits<qint64>::max()))
            mismatch(key, "a 64-bit integer");
        return qint64(unsignedValue);
    }
    if (!value.is_number_integer())
        mismatch(key, "an integer");
    return value.get<std::int64_t>();
}

bool booleanOf(const Json& value, const char* key)
{
    if (!value.is_boolean())
        mismatch(key, "a Boolean");
    return value.get<bool>();
}

QDateTime dateOf(const Json& value, const char* key)
{
    if (!value.is_string())
        mismatch(key, "a date text");
    const QString text = QString::fromStdString(value.get_ref<const std::string&>());
    auto parsed = parseDate(text);
    if (!parsed)
        throw AnswerDecodingError(AnswerDecodingError::Case::dataCorrupted, QStringLiteral("date ") + text);
    return *parsed;
}

// Reads exactly `count` ASCII digits and writes `out` only on success. The caller must make sure
// that at + count lies within the text; the counts used here, 2 and 4, cannot overflow an int.
bool digitsAt(QStringView text, qsizetype at, qsizetype count, int* out)
{
    int value = 0;
    for (qsizetype i = at; i < at + count; ++i) {
        const QChar c = text.at(i);
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c.unicode() - u'0');
    }
    *out = value;
    return true;
}

} // namespace

Json parse(QByteArrayView body)
{
    try {
        // An empty body is not valid JSON either and ends in the same error, so callers need not
        // know the JSON library's exceptions.
        return Json::parse(body.begin(), body.end());
    } catch (const Json::exception&) {
        throw AnswerDecodingError(AnswerDecodingError::Case::dataCorrupted, QStringLiteral("not valid JSON"));
    }
}

std::optional<QDateTime> parseDate(QStringView original)
{
    // Every full stop followed by digits goes, so fractions are cut, not rounded.
    QString text;
    text.reserve(original.size());
    for (qsizetype i = 0; i < original.size();) {
        // A full stop without a digit behind it is kept, so "10:20:30.Z" fails the length check
        // below, while "10:20:30.123Z" becomes "10:20:30Z".
        if (original.at(i) == u'.' && i + 1 < original.size() && original.at(i + 1) >= u'0'
            && original.at(i + 1) <= u'9') {
            ++i;
            while (i < original.size() && original.at(i) >= u'0' && original.at(i) <= u'9')
                ++i;
            continue;
        }
        text += original.at(i);
        ++i;
    }

    // yyyy-MM-ddTHH:mm:ss then "Z" or ±HH:mm
    if (text.size() != 20 && text.size() != 25)
        return std::nullopt;
    // Left unset on purpose: the chain below stops at the first mismatch and returns, so they are
    // used only when all six were written. The length check before it keeps each fixed position
    // within the text.
    int year, month, day, hour, minute, second;
    if (!digitsAt(text, 0, 4, &year) || text.at(4) != u'-' || !digitsAt(text, 5, 2, &month) || text.at(7) != u'-'
        || !digitsAt(text, 8, 2, &day) || text.at(10) != u'T' || !digitsAt(text, 11, 2, &hour)
        || text.at(13) != u':' || !digitsAt(text, 14, 2, &minute) || text.at(16) != u':'
        || !digitsAt(text, 17, 2, &second))
        return std::nullopt;
    int offsetSeconds = 0;
    if (text.size() == 20) {
        if (text.at(19) != u'Z')
            return std::nullopt;
    } else {
        const QChar sign = text.at(19);
        int offsetHours, offsetMinutes;
        if ((sign != u'+' && sign != u'-') || !digitsAt(text, 20, 2, &offsetHours) || text.at(22) != u':'
            || !digitsAt(text, 23, 2, &offsetMinutes) || offsetHours > 23 || offsetMinutes > 59)
            return std::nullopt;
        // "+02:00" gives 7200 and "-05:30" gives -19800.
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (sign == u'-' ? -1 : 1);
    }
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    // The digits were checked only for their places; this refuses values such as 2023-02-29 or
    // 24:00:00.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // Local time minus offset is UTC: 2024-05-01T01:30:00+02:00 becomes 2024-04-30T23:30:00Z.
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

QString formatDate(const QDateTime& date)
{
    // The conversion to UTC must precede the formatting, since the "Z" is appended as a fixed
    // letter. Milliseconds are dropped, just as parseDate() cuts them.
    return date.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

void requireObject(const Json& value)
{
    if (!value.is_object())
        throw AnswerDecodingError(AnswerDecodingError::Case::typeMismatch, QStringLiteral("expected an object"));
}

const Json& member(const Json& object, const char* key) { return required(object, key); }

const Json* optionalMember(const Json& object, const char* key) { return find(object, key); }

QString text(const Json& object, const char* key) { return textOf(required(object, key), key); }

std::optional<QString> optionalText(const Json& object, const char* key)
{
    // Null and a missing key both give nullopt, but a present value of another type still throws
    // rather than passing as absent.
    const Json* value = find(object, key);
    return value ? std::optional(textOf(*value, key)) : std::nullopt;
}

qint64 integer(const Json& object, const char* key) { return integerOf(required(object, key), key); }

std::optional<qint64> optionalInteger(const Json& object, const char* key)
{
    const Json* value = find(object, key);
    return value ? std::optional(integerOf(*value, key)) : std::nullopt;
}

bool boolean(const Json& object, const char* key) { return booleanOf(required(object, key), key); }

std::optional<bool> optionalBoolean(const Json& object, const char* key)
{
    const Json* value = find(object, key);
    return value ? std::optional(booleanOf(*value, key)) : std::nullopt;
}

double number(const Json& object, const char* key)
{
    const Json& value = required(object, key);
    // Whole numbers count as well, so a fraction sent as 1 instead of 1.0 is read.
    if (!value.is_number())
        mismatch(key, "a number");
    return value.get<double>();
}

QDateTime date(const Json& object, const char* key) { return dateOf(required(object, key), key); }

std::optional<QDateTime> optionalDate(const Json& object, const char* key)
{
    const Json* value = find(object, key);
    return value ? std::optional(dateOf(*value, key)) : std::nullopt;
}

} // namespace answer
} // namespace kestrovalen
