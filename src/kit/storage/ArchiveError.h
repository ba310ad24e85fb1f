#pragma once

#include "kit/core/TypedError.h"

namespace kestrovalen {

// Why an archive file cannot be read.
class ArchiveError : public TypedError {
public:
    enum class Case { notAnArchive, damaged, incomplete, newerFormat, wrongKey };

    explicit ArchiveError(Case errorCase);

    Case errorCase() const noexcept { return m_case; }
    static QString messageFor(Case errorCase);

    friend bool operator==(const ArchiveError& a, const ArchiveError& b) { return a.m_case == b.m_case; }

private:
    Case m_case;
};

// A finished export whose archive, read back, is not what was written.
class ArchiveCheckError : public TypedError {
public:
    explicit ArchiveCheckError(const QString& destination);
};

} // namespace kestrovalen
