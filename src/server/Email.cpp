/*
 * Puts e-mail addresses into one canonical form, and finds and words the stored accounts whose
 * address is not in that form while another account's address already is.
 */
#include "server/Email.h"

#include "server/Database.h"

#include <QString>

#include <nlohmann/json.hpp>

namespace kestrovalen::server {

std::string canonicalEmail(std::string_view email)
{
    // Bytes that are not valid UTF-8 become the replacement character here instead of failing, so
    // the result is valid UTF-8 whatever the input.
    return QString::fromUtf8(email.data(), qsizetype(email.size()))
        .normalized(QString::NormalizationForm_C)
        .toLower()
        .toStdString();
}

std::vector<EmailTwin> emailTwins(Database& db)
{
    // Addresses are compared without the column's ASCII case folding: an
    // account is a twin when its stored bytes are not canonical.
    Statement query(db,
                    "SELECT twin.id, twin.email, other.id, other.email FROM users AS twin JOIN users AS other "
                    "ON other.email = canonical_email(twin.email) AND other.id <> twin.id "
                    "WHERE twin.email COLLATE BINARY <> canonical_email(twin.email) ORDER BY other.email, twin.email");
    std::vector<EmailTwin> twins;
    while (query.next())
        twins.push_back({query.text(0), query.text(1), query.text(2), query.text(3)});
    return twins;
}

std::string describe(const EmailTwin& twin)
{
    const auto quoted = [](const std::string& text) {
        return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    };
    return "users " + twin.userId + ' ' + quoted(twin.email) + " and " + twin.otherId + ' ' + quoted(twin.otherEmail)
        + " have the same e-mail address in Unicode NFC and lower case; each signs in only with its address as stored";
}

} // namespace kestrovalen::server
