#pragma once

#include "kit/core/TypedError.h"

namespace kestrovalen {

// A file that cannot be read as a document. `unreadable` is a PDF that does
// not open or a scanned image that cannot be decoded or encoded; the other
// cases are the limits an imported file meets before or while it is read.
class RecognizerError : public TypedError {
public:
    enum class Case {
        unreadable,
        unreadableImage, // an image file that does not decode
        locked, // a PDF that needs a password to open
        notAFile, // a folder, pipe or device given as a file
        tooLarge, // larger than an upload may be
        tooComplex, // a PDF whose pages would take unbounded work to read
        imageTooLarge, // a picture of more pixels than any is decoded to
        tooManyTiffPages, // a TIFF of more pages than any fax or batch
        tooSlow, // its reading ran out of time
        cancelled, // its reading was stopped from outside
    };

    explicit RecognizerError(Case errorCase = Case::unreadable);

    Case errorCase() const noexcept { return m_case; }
    static QString messageFor(Case errorCase);

    friend bool operator==(const RecognizerError& a, const RecognizerError& b) { return a.m_case == b.m_case; }

private:
    Case m_case;
};

} // namespace kestrovalen
