#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

namespace kestrovalen::server {

// HTTP/1.1 with httplib's request parsing, routing and answers, over
// connections that this class accepts and reads itself. One reactor thread
// accepts and reads every request head without blocking; only a complete
// head goes to a worker, which reads the body against a deadline of its own.
// A slow or idle client therefore costs a socket, not a worker, until its
// head is in, and a head that does not arrive whole within its deadline is
// dropped. Routes, handlers and hooks are registered
// on the httplib::Server base as usual, except the post-routing handler,
// which this class uses itself.
class HttpEngine : public httplib::Server {
public:
    struct Limits {
        // From accept (or the first byte after an idle keep-alive wait) until
        // the head is in: the TLS handshake included.
        int headTimeoutMs = 10'000;
        // Open connections per client address (an IPv6 client by its /64).
        int connectionsPerAddress = 32;
        // Threads serving requests, started as they are needed.
        int maxWorkers = 512;
    };

    explicit HttpEngine(const Limits& limits);
    ~HttpEngine() override;
    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    // Serves HTTPS with this certificate chain and key (PEM); false when
    // they do not load or do not match.
    [[nodiscard]] bool loadTls(const std::string& certificateFile, const std::string& keyFile);
    // Listens on the host (a numeric address or a name); port 0 picks a free
    // one. The port, or -1.
    [[nodiscard]] int bindTo(const std::string& host, int port);
    // Requests for which `applies(method, path)` holds take turns per client
    // address: `perMinute` may go at once, then one every 60/perMinute
    // seconds, in the order they came. Waiting requests hold their
    // connection but no worker, and none is refused for waiting.
    void pace(std::function<bool(const std::string& method, const std::string& path)> applies, int perMinute);

    // Serves until halt(); a halt before serve() makes it return at once.
    void serve();
    // Stops accepting, lets the requests being served finish and returns
    // from serve(). Safe from any thread.
    void halt();

private:
    struct Connection;
    class ConnectionStream;
    struct Reactor;

    // Runs one request of the connection on the calling worker; whether the
    // connection may carry another.
    bool serveRequest(Connection& connection);

    Limits m_limits;
    std::unique_ptr<Reactor> m_reactor;
};

} // namespace kestrovalen::server
