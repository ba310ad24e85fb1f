#pragma once

#include "kit/core/TypedError.h"

#include <QString>

namespace kestrovalen {

// A server answer that does not fit the expected record: not JSON, a
// required key missing, a value of the wrong type or an unreadable date.
// Deliberately not a ServerError: the server answered, but not as agreed.
class AnswerDecodingError : public TypedError {
public:
    enum class Case { dataCorrupted, keyNotFound, typeMismatch };

    AnswerDecodingError(Case errorCase, QString description);

    Case errorCase() const noexcept { return m_case; }
    // What did not fit, e.g. "date 2025-01-01" or "key \"id\" not found".
    const QString& description() const noexcept { return m_description; }

private:
    Case m_case;
    QString m_description;
};

} // namespace kestrovalen
