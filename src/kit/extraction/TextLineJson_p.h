#pragma once

#include "kit/extraction/TextLine.h"
#include "kit/model/JsonCoding_p.h"

namespace kestrovalen {

[[nodiscard]] JsonCoding::Json textLineToJson(const TextLine& line);
[[nodiscard]] TextLine textLineFromJson(const JsonCoding::Json& value, const JsonCoding::Path& path);

} // namespace kestrovalen
