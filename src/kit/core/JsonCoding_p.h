#pragma once

// The one JSON toolkit of the kit, in two dialects over the same parser and
// type checks:
// - JsonCoding: every stored or sealed record. Compact output, object keys in
//   ascending order, dates as milliseconds since 1970, byte data and keys as
//   standard Base64, UUIDs in upper case (read in either case). Required keys
//   are enforced and unknown keys ignored; every fault is a DecodingError
//   naming where it sits.
// - answer: every server answer and the protocol records sealed alongside
//   them. Dates are RFC 3339 texts; every fault is an AnswerDecodingError.
//   Records declare their nlohmann to_json/from_json and list their fields
//   once for Reader and Writer.

#include "kit/core/AnswerDecodingError.h"
#include "kit/core/DecodingError.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace kestrovalen {

using Json = nlohmann::json;

namespace JsonCoding {

using kestrovalen::Json;


// Where a value sits; lives on the stack and is turned into text only when
// an error is raised.
struct Path {
    const Path* parent = nullptr;
    std::string_view key;
    qsizetype index = -1;

    Path child(std::string_view name) const { return { this, name, -1 }; }
    Path at(qsizetype position) const { return { this, {}, position }; }
    QString text() const;
};

[[noreturn]] void fail(DecodingError::Case errorCase, const Path& path, const QString& description);

// Whole bytes as one JSON value; anything else is dataCorrupted.
[[nodiscard]] Json parse(QByteArrayView bytes);
// Compact UTF-8 with sorted keys.
[[nodiscard]] QByteArray dump(const Json& value);

// Typed access. `member` requires the key and a non-null value;
// `optionalMember` gives nullptr for a missing key or a null.
const Json& object(const Json& value, const Path& path);
const Json& array(const Json& value, const Path& path);
const Json& member(const Json& object, std::string_view key, const Path& path);
const Json* optionalMember(const Json& object, std::string_view key);

[[nodiscard]] QString string(const Json& value, const Path& path);
[[nodiscard]] qint64 int64(const Json& value, const Path& path);
[[nodiscard]] double number(const Json& value, const Path& path);
[[nodiscard]] bool boolean(const Json& value, const Path& path);
[[nodiscard]] QDateTime date(const Json& value, const Path& path);
[[nodiscard]] QUuid uuid(const Json& value, const Path& path);
[[nodiscard]] QByteArray bytes(const Json& value, const Path& path);

// The dates the stored forms hold: at most this many milliseconds from 1970
// either way. A date beyond is taken as the last one, wherever a date is
// read, written or made as a stamp, so that no record holds one that a
// reader refuses.
constexpr qint64 lastMilliseconds = 8'000'000'000'000'000'000;
[[nodiscard]] qint64 storableMilliseconds(qint64 milliseconds);

[[nodiscard]] Json fromString(const QString& text);
[[nodiscard]] Json fromDate(const QDateTime& time);
[[nodiscard]] Json fromUuid(const QUuid& id);
[[nodiscard]] Json fromBytes(QByteArrayView data);

} // namespace JsonCoding

namespace answer {

// Parses the whole body as JSON; anything else fails as dataCorrupted.
[[nodiscard]] Json parse(QByteArrayView body);

// Dates are RFC 3339 texts whose fractional seconds are cut off.
[[nodiscard]] std::optional<QDateTime> parseDate(QStringView text);
[[nodiscard]] QString formatDate(const QDateTime& date);

// Readers of one key of an object. The optional forms give absent for a
// missing key or null; every form fails on a value of the wrong type.
void requireObject(const Json& value);
[[nodiscard]] QString text(const Json& object, const char* key);
[[nodiscard]] std::optional<QString> optionalText(const Json& object, const char* key);
[[nodiscard]] qint64 integer(const Json& object, const char* key);
[[nodiscard]] std::optional<qint64> optionalInteger(const Json& object, const char* key);
[[nodiscard]] bool boolean(const Json& object, const char* key);
[[nodiscard]] std::optional<bool> optionalBoolean(const Json& object, const char* key);
[[nodiscard]] double number(const Json& object, const char* key);
[[nodiscard]] QDateTime date(const Json& object, const char* key);
[[nodiscard]] std::optional<QDateTime> optionalDate(const Json& object, const char* key);
[[nodiscard]] const Json& member(const Json& object, const char* key);
// nullptr for a missing key or null.
[[nodiscard]] const Json* optionalMember(const Json& object, const char* key);

template <typename T>
[[nodiscard]] T record(const Json& value)
{
    T out{};
    from_json(value, out);
    return out;
}

template <typename T>
[[nodiscard]] std::vector<T> list(const Json& value)
{
    if (!value.is_array())
        throw AnswerDecodingError(AnswerDecodingError::Case::typeMismatch, QStringLiteral("expected an array"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& element : value)
        out.push_back(record<T>(element));
    return out;
}

template <typename T>
[[nodiscard]] std::optional<T> optionalRecord(const Json& object, const char* key)
{
    const Json* value = optionalMember(object, key);
    return value ? std::optional<T>(record<T>(*value)) : std::nullopt;
}

// An object's one array key, e.g. {"items": [...]}.
template <typename T>
[[nodiscard]] std::vector<T> listIn(const Json& object, const char* key)
{
    return list<T>(member(object, key));
}

template <typename T>
[[nodiscard]] T decode(QByteArrayView body)
{
    return record<T>(parse(body));
}

template <typename T>
[[nodiscard]] QByteArray encode(const T& value)
{
    Json json;
    to_json(json, value);
    return QByteArray::fromStdString(json.dump());
}

[[nodiscard]] inline std::string utf8(const QString& text) { return text.toStdString(); }

// Field visitors: a record lists its fields once, as f("key", value.field),
// and the same list reads (Reader) and writes (Writer) its JSON form. The
// writer leaves absent values out, never writing null.
struct Reader {
    const Json& json;

    void operator()(const char* key, QString& value) const { value = text(json, key); }
    void operator()(const char* key, std::optional<QString>& value) const { value = optionalText(json, key); }
    void operator()(const char* key, qint64& value) const { value = integer(json, key); }
    void operator()(const char* key, std::optional<qint64>& value) const { value = optionalInteger(json, key); }
    void operator()(const char* key, bool& value) const { value = boolean(json, key); }
    void operator()(const char* key, std::optional<bool>& value) const { value = optionalBoolean(json, key); }
    void operator()(const char* key, double& value) const { value = number(json, key); }
    void operator()(const char* key, QDateTime& value) const { value = date(json, key); }
    void operator()(const char* key, std::optional<QDateTime>& value) const { value = optionalDate(json, key); }
    void operator()(const char* key, QUrl& value) const;
    template <typename T>
    void operator()(const char* key, std::vector<T>& value) const { value = listIn<T>(json, key); }
    template <typename T>
    void operator()(const char* key, std::optional<T>& value) const { value = optionalRecord<T>(json, key); }
};

struct Writer {
    Json& json;

    void operator()(const char* key, const QString& value) const { json[key] = utf8(value); }
    void operator()(const char* key, qint64 value) const { json[key] = value; }
    void operator()(const char* key, bool value) const { json[key] = value; }
    void operator()(const char* key, double value) const { json[key] = value; }
    void operator()(const char* key, const QDateTime& value) const { json[key] = utf8(formatDate(value)); }
    void operator()(const char* key, const QUrl& value) const;
    template <typename T>
    void operator()(const char* key, const std::optional<T>& value) const
    {
        if (value)
            (*this)(key, *value);
    }
    template <typename T>
    void operator()(const char* key, const std::vector<T>& value) const
    {
        Json array = Json::array();
        for (const T& element : value)
            to_json(array.emplace_back(), element);
        json[key] = std::move(array);
    }
    template <typename T>
    void operator()(const char* key, const T& value) const
    {
        to_json(json[key], value);
    }
};

} // namespace answer

} // namespace kestrovalen
