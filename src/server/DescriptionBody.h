#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovalen::server {

// The body of a description's PUT, {"meta": text, "baseRevision": integer},
// read in one pass over its bytes and kept where it stands: the description
// can be 8 MiB, and no copy of it is made that the body budget does not see.
// The body must be one JSON object, nested at most 32 levels and with at most
// 256 members and elements in all, as every body of the API; members other
// than these two are read over.
struct DescriptionBody {
    enum class Fault { None, NotJson, Fields };
    Fault fault = Fault::None;
    // The description, its escapes decoded in the body's own bytes.
    std::string_view meta;
    int64_t baseRevision = 0;
};

// Reads `body`, decoding the description's escapes in place: Fault::NotJson
// for anything that is not such an object, Fault::Fields when "meta" is not
// a text or "baseRevision" not an integer of 64 bits.
[[nodiscard]] DescriptionBody readDescription(std::string& body);

// Appends `text` as a JSON string, quotes and escapes included, having made
// room for exactly that.
void appendJsonString(std::string& out, std::string_view text);

} // namespace kestrovalen::server
