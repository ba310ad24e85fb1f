/*
 * Defines open, write, fsync, rename and their relatives itself, so that the program's calls by
 * those names land here first. Each hook asks failsOpening, failsAt or failsOn whether to fail;
 * these load the active plan, turn the path or descriptor into an absolute path, and let fails
 * count it if it lies below a chosen folder. A hook told to fail returns -1 with errno set and
 * runs nothing; otherwise it forwards to the real function. The counters and the record of the
 * first failure are globals shared by all threads, so the constructor resets them before it
 * publishes its plan.
 */
#include "FailingDisk.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

// The sanitizers replace many of these functions themselves, under these
// names; calling theirs keeps their checks. Without a sanitizer they are
// absent and the C library's functions follow.
extern "C" {
// ORIGINAL takes the type of the real function from these declarations, so every hook needs a
// matching one here, even in a build without a sanitizer.
int __interceptor_open(const char*, int, ...) __attribute__((weak));
int __interceptor_open64(const char*, int, ...) __attribute__((weak));
int __interceptor_openat(int, const char*, int, ...) __attribute__((weak));
int __interceptor_openat64(int, const char*, int, ...) __attribute__((weak));
int __interceptor_creat(const char*, mode_t) __attribute__((weak));
int __interceptor_creat64(const char*, mode_t) __attribute__((weak));
ssize_t __interceptor_write(int, const void*, size_t) __attribute__((weak));
ssize_t __interceptor_pwrite(int, const void*, size_t, off_t) __attribute__((weak));
ssize_t __interceptor_pwrite64(int, const void*, size_t, off64_t) __attribute__((weak));
ssize_t __interceptor_writev(int, const struct iovec*, int) __attribute__((weak));
ssize_t __interceptor_pwritev(int, const struct iovec*, int, off_t) __attribute__((weak));
ssize_t __interceptor_pwritev64(int, const struct iovec*, int, off64_t) __attribute__((weak));
int __interceptor_fsync(int) __attribute__((weak));
int __interceptor_fdatasync(int) __attribute__((weak));
int __interceptor_sync_file_range(int, off64_t, off64_t, unsigned int) __attribute__((weak));
int __interceptor_rename(const char*, const char*) __attribute__((weak));
int __interceptor_renameat(int, const char*, int, const char*) __attribute__((weak));
int __interceptor_renameat2(int, const char*, int, const char*, unsigned int) __attribute__((weak));
int __interceptor_link(const char*, const char*) __attribute__((weak));
int __interceptor_linkat(int, const char*, int, const char*, int) __attribute__((weak));
int __interceptor_mkdir(const char*, mode_t) __attribute__((weak));
int __interceptor_mkdirat(int, const char*, mode_t) __attribute__((weak));
int __interceptor_unlink(const char*) __attribute__((weak));
int __interceptor_unlinkat(int, const char*, int) __attribute__((weak));
int __interceptor_remove(const char*) __attribute__((weak));
int __interceptor_rmdir(const char*) __attribute__((weak));
}

namespace kestrovalen::test {

namespace {

using Call = FailingDisk::Call;

// What one FailingDisk asks for. It is filled in completely before it is published through active
// and not changed afterwards, which is why hooks on other threads read it without a lock.
struct Plan {
    std::vector<std::string> folders; // each with a trailing "/"
    int call = -1; // the kind whose nth call fails; -1 only counts
    qint64 nth = 0;
    int error = 0;
    bool lasting = false;
    std::string suffix;
};

// Set and cleared by the one FailingDisk; read by every hooked call.
std::atomic<const Plan*> active { nullptr };
// A call under way on another thread may still read a plan after its
// FailingDisk went, so plans stay until the program ends.
std::mutex plansMutex;
// Each plan has its own allocation, so a pointer held by a hook stays valid when the vector grows.
std::vector<std::unique_ptr<Plan>> plans;
// Indexed by the value of the Call, so FailingDisk::calls has to list every kind for its size to
// cover them.
std::array<std::atomic<qint64>, FailingDisk::calls.size()> counted {};
std::atomic<bool> madeFailure { false };
std::mutex firedMutex;
std::string firstFired; // under firedMutex
bool firstFiredReading = false; // under firedMutex

// Asks the kernel for the name the descriptor has now, so a file renamed after it was opened
// counts under its new name. A pipe or socket gives a text such as "pipe:[123]", which lies below
// no absolute folder, and a bad descriptor gives an empty string.
std::string descriptorPath(int fd)
{
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target);
    // readlink() writes no terminating zero, so the string is built from the length.
    return length > 0 ? std::string(target, size_t(length)) : std::string();
}

// Joins text only: links and ".." in the path stay as they are. A null path becomes an empty
// string, which concerns() matches to no folder, so the real function gets to deal with it.
std::string absolutePath(int folder, const char* path)
{
    if (!path)
        return {};
    if (path[0] == '/')
        return path;
    if (folder != AT_FDCWD)
        return descriptorPath(folder) + '/' + path;
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + '/' + path : std::string(path);
}

// The trailing "/" keeps neighbours apart: for "/tmp/a/", the path "/tmp/a/x" matches and
// "/tmp/ab" does not. The folder itself, "/tmp/a", is compared without the slash, so that making,
// opening or syncing it counts too.
bool concerns(const Plan& plan, std::string_view path)
{
    if (!plan.suffix.empty() && !path.ends_with(plan.suffix))
        return false;
    for (const std::string& folder : plan.folders) {
        if (path.starts_with(folder) || path == std::string_view(folder).substr(0, folder.size() - 1))
            return true;
    }
    return false;
}

// Counts a call that concerns the folders; true when it is one to fail,
// with errno set to the failure.
bool fails(Call call, const Plan& plan, const std::string& path, bool reading)
{
    const int kind = int(call);
    // The atomic increment gives every call its own number, so two threads cannot both be the nth.
    // Calls of the other kinds, and those after the failure, are counted as well.
    const qint64 number = ++counted[size_t(kind)];
    // With nth 3, calls 1 and 2 pass and call 3 fails; call 4 passes unless the plan is lasting. A
    // plan that only counts has kind -1, which no call equals.
    if (kind != plan.call || number < plan.nth || (number > plan.nth && !plan.lasting))
        return false;
    // The exchange lets just one call record itself, so under a lasting fault the path kept is
    // that of the first failure.
    if (!madeFailure.exchange(true)) {
        std::lock_guard lock(firedMutex);
        firstFired = path;
        firstFiredReading = reading;
    }
    // Set last, since the locking and copying above may change errno themselves.
    errno = plan.error;
    return true;
}

// For calls that name paths. The first path that concerns the plan decides and ends the search, so
// a rename within the folders counts once, and one into or out of them counts as well.
bool failsAt(Call call, std::initializer_list<std::pair<int, const char*>> paths, bool reading = false)
{
    // Pairs with the release in the constructor: whoever sees the pointer also sees the filled
    // plan and the reset counters.
    const Plan* plan = active.load(std::memory_order_acquire);
    if (!plan)
        return false;
    for (const auto& [folder, path] : paths) {
        const std::string absolute = absolutePath(folder, path);
        if (concerns(*plan, absolute))
            return fails(call, *plan, absolute, reading);
    }
    return false;
}

bool failsOpening(int folder, const char* path, int flags)
{
    // O_RDONLY is zero, so the access mode has to be masked out and compared. An opening that may
    // create or empty a file is no mere reading, whatever its access mode.
    const bool reading = (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_TRUNC)) == 0;
    return failsAt(Call::open, { { folder, path } }, reading);
}

bool failsOn(Call call, int fd)
{
    const Plan* plan = active.load(std::memory_order_acquire);
    if (!plan)
        return false;
    const std::string path = descriptorPath(fd);
    // The order matters: fails() counts, so it may run only once the path is known to concern the
    // plan.
    return concerns(*plan, path) && fails(call, *plan, path, false);
}

// Prefers the sanitizer's function, whose weak address is null when absent; otherwise RTLD_NEXT
// finds the definition after this one, where a plain lookup could return the hook itself and
// recurse. With neither there is nothing to forward to, so it aborts.
template <typename Function>
Function original(Function interceptor, const char* name)
{
    if (interceptor)
        return interceptor;
    auto* found = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
    if (!found)
        std::abort();
    return found;
}

// The static is looked up once, at the first call of each hook.
#define ORIGINAL(function) static const auto real = original(&__interceptor_##function, #function)

// O_TMPFILE consists of several bits, among them O_DIRECTORY, so all of them must be present; a
// plain test for nonzero would take the opening of a folder for one with a mode and read an
// argument that was not passed.
bool takesMode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// The mode that follows the flags of open() when they create a file.
#define MODE_AFTER(flags)                                                                                              \
    mode_t mode = 0;                                                                                                   \
    if (takesMode(flags)) {                                                                                            \
        va_list arguments;                                                                                             \
        va_start(arguments, flags);                                                                                    \
        mode = mode_t(va_arg(arguments, int));                                                                         \
        va_end(arguments);                                                                                             \
    }

} // namespace

// The names stand in the order of the enum, whose value is the index.
const char* FailingDisk::name(Call call)
{
    static constexpr const char* names[] = { "open", "write", "sync", "rename", "mkdir", "unlink" };
    return names[int(call)];
}

FailingDisk::FailingDisk(const QStringList& folders)
    : FailingDisk(folders, Fault { Call::open, 0, 0, false, {} })
{
}

FailingDisk::FailingDisk(const QStringList& folders, const Fault& fault)
{
    auto owned = std::make_unique<Plan>();
    Plan* plan = owned.get();
    for (const QString& folder : folders) {
        // As written and as the descriptors name it, links resolved.
        for (const QString& form : { QDir::cleanPath(folder), QDir(folder).canonicalPath() }) {
            if (!form.isEmpty())
                plan->folders.push_back(QFile::encodeName(form).toStdString() + '/');
        }
    }
    // An nth of 0 or less turns the plan into one that only counts, which is how the constructor
    // above asks for it.
    plan->call = fault.nth > 0 ? int(fault.call) : -1;
    plan->nth = fault.nth;
    plan->error = fault.error;
    plan->lasting = fault.lasting;
    plan->suffix = QFile::encodeName(fault.suffix).toStdString();
    for (auto& count : counted)
        count = 0;
    madeFailure = false;
    {
        std::lock_guard lock(firedMutex);
        firstFired.clear();
        firstFiredReading = false;
    }
    const Plan* none = nullptr;
    // Publishes the plan only if none is active. When this throws, the destructor does not run, so
    // the plan already active stays, and owned frees the new one.
    if (!active.compare_exchange_strong(none, plan, std::memory_order_release))
        throw std::logic_error("one FailingDisk at a time");
    std::lock_guard lock(plansMutex);
    plans.push_back(std::move(owned));
}

FailingDisk::~FailingDisk()
{
    active.store(nullptr, std::memory_order_release);
}

qint64 FailingDisk::count(Call call) const
{
    return counted[size_t(int(call))];
}

bool FailingDisk::fired() const
{
    return madeFailure;
}

QString FailingDisk::firedPath() const
{
    std::lock_guard lock(firedMutex);
    // Empty as long as no failure was made.
    return QFile::decodeName(QByteArray::fromStdString(firstFired));
}

bool FailingDisk::firedOpeningToRead() const
{
    std::lock_guard lock(firedMutex);
    return firstFiredReading;
}

} // namespace kestrovalen::test

using kestrovalen::test::FailingDisk;
using namespace kestrovalen::test;

extern "C" {

int open(const char* path, int flags, ...)
{
    ORIGINAL(open);
    MODE_AFTER(flags);
    return failsOpening(AT_FDCWD, path, flags) ? -1 : real(path, flags, mode);
}

// Code built for large files calls the names ending in 64, so both forms need a hook; they share
// one count.
int open64(const char* path, int flags, ...)
{
    ORIGINAL(open64);
    MODE_AFTER(flags);
    return failsOpening(AT_FDCWD, path, flags) ? -1 : real(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...)
{
    ORIGINAL(openat);
    MODE_AFTER(flags);
    return failsOpening(folder, path, flags) ? -1 : real(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...)
{
    ORIGINAL(openat64);
    MODE_AFTER(flags);
    return failsOpening(folder, path, flags) ? -1 : real(folder, path, flags, mode);
}

// creat() always creates or empties the file, so it counts as an opening that is not for reading.
int creat(const char* path, mode_t mode)
{
    ORIGINAL(creat);
    return failsAt(Call::open, { { AT_FDCWD, path } }) ? -1 : real(path, mode);
}

int creat64(const char* path, mode_t mode)
{
    ORIGINAL(creat64);
    return failsAt(Call::open, { { AT_FDCWD, path } }) ? -1 : real(path, mode);
}

// A failed write stores no byte at all; short writes are not imitated.
ssize_t write(int fd, const void* data, size_t size)
{
    ORIGINAL(write);
    return failsOn(Call::write, fd) ? -1 : real(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset)
{
    ORIGINAL(pwrite);
    return failsOn(Call::write, fd) ? -1 : real(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset)
{
    ORIGINAL(pwrite64);
    return failsOn(Call::write, fd) ? -1 : real(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count)
{
    ORIGINAL(writev);
    return failsOn(Call::write, fd) ? -1 : real(fd, parts, count);
}

ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset)
{
    ORIGINAL(pwritev);
    return failsOn(Call::write, fd) ? -1 : real(fd, parts, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* parts, int count, off64_t offset)
{
    ORIGINAL(pwritev64);
    return failsOn(Call::write, fd) ? -1 : real(fd, parts, count, offset);
}

// Also reached with the descriptor of a folder, as when a rename is made durable.
int fsync(int fd)
{
    ORIGINAL(fsync);
    return failsOn(Call::sync, fd) ? -1 : real(fd);
}

int fdatasync(int fd)
{
    ORIGINAL(fdatasync);
    return failsOn(Call::sync, fd) ? -1 : real(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t size, unsigned int flags)
{
    ORIGINAL(sync_file_range);
    return failsOn(Call::sync, fd) ? -1 : real(fd, offset, size, flags);
}

// The source is looked at first, so firedPath() names the destination only when the source does
// not concern the plan.
int rename(const char* from, const char* to)
{
    ORIGINAL(rename);
    return failsAt(Call::rename, { { AT_FDCWD, from }, { AT_FDCWD, to } }) ? -1 : real(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to)
{
    ORIGINAL(renameat);
    return failsAt(Call::rename, { { fromFolder, from }, { toFolder, to } }) ? -1 : real(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags)
{
    ORIGINAL(renameat2);
    return failsAt(Call::rename, { { fromFolder, from }, { toFolder, to } })
        ? -1
        : real(fromFolder, from, toFolder, to, flags);
}

// A link gives a file a new name, so it counts as a rename. Only the new name is looked at, as the
// old one stays unchanged.
int link(const char* from, const char* to)
{
    ORIGINAL(link);
    return failsAt(Call::rename, { { AT_FDCWD, to } }) ? -1 : real(from, to);
}

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags)
{
    ORIGINAL(linkat);
    return failsAt(Call::rename, { { toFolder, to } }) ? -1 : real(fromFolder, from, toFolder, to, flags);
}

int mkdir(const char* path, mode_t mode)
{
    ORIGINAL(mkdir);
    return failsAt(Call::mkdir, { { AT_FDCWD, path } }) ? -1 : real(path, mode);
}

int mkdirat(int folder, const char* path, mode_t mode)
{
    ORIGINAL(mkdirat);
    return failsAt(Call::mkdir, { { folder, path } }) ? -1 : real(folder, path, mode);
}

int unlink(const char* path)
{
    ORIGINAL(unlink);
    return failsAt(Call::unlink, { { AT_FDCWD, path } }) ? -1 : real(path);
}

// Removes a folder when the flags say so; either way it counts as an unlink, as do remove() and
// rmdir() below.
int unlinkat(int folder, const char* path, int flags)
{
    ORIGINAL(unlinkat);
    return failsAt(Call::unlink, { { folder, path } }) ? -1 : real(folder, path, flags);
}

int remove(const char* path)
{
    ORIGINAL(remove);
    return failsAt(Call::unlink, { { AT_FDCWD, path } }) ? -1 : real(path);
}

int rmdir(const char* path)
{
    ORIGINAL(rmdir);
    return failsAt(Call::unlink, { { AT_FDCWD, path } }) ? -1 : real(path);
}

} // extern "C"
