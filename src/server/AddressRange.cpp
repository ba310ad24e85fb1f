/*
 * Converts address text to raw network-order bytes and tests whether an address falls inside a
 * prefix. Range and candidate go through the same conversion, so an IPv4 address and its
 * IPv4-in-IPv6 form compare equal. Parsing yields nothing on malformed text; matching compares
 * whole bytes first, then the leftover bits.
 */
#include "server/AddressRange.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace kestrovalen::server {

namespace {

struct Address {
    bool v6 = false;
    std::array<unsigned char, 16> bytes {};
};

std::optional<Address> numeric(const std::string& text)
{
    Address address;
    if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1)
        return address;
    if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) != 1)
        return std::nullopt;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(address.bytes.data(), mapped, sizeof mapped) == 0) {
        // Moves the four IPv4 bytes to the front, where inet_pton puts them for AF_INET, so that
        // both spellings give identical arrays.
        std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
        std::memset(address.bytes.data() + 4, 0, 12);
        return address;
    }
    address.v6 = true;
    return address;
}

} // namespace

std::optional<AddressRange> AddressRange::parse(const std::string& text)
{
    const size_t slash = text.find('/');
    const auto address = numeric(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    AddressRange range;
    range.m_v6 = address->v6;
    range.m_bytes = address->bytes;
    // A range written in IPv4-in-IPv6 form is IPv4 by now, so its length is limited to 32 as well.
    // Without a slash the full width stays, which matches one address.
    const int bits = address->v6 ? 128 : 32;
    range.m_prefix = bits;
    if (slash != std::string::npos) {
        const std::string length = text.substr(slash + 1);
        // from_chars stops at the first non-digit, so the end check is what rejects a length such
        // as "8x".
        const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), range.m_prefix);
        if (length.empty() || error != std::errc() || end != length.data() + length.size() || range.m_prefix < 0
            || range.m_prefix > bits)
            return std::nullopt;
    }
    return range;
}

bool AddressRange::contains(const std::string& text) const
{
    const auto address = numeric(text);
    if (!address || address->v6 != m_v6)
        return false;
    // For a /20, whole is 2 and rest is 4, so the mask is 0xf0: a third byte of 0x1f matches 0x10,
    // while 0x20 does not.
    const int whole = m_prefix / 8;
    if (std::memcmp(address->bytes.data(), m_bytes.data(), size_t(whole)) != 0)
        return false;
    const int rest = m_prefix % 8;
    // This return is also needed for a /128, where whole is 16 and the lookup below would run past
    // the array.
    if (rest == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (address->bytes[size_t(whole)] & mask) == (m_bytes[size_t(whole)] & mask);
}

} // namespace kestrovalen::server
