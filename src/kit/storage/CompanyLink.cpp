/*
 * Turns a list of employer links into compact JSON bytes and back. Decoding is all or nothing: one
 * malformed element rejects the whole list, which Employers then treats as an empty one.
 */
#include "kit/storage/CompanyLink.h"

#include <nlohmann/json.hpp>

namespace kestrovalen {

namespace {

// A missing key and a value of another type both give nothing, so callers need one check.
std::optional<QString> textOf(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

QByteArray CompanyLink::encode(const std::vector<CompanyLink>& links)
{
    // The ordered type keeps keys as inserted; plain json would sort "company" before "id".
    // Employers compares these bytes with the stored ones to skip unchanged writes.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const CompanyLink& link : links) {
        nlohmann::ordered_json object;
        object["id"] = link.id.toStdString();
        object["company"] = link.company.toStdString();
        object["server"] = link.server.toString().toStdString();
        if (link.signingKey)
            object["signingKey"] = link.signingKey->toStdString();
        array.push_back(std::move(object));
    }
    return QByteArray::fromStdString(array.dump());
}

std::optional<std::vector<CompanyLink>> CompanyLink::decode(QByteArrayView json)
{
    // With exceptions off, broken JSON gives a discarded value, which the array check also
    // rejects.
    const nlohmann::json array = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (!array.is_array())
        return std::nullopt;
    std::vector<CompanyLink> links;
    for (const nlohmann::json& object : array) {
        if (!object.is_object())
            return std::nullopt;
        const auto id = textOf(object, "id");
        const auto company = textOf(object, "company");
        const auto serverText = textOf(object, "server");
        const auto server = serverText ? Url::parse(*serverText) : std::nullopt;
        if (!id || !company || !server || server->scheme.isEmpty())
            return std::nullopt;
        std::optional<QString> signingKey;
        // A null key counts as absent, but a number, say, rejects the list.
        if (object.contains("signingKey") && !object["signingKey"].is_null()) {
            signingKey = textOf(object, "signingKey");
            if (!signingKey)
                return std::nullopt;
        }
        links.push_back({ *id, *company, *server, signingKey });
    }
    return links;
}

} // namespace kestrovalen
