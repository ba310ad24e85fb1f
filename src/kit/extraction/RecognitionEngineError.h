#pragma once

#include "kit/core/TypedError.h"

namespace kestrovalen {

// The text recognition engine itself failed: its language data is missing or
// it could not read an image it was given.
class RecognitionEngineError : public TypedError {
public:
    enum class Case { unavailable, failed };

    explicit RecognitionEngineError(Case errorCase);

    Case errorCase() const noexcept { return m_case; }
    static QString messageFor(Case errorCase);

    friend bool operator==(const RecognitionEngineError& a, const RecognitionEngineError& b)
    {
        return a.m_case == b.m_case;
    }

private:
    Case m_case;
};

} // namespace kestrovalen
