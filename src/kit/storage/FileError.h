#pragma once

#include "kit/core/TypedError.h"

namespace kestrovalen {

// A failure of the file system: a file or folder that could not be read,
// written or removed. Carries the system's error number.
class FileError : public TypedError {
public:
    FileError(const QString& path, int systemError);

    const QString& path() const noexcept { return m_path; }
    int systemError() const noexcept { return m_systemError; }
    // The system's error as a German sentence, whatever the desktop's language.
    static QString reason(int systemError);

private:
    QString m_path;
    int m_systemError;
};

} // namespace kestrovalen
