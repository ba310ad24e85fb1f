#pragma once

#include <string>
#include <string_view>

namespace kestrovalen::server {

// An e-mail address as it is stored and compared: Unicode NFC, then lower
// case, so that an address typed in another normal form or case is the same.
[[nodiscard]] std::string canonicalEmail(std::string_view email);

} // namespace kestrovalen::server
