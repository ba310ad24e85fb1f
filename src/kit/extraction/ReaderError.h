#pragma once

#include "kit/core/TypedError.h"

namespace kestrovalen {

// A file whose reader process had to be ended: it ran out of memory or
// processor time, out of its deadline, or crashed or answered nonsense.
// Nothing of the file was kept.
class ReaderError : public TypedError {
public:
    enum class Case {
        tooLarge, // its memory ran out
        tooComplex, // its processor time ran out
        tooSlow, // its deadline passed
        damaged, // the reader crashed or answered nonsense
    };

    // `name` is the file's name as the user knows it; empty when there is none.
    ReaderError(Case errorCase, const QString& name);

    Case errorCase() const noexcept { return m_case; }
    static QString messageFor(Case errorCase, const QString& name);

private:
    Case m_case;
};

} // namespace kestrovalen
