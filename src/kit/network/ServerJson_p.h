#pragma once

// The shared answer decoder: every JSON answer of every endpoint is read
// through these helpers, so missing keys, wrong types and dates fail the same
// way everywhere. Records declare their nlohmann to_json/from_json here.

#include "kit/network/AnswerDecodingError.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace kestrovalen {

using Json = nlohmann::json;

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

struct ServerChoice;
struct ServerStats;
struct ServerInfo;
struct AccountInfo;
struct DeviceSession;
struct KestrovalenUser;
struct RemoteItem;
struct ChangeSet;
struct PairingRequest;
struct CompanyInvitation;
struct JoinedCompany;
struct InboxItem;
struct WebKeyInfo;
struct SharedLink;

void from_json(const Json& json, ServerChoice& value);
void to_json(Json& json, const ServerChoice& value);
void from_json(const Json& json, ServerStats& value);
void to_json(Json& json, const ServerStats& value);
void from_json(const Json& json, ServerInfo& value);
void to_json(Json& json, const ServerInfo& value);
void from_json(const Json& json, AccountInfo& value);
void to_json(Json& json, const AccountInfo& value);
void from_json(const Json& json, DeviceSession& value);
void to_json(Json& json, const DeviceSession& value);
void from_json(const Json& json, KestrovalenUser& value);
void to_json(Json& json, const KestrovalenUser& value);
void from_json(const Json& json, RemoteItem& value);
void to_json(Json& json, const RemoteItem& value);
void from_json(const Json& json, ChangeSet& value);
void to_json(Json& json, const ChangeSet& value);
void from_json(const Json& json, PairingRequest& value);
void to_json(Json& json, const PairingRequest& value);
void from_json(const Json& json, CompanyInvitation& value);
void to_json(Json& json, const CompanyInvitation& value);
void from_json(const Json& json, JoinedCompany& value);
void to_json(Json& json, const JoinedCompany& value);
void from_json(const Json& json, InboxItem& value);
void to_json(Json& json, const InboxItem& value);
void from_json(const Json& json, WebKeyInfo& value);
void to_json(Json& json, const WebKeyInfo& value);
void from_json(const Json& json, SharedLink& value);
void to_json(Json& json, const SharedLink& value);

} // namespace kestrovalen
