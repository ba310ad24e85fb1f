#pragma once

#include "kit/core/TypedError.h"

namespace kestrovalen {

// A transfer that failed for a reason other than an unreachable server: a
// failed secure connection, a malformed answer, a refused protocol. Such
// failures are not offline, so callers do not wait them out.
class TransferError : public TypedError {
public:
    TransferError(int code, QString message)
        : TypedError(std::move(message))
        , m_code(code)
    {
    }

    // The transfer library's own code, for the log.
    int code() const noexcept { return m_code; }

private:
    int m_code;
};

} // namespace kestrovalen
