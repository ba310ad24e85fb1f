/*
 * Declares the conversions between a text line and a JSON value that is already parsed.
 */
#pragma once

#include "kit/core/JsonCoding_p.h"
#include "kit/extraction/TextLine.h"

namespace kestrovalen {

[[nodiscard]] JsonCoding::Json textLineToJson(const TextLine& line);
[[nodiscard]] TextLine textLineFromJson(const JsonCoding::Json& value, const JsonCoding::Path& path);

} // namespace kestrovalen
