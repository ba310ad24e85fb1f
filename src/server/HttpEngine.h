#pragma once

#include "server/Http.h"

#include "kit/network/Household.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrovalen::server {

// HTTP/1.1 on Boost.Beast over Asio: a few network threads read heads and
// bodies, which Beast's parser frames, and write answers without ever
// waiting on one client; a small pool of workers runs the routes once a
// request is complete. A slow or idle client therefore costs a socket and a
// few kilobytes, never a thread.
class HttpEngine {
public:
    struct Limits {
        // From accept (or the first byte after an idle keep-alive wait) until
        // the head is in: the TLS handshake included.
        int headTimeoutMs = 10'000;
        // The longest silence between two reads of a body, and between two
        // writes of an answer: not a total, so a slow but steady link is
        // served however long it takes.
        int bodyTimeoutMs = 60'000;
        int writeTimeoutMs = 60'000;
        // What a body must bring in each window of its arrival, on average
        // per second (0: no such floor); slow links that keep moving pass.
        int minBodyBytesPerSecond = 1024;
        int bodyRateWindowMs = 30'000;
        // How long a kept-alive connection may wait for its next request.
        int idleTimeoutMs = 5'000;
        // Open connections per client address (an IPv6 client by its /64):
        // a household's computers each sending what a sync sends at once,
        // twice over for what else they ask meanwhile (a file opened, a
        // sign-in) and the connections they are still closing.
        int connectionsPerAddress = int(2 * householdComputers * requestsAtOnce);
        // Open connections in all; 0: as many as the descriptor limit allows.
        int maxConnections = 0;
        // Threads that run routes.
        int workers = 8;
        // After a halt, requests being answered get this long before their
        // connections are cut; whatever still holds the run after that gets
        // the last resort before it is stopped regardless.
        int haltGraceMs = 1000;
        int haltLastResortMs = 1000;
        // The most bytes all bodies held in memory may take together, counted
        // as they arrive. When it is short, the slowest body of an address or
        // account over its share is pushed out (503), or the body that does
        // not fit its own share.
        uint64_t bodyBudgetBytes = 64 * 1024 * 1024;
        // The most bytes all connections may hold together, bodies included:
        // heads, parsed fields, answers being written, TLS buffers. Past it,
        // whoever a full server would push out for a place goes; the places
        // are at most this over what one connection holds at least.
        uint64_t memoryBudgetBytes = 192 * 1024 * 1024;
        // Peers whose X-Forwarded-For names the client: addresses, or
        // networks written as ADDRESS/LENGTH.
        std::vector<std::string> trustedProxies;
    };

    // What the engine asks of the application.
    struct Service {
        // On the head alone, before any body is read: fills the answer and
        // returns false to refuse. Must be quick; runs on a network thread.
        std::function<bool(const Request&, Response&)> screen;
        // Checks the credential a route asks for before its body is read;
        // runs on a worker, so it may use the database. Names in `holder`
        // whom the body counts against (an account, say); fills the answer
        // and returns false to refuse.
        std::function<bool(const Request&, Credential, Response&, std::string& holder)> admit;
        // The routes, with the bodies they take: an upload is received in a
        // file, any other body in memory.
        const Router* router = nullptr;
        // Answers a whole request on the network thread, when that needs
        // neither the disk nor the database; false hands it to a worker.
        // Must be quick. May be left empty.
        std::function<bool(const Request&, Response&)> answerAtOnce;
        // An answer for a request no route takes, or a route's failure.
        std::function<void(const Request&, Response&)> fallback;
        // Called once the answer is complete, before it is sent.
        std::function<void(const Request&, const Response&)> log;
        // Where uploads and spilled bodies are received.
        const BlobStore* store = nullptr;
    };

    HttpEngine(const Limits& limits, Service service);
    ~HttpEngine();
    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    // Serves HTTPS with this certificate chain and key (PEM); false when
    // they do not load or do not match.
    [[nodiscard]] bool loadTls(const std::string& certificateFile, const std::string& keyFile);
    // Listens on the host (a numeric address or a name); port 0 picks a free
    // one. The port, or -1.
    [[nodiscard]] int bindTo(const std::string& host, int port);
    // Requests for which `applies` holds take turns per client address:
    // `perMinute` may go at once, then one every 60/perMinute seconds, in
    // the order they came. Waiting requests hold their connection but no
    // worker, and none is refused for waiting; like any connection, a
    // waiting one can be pushed out of a full server (503).
    void pace(std::function<bool(const Request&)> applies, int perMinute);

    // The bytes held for bodies in memory now, and the most ever held at
    // once.
    [[nodiscard]] uint64_t bodyBytesHeld() const;
    [[nodiscard]] uint64_t bodyBytesPeak() const;
    // What the connections hold now, as admission counts it.
    struct Accounting {
        uint64_t bodyBytes = 0;
        // Of the bodies in memory, by client address and by whom their
        // credential names.
        std::map<std::string, uint64_t> bodyByAddress;
        std::map<std::string, uint64_t> bodyByHolder;
        // Counted connections, those of them whose body is arriving, and
        // the places there are.
        size_t places = 0;
        size_t bodiesArriving = 0;
        size_t maxPlaces = 0;
        // Of those, requests whose route a worker runs, whole requests
        // waiting for a worker, and requests waiting for their turn (in the
        // sign-in pacer or the password queue).
        size_t running = 0;
        size_t queued = 0;
        size_t waiting = 0;
        // What the connections hold besides their bodies, and the most that
        // they, the leaving ones and the bodies held at once.
        uint64_t connectionBytes = 0;
        uint64_t memoryPeak = 0;
        // Connections pushed out or turned away whose descriptors are not yet
        // closed, and what they hold; the most that those closed at once,
        // past the reserve for leaving ones, held at once.
        size_t leaving = 0;
        uint64_t leavingBytes = 0;
        uint64_t closingPeak = 0;
    };
    [[nodiscard]] Accounting accounting() const;
    // Connections not yet ended, counted or not.
    [[nodiscard]] size_t openConnections() const;

    // Serves until halt(); a halt before serve() makes it return at once.
    // False when the halt had to stop work that was still pending after
    // every connection had been cut.
    bool serve();
    // Stops accepting, lets the requests being served finish and returns
    // from serve(). Safe from any thread.
    void halt();

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};

} // namespace kestrovalen::server
