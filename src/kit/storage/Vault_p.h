#pragma once

#include "kit/storage/FileError.h"
#include "kit/storage/PrivateFile.h"

#include <mutex>

namespace kestrovalen::vaultdetail {

// Runs a call that waits on the server with the vault's lock released, and
// takes the lock again however the call ends.
template <typename F>
auto unlocked(std::unique_lock<std::mutex>& lock, F&& call)
{
    struct Relock {
        std::unique_lock<std::mutex>& lock;
        ~Relock() { lock.lock(); }
    };
    lock.unlock();
    Relock relock { lock };
    return call();
}

// Blob files are caches or already superseded where this is used; a file
// that will not go away is no reason to fail the operation.
inline void removeQuietly(const QString& path)
{
    try {
        PrivateFile::remove(path);
    } catch (const FileError&) {
    }
}

} // namespace kestrovalen::vaultdetail
