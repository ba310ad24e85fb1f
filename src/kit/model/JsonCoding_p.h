#pragma once

// The shared JSON conventions of every stored or sealed record: compact
// output, object keys in ascending order, dates as milliseconds since 1970,
// byte data and keys as standard Base64, UUIDs in upper case (read in either
// case). Required keys are enforced and unknown keys ignored; every fault is
// a DecodingError naming where it sits.

#include "kit/model/DecodingError.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <string_view>

namespace kestrovalen::JsonCoding {

using Json = nlohmann::json;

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

[[nodiscard]] Json fromString(const QString& text);
[[nodiscard]] Json fromDate(const QDateTime& time);
[[nodiscard]] Json fromUuid(const QUuid& id);
[[nodiscard]] Json fromBytes(QByteArrayView data);

} // namespace kestrovalen::JsonCoding
