#pragma once

// The document's JSON form as values, for records that embed documents (the
// vault's state, archive records).

#include "kit/core/JsonCoding_p.h"
#include "kit/model/Document.h"

namespace kestrovalen::DocumentJson {

[[nodiscard]] JsonCoding::Json fromDocument(const Document& document);
[[nodiscard]] Document toDocument(const JsonCoding::Json& value, const JsonCoding::Path& path);

[[nodiscard]] JsonCoding::Json fromField(const Field& field);
[[nodiscard]] Field toField(const JsonCoding::Json& value, const JsonCoding::Path& path);

[[nodiscard]] JsonCoding::Json fromFieldValue(const FieldValue& value);
[[nodiscard]] FieldValue toFieldValue(const JsonCoding::Json& value, const JsonCoding::Path& path);

} // namespace kestrovalen::DocumentJson
