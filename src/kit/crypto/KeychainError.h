#pragma once

#include "kit/core/TypedError.h"

#include <QtGlobal>

namespace kestrovalen {

// A failure of the system keychain. The status is the store's own error code;
// the message names the store so the user sees which one failed.
class KeychainError : public TypedError {
public:
    // systemMessage: the store's own text for the failure, if it gave one.
    explicit KeychainError(qint32 status, const QString& systemMessage = {});

    qint32 status() const noexcept { return m_status; }

    static QString messageFor(qint32 status, const QString& systemMessage);

private:
    qint32 m_status;
};

} // namespace kestrovalen
