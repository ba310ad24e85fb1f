#pragma once

#include <string>

namespace kestrovalen::server::Passwords {

// A salted PBKDF2-HMAC-SHA256 hash in one text, with its parameters.
[[nodiscard]] std::string hash(const std::string& password);
// Compares in constant time; false for a malformed stored hash.
[[nodiscard]] bool verify(const std::string& password, const std::string& stored);

} // namespace kestrovalen::server::Passwords
