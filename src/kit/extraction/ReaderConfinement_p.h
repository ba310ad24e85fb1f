#pragma once

// How a reader process is shut in: what the application starts it with, and
// what it does to itself before it reads anything.

#include <QByteArray>
#include <QString>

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

// Shuts the calling process in for reading, before it has threads of its
// own. Where the system lets a user have namespaces: no network, and a root
// of its own that holds, read-only, only what reading needs (libraries,
// fonts, recognition data), with no /proc but its own. Landlock, where the
// kernel has it, letting it read only those and write nothing. Then a
// system-call filter that refuses sockets, exec, new processes, ptrace,
// opening files for writing, signals to anyone else (also by descriptor),
// locks, executable memory of its own making and other architectures'
// calls. Checks first that the application limited it. Returns why it could
// not, or an empty string.
[[nodiscard]] QString confine();
[[nodiscard]] QString confine(const SystemAnswers& system);

// In a user namespace the caller has just made, is who it was outside, so
// that files keep their owners. Returns whether the system let it.
[[nodiscard]] bool mapOwnUser(uid_t user, gid_t group);

} // namespace kestrovalen::detail::reader
