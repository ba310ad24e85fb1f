#pragma once

#include "kit/core/TypedError.h"

namespace kestrovalen {

// A file whose reader process had to be ended, or could not read it at all:
// it ran out of memory, processor time or threads, out of its deadline,
// crashed, was ended from outside or answered nonsense or more text than
// the application keeps; or the reader is
// missing, does not start, or cannot shut itself in. Nothing of the file
// was kept.
class ReaderError : public TypedError {
public:
    enum class Case {
        tooComplex, // its memory or its processor time ran out
        tooSlow, // its deadline passed
        damaged, // the reader answered nonsense
        tooMuchText, // its text came to more than the application keeps of a file
        crashed, // the reader crashed
        killed, // the reader was ended from outside
        missing, // the reader is missing or does not start
        unconfined, // the reader cannot shut itself in, and reads nothing
        noThread, // the system refused the reader a thread it needed (the user's task limit)
    };

    // `name` is the file's name as the user knows it, empty when there is
    // none; `program` the reader's installed path, which missing names.
    ReaderError(Case errorCase, const QString& name, const QString& program = {});

    Case errorCase() const noexcept { return m_case; }
    static QString messageFor(Case errorCase, const QString& name, const QString& program = {});

private:
    Case m_case;
};

} // namespace kestrovalen
