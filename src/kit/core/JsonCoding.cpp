/*
 * Reads and writes JSON values in two dialects on top of shared checks. JsonCoding tracks its
 * place in the record with a Path and raises DecodingError; its dates are milliseconds since 1970.
 * The answer functions look fields up by key and raise AnswerDecodingError; their dates are text
 * in whole seconds. The shared helpers return an empty result instead of throwing, so each dialect
 * can turn the same refusal into its own error.
 */
#include "kit/core/JsonCoding_p.h"

#include "kit/core/Base64.h"
#include "kit/core/UuidText.h"

#include <QList>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrovalen {

// What both dialects check the same way; each raises its own error.
namespace {

std::optional<Json> parsed(QByteArrayView bytes)
{
    // The last argument turns parser exceptions off; bad input comes back as a discarded value
    // instead.
    Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// A missing key and a null read alike.
const Json* present(const Json& object, std::string_view key)
{
    // On a value that is not an object, find also gives end(), so it looks like a missing key;
    // callers that must tell the two apart check for an object first. The returned pointer points
    // into the object and lasts only as long as it does.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::optional<QString> textValue(const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    // The explicit size keeps text after an embedded null character.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// An integer that fits in 64 signed bits.
std::optional<qint64> int64Value(const Json& value)
{
    // The parser stores negative integers as signed and the others as unsigned, so both branches
    // are needed: -5 returns here, 5 below, and 9223372036854775808 is one too large and gives
    // nothing. 1.0 is a floating-point value and gives nothing either.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const quint64 n = value.get<quint64>();
        if (n <= quint64(std::numeric_limits<qint64>::max()))
            return qint64(n);
    }
    return std::nullopt;
}

} // namespace

namespace JsonCoding {

namespace {

QString typeName(const Json& value)
{
    return QString::fromLatin1(value.type_name());
}

[[noreturn]] void mismatch(const char* expected, const Json& value, const Path& path)
{
    // A null is reported as a missing value, any other kind as a wrong type.
    fail(value.is_null() ? DecodingError::Case::valueNotFound : DecodingError::Case::typeMismatch, path,
         QStringLiteral("Expected %1 value but found %2 instead.").arg(QLatin1String(expected), typeName(value)));
}

} // namespace

// Walks from the innermost element up to the root and prepends, so the text reads from the top
// down: key "items", index 2, key "id" gives "items.2.id". Elements with neither a key nor an
// index, such as the root, are left out.
QString Path::text() const
{
    QList<const Path*> chain;
    for (const Path* p = this; p; p = p->parent) {
        if (!p->key.empty() || p->index >= 0)
            chain.prepend(p);
    }
    QString out;
    for (const Path* p : chain) {
        if (!out.isEmpty())
            out += QLatin1Char('.');
        if (p->index >= 0)
            out += QString::number(p->index);
        else
            out += QString::fromUtf8(p->key.data(), qsizetype(p->key.size()));
    }
    return out;
}

void fail(DecodingError::Case errorCase, const Path& path, const QString& description)
{
    throw DecodingError(errorCase, path.text(), description);
}

Json parse(QByteArrayView bytes)
{
    std::optional<Json> value = parsed(bytes);
    if (!value)
        fail(DecodingError::Case::dataCorrupted, {}, QStringLiteral("The given data was not valid JSON."));
    return std::move(*value);
}

QByteArray dump(const Json& value)
{
    // -1 writes everything on one line. With replace, invalid UTF-8 becomes the replacement
    // character; the default handler would throw.
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

// Hands back the same value, so the check can sit inside a larger expression; the reference lives
// as long as the argument.
const Json& object(const Json& value, const Path& path)
{
    if (!value.is_object())
        mismatch("object", value, path);
    return value;
}

const Json& array(const Json& value, const Path& path)
{
    if (!value.is_array())
        mismatch("array", value, path);
    return value;
}

const Json& member(const Json& object, std::string_view key, const Path& path)
{
    const auto it = object.find(key);
    // A missing key is reported at the path of the object, with the key in the description; a null
    // is reported at the path of the key itself.
    if (it == object.end())
        fail(DecodingError::Case::keyNotFound, path,
             QStringLiteral("No value associated with key \"%1\".").arg(QString::fromUtf8(key.data(), qsizetype(key.size()))));
    if (it->is_null())
        fail(DecodingError::Case::valueNotFound, path.child(key), QStringLiteral("Expected a value but found null instead."));
    return *it;
}

const Json* optionalMember(const Json& object, std::string_view key)
{
    return present(object, key);
}

QString string(const Json& value, const Path& path)
{
    std::optional<QString> text = textValue(value);
    if (!text)
        mismatch("string", value, path);
    return *text;
}

qint64 int64(const Json& value, const Path& path)
{
    if (const std::optional<qint64> n = int64Value(value))
        return *n;
    // A number that gets here is fractional or too large, such as 1.5, and counts as corrupt data;
    // only other kinds of value are a type mismatch.
    if (value.is_number()) {
        fail(DecodingError::Case::dataCorrupted, path,
             QStringLiteral("Parsed JSON number <%1> does not fit in Int64.").arg(QString::fromStdString(value.dump())));
    }
    mismatch("integer", value, path);
}

double number(const Json& value, const Path& path)
{
    // Integers pass too, so 3 reads as 3.0.
    if (!value.is_number())
        mismatch("number", value, path);
    // A number beyond the double range reads as infinite, which no encoder
    // can write back: the record would not survive its next save.
    const double n = value.get<double>();
    if (!std::isfinite(n))
        fail(DecodingError::Case::dataCorrupted, path, QStringLiteral("Number is not finite."));
    return n;
}

bool boolean(const Json& value, const Path& path)
{
    if (!value.is_boolean())
        mismatch("boolean", value, path);
    return value.get<bool>();
}

QDateTime date(const Json& value, const Path& path)
{
    // Also rejects values that are not numbers, before the integer is tried below.
    const double milliseconds = number(value, path);
    // Milliseconds are the finest unit kept; a fraction is rounded. A date
    // past the last one, as far as 64 bits of milliseconds go (an earlier
    // version could write such a stamp), reads as the last: refusing it
    // would lock the whole state or sync away. Beyond that it is no date.
    const std::optional<qint64> whole = int64Value(value);
    // An integer is taken exactly, because a double holds only 53 bits of it. Anything else goes
    // through rounding: 1500.6 reads as 1501 milliseconds. The limit keeps llround within 64 bits.
    if (!whole && !(std::fabs(milliseconds) < 9.2e18))
        fail(DecodingError::Case::dataCorrupted, path, QStringLiteral("Date out of range."));
    return QDateTime::fromMSecsSinceEpoch(storableMilliseconds(whole ? *whole : std::llround(milliseconds)), Qt::UTC);
}

// Reading and writing share this clamp, so a date at either end of the range is written and read
// back as the same value.
qint64 storableMilliseconds(qint64 milliseconds)
{
    return std::clamp(milliseconds, -lastMilliseconds, lastMilliseconds);
}

QUuid uuid(const Json& value, const Path& path)
{
    // A value that is not a string already fails inside string() as a type mismatch; only text
    // that is no UUID counts as corrupt.
    const std::optional<QUuid> id = parseUuid(string(value, path));
    if (!id)
        fail(DecodingError::Case::dataCorrupted, path, QStringLiteral("Attempted to decode UUID from invalid UUID string."));
    return *id;
}

QByteArray bytes(const Json& value, const Path& path)
{
    // The strict decoder accepts one spelling per value: "TQ==" is the single byte "M", while
    // "TR==" is refused for its non-zero filler bits.
    const std::optional<QByteArray> data = Base64::decode(string(value, path));
    if (!data)
        fail(DecodingError::Case::dataCorrupted, path, QStringLiteral("Encountered Data is not valid Base64."));
    return *data;
}

Json fromString(const QString& text)
{
    return Json(text.toStdString());
}

Json fromDate(const QDateTime& time)
{
    // An out-of-range time is written as the nearest storable one, not refused.
    return Json(storableMilliseconds(time.toMSecsSinceEpoch()));
}

Json fromUuid(const QUuid& id)
{
    return Json(upperUuid(id).toStdString());
}

Json fromBytes(QByteArrayView data)
{
    return Json(Base64::encode(data).toStdString());
}

} // namespace JsonCoding

// The base class is initialised first and works on a copy of the text, so description is still
// whole there and is moved only afterwards.
AnswerDecodingError::AnswerDecodingError(Case errorCase, QString description)
    : TypedError(QStringLiteral("Die Antwort des Servers ist unlesbar (") + description + QStringLiteral(")."))
    , m_case(errorCase)
    , m_description(std::move(description))
{
}

namespace answer {

namespace {

[[noreturn]] void mismatch(const char* key, const char* expected)
{
    throw AnswerDecodingError(AnswerDecodingError::Case::typeMismatch,
        QStringLiteral("key \"%1\": expected %2").arg(QLatin1String(key), QLatin1String(expected)));
}

// nullptr for a missing key or null.
const Json* find(const Json& object, const char* key)
{
    // An answer that is, say, an array raises a type error here; otherwise all its keys would
    // merely seem to be missing.
    requireObject(object);
    return present(object, key);
}

const Json& required(const Json& object, const char* key)
{
    const Json* value = find(object, key);
    // A null is reported as a key not found, whereas JsonCoding::member tells the two apart.
    if (!value)
        throw AnswerDecodingError(AnswerDecodingError::Case::keyNotFound,
            QStringLiteral("key \"%1\" not found").arg(QLatin1String(key)));
    return *value;
}

QString textOf(const Json& value, const char* key)
{
    std::optional<QString> text = textValue(value);
    if (!text)
        mismatch(key, "a text");
    return *text;
}

qint64 integerOf(const Json& value, const char* key)
{
    if (const std::optional<qint64> n = int64Value(value))
        return *n;
    // An unsigned value gets here only when it exceeds the signed 64-bit range, so the message
    // names the size; 1.5 or a text gets the plain wording.
    mismatch(key, value.is_number_unsigned() ? "a 64-bit integer" : "an integer");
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
    // The error below quotes the text as received, with its fraction, because parseDate strips
    // only its own copy.
    auto parsed = parseDate(text);
    if (!parsed)
        throw AnswerDecodingError(AnswerDecodingError::Case::dataCorrupted, QStringLiteral("date ") + text);
    return *parsed;
}

// The caller must make sure that the text reaches to at + count; at() does not report a position
// beyond the end. Only ASCII digits count, and out is written only on success: "07" gives 0, then
// 0 * 10 + 7 = 7.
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
    std::optional<Json> value = parsed(body);
    if (!value)
        throw AnswerDecodingError(AnswerDecodingError::Case::dataCorrupted, QStringLiteral("not valid JSON"));
    return std::move(*value);
}

std::optional<QDateTime> parseDate(QStringView original)
{
    // Every full stop followed by digits goes, so fractions are cut, not rounded.
    QString text;
    text.reserve(original.size());
    for (qsizetype i = 0; i < original.size();) {
        // "2025-01-01T10:00:00.123Z" shrinks to the 20 characters "2025-01-01T10:00:00Z". A full
        // stop without a digit after it is kept and then fails the shape check, which allows none.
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
    int year, month, day, hour, minute, second;
    // The length check above must come first, since these positions are read without a bounds
    // test. The chain stops at the first misfit, so the six numbers are used only when all of them
    // have been set.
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
        // The offset says how far local time is ahead of UTC, so it is subtracted at the end:
        // 12:00+02:00 gives 7200 seconds and 10:00 UTC, 12:00-05:30 gives -19800 seconds and 17:30
        // UTC.
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (sign == u'-' ? -1 : 1);
    }
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    // The digits alone do not make a date: 30 February, hour 24 and second 60 are refused here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

QString formatDate(const QDateTime& date)
{
    // Converts to UTC before the "Z" is added and drops milliseconds, so parseDate gives back the
    // same time cut to the second.
    return date.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

void requireObject(const Json& value)
{
    if (!value.is_object())
        throw AnswerDecodingError(AnswerDecodingError::Case::typeMismatch, QStringLiteral("expected an object"));
}

const Json& member(const Json& object, const char* key) { return required(object, key); }

const Json* optionalMember(const Json& object, const char* key) { return find(object, key); }

// The key is looked up before the type is checked, so an absent text raises keyNotFound and a
// number in its place typeMismatch.
QString text(const Json& object, const char* key) { return textOf(required(object, key), key); }

// Only a missing key or a null gives nothing; a present value of the wrong type still throws. The
// other optional readers below work the same way.
std::optional<QString> optionalText(const Json& object, const char* key)
{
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
    // Integers are accepted as well and converted to double.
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

void Reader::operator()(const char* key, QUrl& value) const
{
    const QString address = text(json, key);
    // Strict mode refuses malformed addresses instead of repairing them, and an address without a
    // scheme, such as "/files/a", counts as relative. The target is assigned before the check, so
    // after an exception it holds the refused address.
    value = QUrl(address, QUrl::StrictMode);
    if (!value.isValid() || value.isRelative())
        throw AnswerDecodingError(AnswerDecodingError::Case::dataCorrupted, QStringLiteral("url ") + address);
}

void Writer::operator()(const char* key, const QUrl& value) const
{
    // Percent-encodes characters a URL may not hold, such as "ü" as "%C3%BC", so that the strict
    // Reader accepts the text again.
    json[key] = utf8(value.toString(QUrl::FullyEncoded));
}

} // namespace answer

} // namespace kestrovalen
