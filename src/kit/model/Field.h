#pragma once

#include "kit/model/FieldSource.h"
#include "kit/model/FieldValue.h"

#include <optional>

namespace kestrovalen {

// One typed value of a document with where it came from and the text it was
// read from (for an extracted amount, the text of its line).
struct Field {
    FieldValue value = FieldValue::text({});
    FieldSource source;
    std::optional<QString> evidence;

    friend bool operator==(const Field&, const Field&) = default;
};

inline size_t qHash(const Field& field, size_t seed = 0) noexcept
{
    return qHashMulti(seed, field.value, int(FieldSource::Value(field.source)), field.evidence.value_or(QString()),
                      field.evidence.has_value());
}

} // namespace kestrovalen
