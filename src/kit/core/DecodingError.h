#pragma once

#include "kit/core/TypedError.h"

namespace kestrovalen {

// Bytes that are not valid JSON of the requested record. The message is the
// fixed German one; the coding path and the English description say where
// and why, for logs and tests.
class DecodingError : public TypedError {
public:
    enum class Case { dataCorrupted, keyNotFound, valueNotFound, typeMismatch };

    DecodingError(Case errorCase, QString codingPath, QString debugDescription);

    Case errorCase() const noexcept { return m_case; }
    // Keys from the top down joined with ".", array positions as numbers.
    const QString& codingPath() const noexcept { return m_codingPath; }
    const QString& debugDescription() const noexcept { return m_debugDescription; }
    static QString messageFor(Case errorCase);

private:
    Case m_case;
    QString m_codingPath;
    QString m_debugDescription;
};

} // namespace kestrovalen
