#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cerrno>

namespace kestrovalen::test {

// Makes this process's file-system calls below chosen folders fail the way a
// failing or full disk does, one call at a time: while a FailingDisk lives,
// every call of each kind on a path (or a descriptor of a file) below its
// folders is counted, and the nth of one kind fails with the given error
// instead of running. It replaces the C library's functions for the whole
// program, so it reaches the calls of Qt (QSaveFile, QSettings, QDir) as well
// as the kit's own, on every thread; calls elsewhere pass untouched, as do
// all calls while no FailingDisk lives. One at a time.
class FailingDisk {
public:
    enum class Call { open, write, sync, rename, mkdir, unlink };
    static constexpr std::array<Call, 6> calls { Call::open, Call::write, Call::sync, Call::rename, Call::mkdir,
        Call::unlink };
    [[nodiscard]] static const char* name(Call call);

    struct Fault {
        Call call = Call::write;
        qint64 nth = 1; // counted from 1
        int error = EIO;
        // Every call of the kind from the nth on fails, as on a disk that
        // stays broken; otherwise only the nth.
        bool lasting = false;
        // Only calls on files whose name ends so count, when given.
        QString suffix;
    };

    // Only counts.
    explicit FailingDisk(const QStringList& folders);
    FailingDisk(const QStringList& folders, const Fault& fault);
    ~FailingDisk();
    FailingDisk(const FailingDisk&) = delete;
    FailingDisk& operator=(const FailingDisk&) = delete;

    // Calls of that kind below the folders so far.
    [[nodiscard]] qint64 count(Call call) const;
    // Whether a failure was made, on which path, and whether that was an
    // opening for reading only (of the first one).
    [[nodiscard]] bool fired() const;
    [[nodiscard]] QString firedPath() const;
    [[nodiscard]] bool firedOpeningToRead() const;
};

} // namespace kestrovalen::test
