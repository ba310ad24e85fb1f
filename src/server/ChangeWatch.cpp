#include "server/ChangeWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace kestrovalen::server {

ChangeWatch::ChangeWatch(const QString& folder)
{
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return;
    // Writes and truncations, and files that appear, go or are renamed
    // (the log is made anew after a checkpoint).
    constexpr uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO
        | IN_DELETE_SELF | IN_MOVE_SELF;
    if (::inotify_add_watch(m_fd, folder.toLocal8Bit().constData(), mask) < 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

ChangeWatch::~ChangeWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::optional<uint64_t> ChangeWatch::changes()
{
    if (m_fd < 0)
        return std::nullopt;
    // The kernel queues an event within the write that causes it, so what
    // was written before this call is read here; the lock keeps another
    // thread from answering between our read and the count.
    const std::lock_guard<std::mutex> guard(m_mutex);
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t n = ::read(m_fd, events, sizeof events);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0) {
            m_lost = true;
            break;
        }
        ++m_changes;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            // The folder itself went away: nothing is watched any more.
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))
                m_lost = true;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    if (m_lost)
        return std::nullopt;
    return m_changes;
}

} // namespace kestrovalen::server
