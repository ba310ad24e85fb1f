#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrovalen::server {

// One address, or a network the operator wrote as ADDRESS/LENGTH; IPv4 in
// IPv6 form counts as IPv4.
class AddressRange {
public:
    [[nodiscard]] static std::optional<AddressRange> parse(const std::string& text);
    // Whether a numeric address lies in the range; false for anything else.
    [[nodiscard]] bool contains(const std::string& address) const;

private:
    bool m_v6 = false;
    std::array<unsigned char, 16> m_bytes {};
    int m_prefix = 0;
};

} // namespace kestrovalen::server
