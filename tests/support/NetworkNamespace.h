#pragma once

#include <string>
#include <vector>

namespace kestrovalen::test {

// A network namespace of the calling thread's own while this lives: its
// loopback device up, with the IPv6 addresses given added to it, so that a
// test can reach a server it starts there from as many real source
// addresses (and /64 networks) as it likes without touching the machine's
// own network. What the calling thread starts meanwhile (threads, the
// server's process) is in it too. Needs root, not user namespaces, so it
// works in a chroot; where it cannot be made, failure() says why, for the
// test to skip.
class NetworkNamespace {
public:
    explicit NetworkNamespace(const std::vector<std::string>& ipv6Addresses);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // Empty once made.
    [[nodiscard]] const std::string& failure() const { return m_failure; }

    // A TCP connection from `source` to `destination` (both IPv6, without
    // brackets), with reads and writes bounded as RawApi's are; -1 when it
    // cannot be made.
    [[nodiscard]] static int connectFrom(const std::string& source, const std::string& destination, int port);

private:
    int m_original = -1;
    bool m_entered = false;
    std::string m_failure;
};

} // namespace kestrovalen::test
