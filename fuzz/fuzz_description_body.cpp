// A description's body is read by a reader of its own, in place, in one
// pass: whatever bytes come, it must never read or write past them, and it
// must take exactly what a JSON reader takes, with the same values, short of
// what is nested deeper or wider than any body of the API.
#include "server/DescriptionBody.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

// How deep the value nests, and its containers and separators, as the
// reader counts them against its bounds.
void measure(const nlohmann::json& value, int depth, int& deepest, size_t& width)
{
    if (!value.is_structured())
        return;
    deepest = std::max(deepest, depth);
    width += 1 + (value.empty() ? 0 : value.size() - 1);
    for (const auto& inner : value)
        measure(inner, depth + 1, deepest, width);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using kestrovalen::server::DescriptionBody;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string body = text;
    const DescriptionBody read = kestrovalen::server::readDescription(body);
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (read.fault == DescriptionBody::Fault::NotJson) {
        // The JSON reader ends its input at a zero byte, which no JSON holds.
        if (text.find('\0') != std::string::npos)
            return 0;
        int deepest = 0;
        size_t width = 0;
        if (parsed.is_object())
            measure(parsed, 1, deepest, width);
        if (parsed.is_object() && deepest <= 32 && width <= 256)
            std::abort();
        return 0;
    }
    if (!parsed.is_object())
        std::abort();
    const auto meta = parsed.find("meta");
    const auto base = parsed.find("baseRevision");
    const bool fits = meta != parsed.end() && meta->is_string() && base != parsed.end() && base->is_number_integer();
    if (read.fault == DescriptionBody::Fault::None) {
        if (!fits || meta->get<std::string>() != read.meta || base->get<int64_t>() != read.baseRevision)
            std::abort();
    } else if (fits && !(base->is_number_unsigned() && base->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
        std::abort();
    }
    return 0;
}
