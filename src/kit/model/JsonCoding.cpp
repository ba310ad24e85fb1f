/*
 * Wraps the JSON library in checked conversions between JSON values and Qt types. Bytes enter
 * through parse() and leave through dump(); between them the readers check the type of a value and
 * either return it converted or end in fail(), which throws a DecodingError with the path as text.
 * object(), array(), member() and optionalMember() return references or pointers into the tree
 * they are given, so that tree has to outlive them.
 */
#include "kit/model/JsonCoding_p.h"

#include "kit/crypto/Base64.h"
#include "kit/model/UuidText.h"

#include <QList>

#include <cmath>
#include <limits>

namespace kestrovalen::JsonCoding {

namespace {

QString typeName(const Json& value)
{
    return QString::fromLatin1(value.type_name());
}

// A null is reported as a missing value, anything else of the wrong type as a mismatch.
[[noreturn]] void mismatch(const char* expected, const Json& value, const Path& path)
{
    fail(value.is_null() ? DecodingError::Case::valueNotFound : DecodingError::Case::typeMismatch, path,
         QStringLiteral("Expected %1 value but found %2 instead.").arg(QLatin1String(expected), typeName(value)));
}

// The largest magnitude of milliseconds that a QDateTime holds.
constexpr double maximumMilliseconds = 8.0e18;

} // namespace

// Walks from the innermost step to the root and prepends, so the text reads from the outside in,
// as in "tags.2". The root has neither key nor index and adds nothing; an index of 0 does count.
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

// The path becomes text only here, so decoding that succeeds builds no path strings.
void fail(DecodingError::Case errorCase, const Path& path, const QString& description)
{
    throw DecodingError(errorCase, path.text(), description);
}

// The last argument turns the library's exceptions off; bad or empty input comes back as a
// discarded value and is reported as a DecodingError like all other failures.
Json parse(QByteArrayView bytes)
{
    Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded())
        fail(DecodingError::Case::dataCorrupted, {}, QStringLiteral("The given data was not valid JSON."));
    return value;
}

// An indent of -1 writes everything on one line, and non-ASCII characters stay UTF-8 instead of
// escapes. Invalid UTF-8 is replaced, where the library's default would throw.
QByteArray dump(const Json& value)
{
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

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

// The path is that of the object. A missing key is reported there, since it has no place of its
// own, and a null at the key itself.
const Json& member(const Json& object, std::string_view key, const Path& path)
{
    const auto it = object.find(key);
    if (it == object.end())
        fail(DecodingError::Case::keyNotFound, path,
             QStringLiteral("No value associated with key \"%1\".").arg(QString::fromUtf8(key.data(), qsizetype(key.size()))));
    if (it->is_null())
        fail(DecodingError::Case::valueNotFound, path.child(key), QStringLiteral("Expected a value but found null instead."));
    return *it;
}

// Treats null like an absent key, so callers need one test only. A value of the wrong type is
// still returned and fails in the reader that converts it.
const Json* optionalMember(const Json& object, std::string_view key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

QString string(const Json& value, const Path& path)
{
    if (!value.is_string())
        mismatch("string", value, path);
    const std::string& text = value.get_ref<const std::string&>();
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The parser stores whole numbers without a sign as unsigned, so 5 takes the second branch and -5
// the first. 9223372036854775808 is one above the limit and fails.
qint64 int64(const Json& value, const Path& path)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const quint64 n = value.get<quint64>();
        if (n <= quint64(std::numeric_limits<qint64>::max()))
            return qint64(n);
    }
    // Reached by unsigned values that are too large and by floating-point ones: 3.0 is refused
    // although it is whole.
    if (value.is_number()) {
        fail(DecodingError::Case::dataCorrupted, path,
             QStringLiteral("Parsed JSON number <%1> does not fit in Int64.").arg(QString::fromStdString(value.dump())));
    }
    mismatch("integer", value, path);
}

double number(const Json& value, const Path& path)
{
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
    // This double serves the range check and the rounding of fractions. A whole number is read
    // again through int64 below, as a double holds integers exactly only up to 2^53.
    const double milliseconds = number(value, path);
    // Has to come before llround, whose result is unspecified outside the range of its type. The
    // limit lies below the qint64 maximum of about 9.22e18. Rounding takes halves away from zero:
    // 1500.5 becomes 1501.
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > maximumMilliseconds)
        fail(DecodingError::Case::dataCorrupted, path, QStringLiteral("Date out of range."));
    // Milliseconds are the finest unit kept; a fraction is rounded.
    const qint64 whole = value.is_number_integer() ? int64(value, path) : qint64(std::llround(milliseconds));
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(whole, Qt::UTC);
    if (!time.isValid())
        fail(DecodingError::Case::dataCorrupted, path, QStringLiteral("Date out of range."));
    return time;
}

// A value that is no string fails as a type mismatch, a string that is no UUID as corrupted data.
QUuid uuid(const Json& value, const Path& path)
{
    const std::optional<QUuid> id = parseUuid(string(value, path));
    if (!id)
        fail(DecodingError::Case::dataCorrupted, path, QStringLiteral("Attempted to decode UUID from invalid UUID string."));
    return *id;
}

QByteArray bytes(const Json& value, const Path& path)
{
    const std::optional<QByteArray> data = Base64::decode(string(value, path));
    if (!data)
        fail(DecodingError::Case::dataCorrupted, path, QStringLiteral("Encountered Data is not valid Base64."));
    return *data;
}

Json fromString(const QString& text)
{
    return Json(text.toStdString());
}

// Keeps the instant but not the time zone; date() gives it back in UTC.
Json fromDate(const QDateTime& time)
{
    return Json(time.toMSecsSinceEpoch());
}

Json fromUuid(const QUuid& id)
{
    return Json(upperUuid(id).toStdString());
}

Json fromBytes(QByteArrayView data)
{
    return Json(Base64::encode(data).toStdString());
}

} // namespace kestrovalen::JsonCoding
