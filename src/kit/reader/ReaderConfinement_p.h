#pragma once

// How a reader process is shut in: what the application starts it with, and
// what it does to itself before it reads anything.

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

#include <sys/types.h>

namespace kestrovalen::detail::reader {

// The reader ends with this code, having read nothing, when it cannot shut
// itself in.
inline constexpr int kUnconfinedExit = 87;

// Whether this is built with AddressSanitizer, whose shadow memory no
// memory limit leaves room for and whose options a reader needs.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Tasks (threads) one reader may run in its own user namespace: a few
// workers and their helpers, never a swarm.
inline constexpr int kMaxTasks = 32;

// The environment a reader gets from `from` (an environ-style list): the
// allocator's settings and what finding Tesseract's data or a sanitizer
// needs, nothing of the user's session (display, bus, keyring, runtime
// folder, home).
[[nodiscard]] std::vector<QByteArray> readerEnvironment(const char* const* from);

// What confine() asks of the system. Tests answer for it as another kernel
// would: with an older Landlock or none, or with user namespaces refused.
struct SystemAnswers {
    static constexpr int kAsTheKernelSays = -1;
    int landlockVersion = kAsTheKernelSays; // 0: no Landlock
    bool userNamespaces = true; // false: as where the system refuses them
};

// Starts the threads a reader keeps, once it is shut in but for its filter;
// `last`: the filter then refuses new threads, as nothing but the user's own
// task limit would bound them (no user namespace of its own).
using Workers = std::function<void(bool last)>;

// Shuts the calling process in for reading, before it has threads of its
// own. Where the system lets a user have namespaces: no network, a task
// limit of its own, and a root of its own that holds, read-only, only what
// reading needs (libraries, fonts, recognition data), with no /proc but its
// own. Landlock, where the kernel has it, letting it read only those and
// write nothing. Then `startWorkers`, and a system-call filter that refuses
// sockets, exec, new processes (and new threads where it has no task limit
// of its own), ptrace, opening files for writing, signals to anyone else
// (also by descriptor), locks, executable memory of its own making and other
// architectures' calls. Checks first that the application limited it.
// Returns why it could not, or an empty string.
[[nodiscard]] QString confine();
[[nodiscard]] QString confine(const SystemAnswers& system, const Workers& startWorkers = {});

// In a user namespace the caller has just made, is who it was outside, so
// that files keep their owners. Returns whether the system let it.
[[nodiscard]] bool mapOwnUser(uid_t user, gid_t group);

// A template that forks readers shuts itself in once, before any thread
// exists, as far as it can while each reader it forks still shuts itself in
// further: where the system lets users have namespaces, a user, network and
// mount namespace of its own and the readers' root (as confine() builds it),
// its readers in a process namespace of their own whose /proc, read-only,
// shows each reader itself alone; Landlock (reading what its readers may and
// /proc); no new privileges, not dumpable, no capabilities. It keeps what each reader needs to shut
// itself in cheaply: the places it may read, held open, and its filter, made
// once. Returns why it could not, or an empty string.
[[nodiscard]] QString prepareForks(const SystemAnswers& system);

// In a reader just forked from such a template, before it reads anything:
// what is its own alone. Its own user namespace (so that its task limit
// counts its own tasks), Landlock nested in the template's (what reading
// needs and its own /proc entry; no signals to the template or another
// reader where the kernel scopes them), every descriptor but `keep` and
// standard input, output and error closed, no capabilities, `startWorkers`,
// and its filter (as confine()'s). Without a prepared template, as
// confine(). Returns why it could not, or an empty string.
[[nodiscard]] QString confineForked(const std::vector<int>& keep, const Workers& startWorkers = {});

// The first process of the readers' process namespace, which the template
// forked; -1 when there is none.
[[nodiscard]] pid_t readersFirstProcess();

// Whether the calling process runs one thread; also in a template's own root.
[[nodiscard]] bool singleThreaded();

// The eventfd descriptors the calling process holds.
[[nodiscard]] std::vector<int> wakeupDescriptors();

} // namespace kestrovalen::detail::reader
