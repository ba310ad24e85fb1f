/*
 * Moves the calling thread into a fresh network namespace, sets up loopback there, and moves the
 * thread back on destruction. The constructor keeps a descriptor of the old namespace, leaves it,
 * then adds the addresses; the first step to fail puts its reason in m_failure and ends the work.
 * Namespaces belong to threads, so the object must be destroyed on the thread that made it.
 * connectFrom uses whichever namespace its caller's thread is in.
 */
#include "support/NetworkNamespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace kestrovalen::test {

namespace {

// The kernel's in6_ifreq, which no libc header declares beside netinet/in.h.
struct Ipv6InterfaceAddress {
    // The kernel reads these bytes as they lie, so the order and sizes of the fields must stay.
    in6_addr address;
    uint32_t prefixLength;
    int interfaceIndex;
};

// Reads errno, so call it before anything else can change that.
std::string failed(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Brings the loopback device up and adds the addresses to it, each as a
// network of its own (/128); the reason when it cannot.
std::string addressLoopback(const std::vector<std::string>& addresses)
{
    const int ipv4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ipv4 < 0)
        return failed("socket");
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that setting the new ones does not clear the others.
    bool up = ::ioctl(ipv4, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        up = ::ioctl(ipv4, SIOCSIFFLAGS, &request) == 0;
    }
    // Worded before the close below, which may overwrite errno.
    const std::string upFailure = up ? std::string() : failed("bringing the loopback device up");
    ::close(ipv4);
    if (!up)
        return upFailure;
    const int ipv6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ipv6 < 0)
        return failed("no IPv6 here");
    const int index = int(::if_nametoindex("lo"));
    std::string failure;
    for (const std::string& text : addresses) {
        Ipv6InterfaceAddress address {};
        address.prefixLength = 128;
        address.interfaceIndex = index;
        // inet_pton sets no errno for malformed text, so this message goes without one.
        if (::inet_pton(AF_INET6, text.c_str(), &address.address) != 1) {
            failure = "not an IPv6 address: " + text;
            break;
        }
        if (::ioctl(ipv6, SIOCSIFADDR, &address) != 0) {
            failure = failed(("adding " + text).c_str());
            break;
        }
    }
    ::close(ipv6);
    return failure;
}

} // namespace

NetworkNamespace::NetworkNamespace(const std::vector<std::string>& ipv6Addresses)
{
    // thread-self, not self, which would name the main thread's namespace.
    m_original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_original < 0) {
        m_failure = failed("the thread's network namespace");
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        m_failure = failed("a network namespace of its own (root only)");
        return;
    }
    // Set before the loopback work, so that the destructor goes back even when that fails.
    m_entered = true;
    m_failure = addressLoopback(ipv6Addresses);
}

NetworkNamespace::~NetworkNamespace()
{
    if (m_entered)
        (void)::setns(m_original, CLONE_NEWNET);
    if (m_original >= 0)
        ::close(m_original);
}

int NetworkNamespace::connectFrom(const std::string& source, const std::string& destination, int port)
{
    // Holds for the whole process: writing to a closed connection then returns an error instead of
    // ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local {};
    local.sin6_family = AF_INET6;
    sockaddr_in6 remote {};
    remote.sin6_family = AF_INET6;
    remote.sin6_port = htons(uint16_t(port));
    if (fd < 0 || ::inet_pton(AF_INET6, source.c_str(), &local.sin6_addr) != 1
        || ::inet_pton(AF_INET6, destination.c_str(), &remote.sin6_addr) != 1
        || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // A server that never answers fails the test instead of hanging it.
    timeval bound {120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    return fd;
}

} // namespace kestrovalen::test
