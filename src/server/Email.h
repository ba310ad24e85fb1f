#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrovalen::server {

class Database;

// An e-mail address as it is stored and compared: Unicode NFC, then lower
// case, so that an address typed in another normal form or case is the same.
[[nodiscard]] std::string canonicalEmail(std::string_view email);

// An account stored before addresses were compared so, whose address became
// equal to another account's in canonical form. It keeps its address as
// stored and signs in with it; the other holds the canonical form.
struct EmailTwin {
    std::string userId;
    std::string email;
    std::string otherId;
    std::string otherEmail;
};

// Every such account; the caller holds the database's lock.
[[nodiscard]] std::vector<EmailTwin> emailTwins(Database& db);

// One line for the administrator naming both accounts, with the addresses
// in ASCII so that the normal forms can be told apart.
[[nodiscard]] std::string describe(const EmailTwin& twin);

} // namespace kestrovalen::server
