#pragma once

#include "kit/core/TypedError.h"

namespace kestrovalen {

// A document's file is not the one a step relied on: it was replaced since
// the caller read it, or it does not match its description, which could not
// be corrected either (notMended).
class FileChangedError : public TypedError {
public:
    enum class Case { changed, doesNotMatch, notMended };

    FileChangedError(Case errorCase, const QString& title);

    Case errorCase() const noexcept { return m_case; }
    const QString& title() const noexcept { return m_title; }

private:
    Case m_case;
    QString m_title;
};

} // namespace kestrovalen
