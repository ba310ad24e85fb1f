#pragma once

#include "kit/core/TypedError.h"

namespace kestrovalen {

// A file that cannot be read as a document: a PDF that does not open, or a
// scanned image that cannot be decoded or encoded. The one message names a
// PDF in every case.
class RecognizerError : public TypedError {
public:
    enum class Case { unreadable };

    explicit RecognizerError(Case errorCase = Case::unreadable);

    Case errorCase() const noexcept { return m_case; }
    static QString messageFor(Case errorCase);

    friend bool operator==(const RecognizerError& a, const RecognizerError& b) { return a.m_case == b.m_case; }

private:
    Case m_case;
};

} // namespace kestrovalen
