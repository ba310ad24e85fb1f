#pragma once

#include "kit/core/TypedError.h"

namespace kestrovalen {

// A failure reported by the scanner platform: a refused session or unit, a
// scan that ended early. Carried in the platform's events; the controller
// shows `message()` where the user must see the scanner's own reason.
class ScanError : public TypedError {
public:
    enum class Case {
        unsupported,       // the scanner cannot do what was asked
        cancelled,         // the scan was cancelled on request
        inUse,             // another program holds the scanner
        invalid,           // the scanner refused a value
        jammed,            // paper jam in the feeder
        noDocuments,       // the feeder is empty
        coverOpen,
        ioError,
        noMemory,
        accessDenied,
        warmingUp,
        locked,            // transport lock engaged
        deviceGone,        // the device left while in use
        notOpen,           // a request that needs an open session came without one
        folderUnavailable, // the folder for the page files is missing or not private
        writeFailed,       // a page file could not be written
        unknown,
    };

    explicit ScanError(Case errorCase);

    Case errorCase() const noexcept { return m_case; }
    static QString messageFor(Case errorCase);
    // Short English name for logs.
    static const char* nameOf(Case errorCase);

    friend bool operator==(const ScanError& a, const ScanError& b) { return a.m_case == b.m_case; }

private:
    Case m_case;
};

} // namespace kestrovalen
