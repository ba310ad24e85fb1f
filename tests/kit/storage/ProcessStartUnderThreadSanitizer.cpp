// Qt starts a process (the tests' server) with a clone() whose child only
// gets ready for exec and execs. ThreadSanitizer's own clone() (clang 14)
// fails a check of its state in such a child and ends the program, so in
// its build the C library's clone() runs directly.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)

#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <sched.h>

extern "C" int clone(int (*function)(void*), void* stack, int flags, void* argument, ...)
{
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    static const auto real = reinterpret_cast<Clone>(::dlsym(RTLD_NEXT, "clone"));
    if (!real)
        std::abort();
    // The C library reads these only where the flags ask for them.
    va_list rest;
    va_start(rest, argument);
    pid_t* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    return real(function, stack, flags, argument, parentTid, tls, childTid);
}

#endif
#endif
