#include "server/HttpEngine.h"

#include "server/RateLimiter.h"
#include "server/ServerContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kestrovalen::server {

namespace {

// A head that has not ended by this size is refused.
constexpr size_t headLimit = 64 * 1024;
// A body must arrive within the head's deadline plus its size at this rate
// (bytes per millisecond: 64 kB/s), so that a trickling body holds its
// worker only so long.
constexpr double bodyBytesPerMs = 64.0;
// Workers are started as requests need them, up to this many; a slow body
// then holds a thread of its own, not one that others wait for.
constexpr size_t initialWorkers = 4;
// Waits inside a worker look at a halt this often, and give up once a halt
// has let them wait this long.
constexpr int pollSliceMs = 250;
constexpr int haltGraceMs = 1000;
// Without a free descriptor, accepting pauses this long instead of spinning.
constexpr int acceptPauseMs = 100;
constexpr size_t maximumPacedAddresses = 100000;
constexpr int64_t paceSweepMs = 60 * 1000;
constexpr uint64_t listenerId = 0;
constexpr uint64_t wakeId = 1;

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Set by the post-routing hook for the answer being written on this worker.
thread_local bool answerCloses = false;

// A whole answer for a connection that is about to be closed.
std::string farewell(int status, const char* reason, const std::string& message)
{
    const std::string body = json {{"message", message}}.dump();
    std::string text = "HTTP/1.1 " + std::to_string(status) + ' ' + reason
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (status == 429 || status == 503)
        text += "Retry-After: 1\r\n";
    return text + "Connection: close\r\n\r\n" + body;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A plain-text Content-Length; absent for anything else.
std::optional<size_t> decimalLength(std::string_view text)
{
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + size_t(c - '0');
    }
    return value;
}

} // namespace

struct HttpEngine::Connection {
    enum class State { Handshake, Head, Idle, Parked, Working };

    uint64_t id = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    std::string ip;
    int port = 0;
    std::string key; // the address as limits count it
    State state = State::Head;
    bool registered = false;  // in the epoll set
    bool wantsWrite = false;  // the TLS layer waits to send
    int64_t sinceMs = 0;      // entered its present wait
    int64_t deadlineMs = 0;   // of its present wait; LLONG_MAX for none
    int served = 0;

    std::string buffer; // received, from the request being read or served on
    size_t offset = 0;  // first byte of buffer not yet consumed
    size_t scanned = 0; // searched for the head's end up to here
    // Known once the head is complete.
    size_t headEnd = 0;
    std::string method;
    std::string path;
    std::optional<size_t> bodyLength; // absent: chunked, malformed or repeated
    std::string paceSlot; // the queue it waits in, while parked
    // While a worker serves it.
    size_t consumed = 0;
    int64_t bodyDeadlineMs = 0;

    [[nodiscard]] bool handshaken() const { return state != State::Handshake; }
};

// The connection as httplib reads and writes it in a worker: the buffered
// request first, then the socket, with time limits.
class HttpEngine::ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(HttpEngine& engine, Connection& connection)
        : m_engine(engine)
        , m_connection(connection)
    {
    }

    bool is_readable() const override
    {
        return m_connection.offset < m_connection.buffer.size()
            || (m_connection.ssl && SSL_pending(m_connection.ssl) > 0) || wait(POLLIN, readDeadline());
    }
    bool is_writable() const override { return wait(POLLOUT, steadyMs() + ioTimeoutMs()); }

    ssize_t read(char* pointer, size_t size) override
    {
        Connection& c = m_connection;
        if (c.offset < c.buffer.size()) {
            const size_t n = std::min(size, c.buffer.size() - c.offset);
            std::memcpy(pointer, c.buffer.data() + c.offset, n);
            c.offset += n;
            c.consumed += n;
            return ssize_t(n);
        }
        const int64_t deadline = readDeadline();
        for (;;) {
            short want = POLLIN;
            if (c.ssl) {
                ERR_clear_error();
                const int n = SSL_read(c.ssl, pointer, int(std::min<size_t>(size, INT_MAX)));
                if (n > 0) {
                    c.consumed += size_t(n);
                    return n;
                }
                const int error = SSL_get_error(c.ssl, n);
                if (error == SSL_ERROR_ZERO_RETURN)
                    return 0;
                if (error == SSL_ERROR_WANT_WRITE)
                    want = POLLOUT;
                else if (error != SSL_ERROR_WANT_READ)
                    return fail();
            } else {
                const ssize_t n = ::recv(c.fd, pointer, size, 0);
                if (n > 0) {
                    c.consumed += size_t(n);
                    return n;
                }
                if (n == 0)
                    return 0;
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return fail();
            }
            if (!wait(want, deadline))
                return fail();
        }
    }

    // Writes everything or fails: httplib does not always look at a short
    // count.
    ssize_t write(const char* pointer, size_t size) override
    {
        Connection& c = m_connection;
        size_t done = 0;
        while (done < size) {
            short want = POLLOUT;
            if (c.ssl) {
                ERR_clear_error();
                const int n = SSL_write(c.ssl, pointer + done, int(std::min<size_t>(size - done, INT_MAX)));
                if (n > 0) {
                    done += size_t(n);
                    continue;
                }
                const int error = SSL_get_error(c.ssl, n);
                if (error == SSL_ERROR_WANT_READ)
                    want = POLLIN;
                else if (error != SSL_ERROR_WANT_WRITE)
                    return fail();
            } else {
                const ssize_t n = ::send(c.fd, pointer + done, size - done, MSG_NOSIGNAL);
                if (n > 0) {
                    done += size_t(n);
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    return fail();
            }
            if (!wait(want, steadyMs() + ioTimeoutMs()))
                return fail();
        }
        return ssize_t(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = m_connection.ip;
        port = m_connection.port;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        ip.clear();
        port = -1;
        if (::getsockname(m_connection.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        char host[NI_MAXHOST] = {};
        char service[NI_MAXSERV] = {};
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                          NI_NUMERICHOST | NI_NUMERICSERV)
            == 0) {
            ip = host;
            port = std::atoi(service);
        }
    }

    socket_t socket() const override { return m_connection.fd; }

    [[nodiscard]] bool failed() const { return m_failed; }

private:
    int64_t ioTimeoutMs() const
    {
        return std::max<int64_t>(1, int64_t(m_engine.read_timeout_sec_) * 1000 + m_engine.read_timeout_usec_ / 1000);
    }
    // Every read from the socket is a body's: each waits at most the read
    // time-out, and the whole body must come by its own deadline.
    int64_t readDeadline() const { return std::min(steadyMs() + ioTimeoutMs(), m_connection.bodyDeadlineMs); }

    ssize_t fail()
    {
        m_failed = true;
        return -1;
    }

    // Until the socket is ready for `events`; false at the deadline, on an
    // error, or when a halt has let it wait long enough.
    bool wait(short events, int64_t deadline) const;

    HttpEngine& m_engine;
    Connection& m_connection;
    mutable bool m_failed = false;
};

struct HttpEngine::Reactor {
    explicit Reactor(HttpEngine& engine)
        : engine(engine)
    {
        epoll = ::epoll_create1(EPOLL_CLOEXEC);
        wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epoll < 0 || wake < 0)
            throw std::runtime_error("cannot set up the connection reactor");
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = wakeId;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
        // Every connection is a descriptor: take what the system allows.
        rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            if (limit.rlim_cur < limit.rlim_max) {
                limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 20);
                ::setrlimit(RLIMIT_NOFILE, &limit);
                ::getrlimit(RLIMIT_NOFILE, &limit);
            }
            // Room for the database, blob files and the process itself.
            maxConnections = size_t(std::max<rlim_t>(16, limit.rlim_cur > 256 ? limit.rlim_cur - 256 : 16));
        }
    }

    ~Reactor()
    {
        for (auto& [id, connection] : connections)
            release(*connection);
        if (listener >= 0)
            ::close(listener);
        ::close(wake);
        ::close(epoll);
        if (tls)
            SSL_CTX_free(tls);
    }

    HttpEngine& engine;
    int epoll = -1;
    int wake = -1;
    int listener = -1;
    SSL_CTX* tls = nullptr;
    std::atomic<bool> stopping {false};
    size_t maxConnections = 1024;

    // Reactor thread only.
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    std::unordered_map<std::string, std::vector<Connection*>> byAddress;
    struct Timer {
        int64_t at;
        uint64_t id;
        bool operator>(const Timer& other) const { return at > other.at; }
    };
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
    uint64_t nextId = 2;
    int working = 0;
    bool draining = false;
    bool acceptPaused = false;
    int64_t acceptResumesMs = 0;
    int64_t headTimeoutMs = 10'000;
    int64_t idleTimeoutMs = 5'000;

    // Paced requests, per address: a bucket and the requests waiting on it.
    std::function<bool(const std::string&, const std::string&)> paced;
    double paceBurst = 1;
    double pacePerMs = 1;
    struct Pace {
        double tokens = 0;
        int64_t updatedMs = 0;
        std::deque<Connection*> waiting;
    };
    std::unordered_map<std::string, Pace> paces;
    int64_t nextSweepMs = 0;

    // Shared with the workers.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Connection*> work;
    std::vector<std::pair<Connection*, bool>> finished;
    bool workersExit = false;
    size_t idleWorkers = 0;
    size_t maxWorkers = 512;
    std::vector<std::thread> workers;

    void signal() const
    {
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    // Descriptor and TLS state, without any bookkeeping.
    static void release(Connection& c)
    {
        if (c.ssl)
            SSL_free(c.ssl);
        c.ssl = nullptr;
        if (c.fd >= 0)
            ::close(c.fd);
        c.fd = -1;
    }

    void watch(Connection& c, uint32_t events)
    {
        epoll_event event {};
        event.events = events;
        event.data.u64 = c.id;
        ::epoll_ctl(epoll, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &event);
        c.registered = true;
    }

    void unwatch(Connection& c)
    {
        if (c.registered)
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        c.registered = false;
    }

    void reading(Connection& c) { watch(c, EPOLLIN | EPOLLRDHUP | (c.wantsWrite ? uint32_t(EPOLLOUT) : 0u)); }

    void setDeadline(Connection& c, int64_t at)
    {
        c.deadlineMs = at;
        if (at != LLONG_MAX)
            timers.push(Timer {at, c.id});
    }

    void enter(Connection& c, Connection::State state, int64_t now, int64_t timeout)
    {
        c.state = state;
        c.sinceMs = now;
        setDeadline(c, timeout == LLONG_MAX ? LLONG_MAX : now + timeout);
    }

    // Closes the connection, first sending `last` where it can still be
    // read. Best effort: a client that sent more than was read may see a
    // reset instead.
    void close(Connection& c, const std::string& last = {})
    {
        if (!last.empty() && c.handshaken()) {
            if (c.ssl) {
                ERR_clear_error();
                (void)SSL_write(c.ssl, last.data(), int(last.size()));
            } else {
                (void)!::send(c.fd, last.data(), last.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            ::shutdown(c.fd, SHUT_WR);
        }
        if (c.ssl && c.handshaken()) {
            ERR_clear_error();
            (void)SSL_shutdown(c.ssl);
        }
        unwatch(c);
        if (c.state == Connection::State::Parked)
            leaveQueue(c);
        auto found = byAddress.find(c.key);
        if (found != byAddress.end()) {
            auto& list = found->second;
            list.erase(std::remove(list.begin(), list.end(), &c), list.end());
            if (list.empty())
                byAddress.erase(found);
        }
        release(c);
        connections.erase(c.id);
    }

    // Caller holds the mutex.
    void startWorker() { workers.emplace_back([this] { workerLoop(); }); }

    void workerLoop()
    {
        for (;;) {
            Connection* c = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++idleWorkers;
                ready.wait(lock, [this] { return !work.empty() || workersExit; });
                --idleWorkers;
                if (work.empty())
                    return;
                c = work.front();
                work.pop_front();
            }
            bool again = false;
            try {
                again = engine.serveRequest(*c);
            } catch (...) {
                again = false;
            }
            {
                const std::lock_guard<std::mutex> guard(mutex);
                finished.emplace_back(c, again);
            }
            signal();
        }
    }

    void dispatch(Connection& c)
    {
        unwatch(c);
        c.state = Connection::State::Working;
        c.deadlineMs = LLONG_MAX;
        ++working;
        {
            const std::lock_guard<std::mutex> guard(mutex);
            work.push_back(&c);
            if (work.size() > idleWorkers && workers.size() < maxWorkers)
                startWorker();
        }
        ready.notify_one();
    }

    // Back from a worker: ready for the next request on it, or closed.
    void collect(int64_t now)
    {
        std::vector<std::pair<Connection*, bool>> done;
        {
            const std::lock_guard<std::mutex> guard(mutex);
            done.swap(finished);
        }
        for (auto [c, again] : done) {
            --working;
            if (!again || draining) {
                close(*c);
                continue;
            }
            c->buffer.erase(0, c->offset);
            c->offset = 0;
            c->scanned = 0;
            c->headEnd = 0;
            c->method.clear();
            c->path.clear();
            c->bodyLength.reset();
            c->wantsWrite = false;
            if (c->buffer.empty())
                enter(*c, Connection::State::Idle, now, idleTimeoutMs);
            else
                enter(*c, Connection::State::Head, now, headTimeoutMs);
            reading(*c);
            // Pipelined bytes, or bytes the TLS layer holds, raise no event.
            advance(*c, now);
        }
    }

    // Finds the head's end and reads what the reactor needs from it.
    bool headComplete(Connection& c)
    {
        if (c.headEnd)
            return true;
        const size_t from = std::max(c.offset, c.scanned >= 3 ? c.scanned - 3 : size_t(0));
        const size_t end = c.buffer.find("\r\n\r\n", from);
        if (end == std::string::npos) {
            c.scanned = c.buffer.size();
            return false;
        }
        c.headEnd = end + 4;
        const std::string_view head(c.buffer.data() + c.offset, c.headEnd - c.offset);
        const size_t lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        const size_t firstSpace = line.find(' ');
        if (firstSpace != std::string_view::npos) {
            c.method = std::string(line.substr(0, firstSpace));
            const std::string_view rest = line.substr(firstSpace + 1);
            const std::string_view target = rest.substr(0, rest.find(' '));
            c.path = httplib::detail::decode_url(std::string(target.substr(0, target.find('?'))), false);
        }
        bool lengthSeen = false;
        bool unknownLength = false;
        size_t length = 0;
        size_t position = lineEnd + 2;
        while (position < head.size()) {
            const size_t next = head.find("\r\n", position);
            const std::string_view field = head.substr(position, next - position);
            position = next + 2;
            const size_t colon = field.find(':');
            if (colon == std::string_view::npos)
                continue;
            const std::string_view name = field.substr(0, colon);
            const std::string_view value = trimmed(field.substr(colon + 1));
            if (equalsIgnoringCase(name, "Content-Length")) {
                const auto parsed = decimalLength(value);
                unknownLength = unknownLength || lengthSeen || !parsed;
                lengthSeen = true;
                length = parsed.value_or(0);
            } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
                unknownLength = true;
            }
        }
        if (!unknownLength)
            c.bodyLength = length;
        return true;
    }

    // True when TLS only waits for the socket, which is then watched for
    // what it waits on; false when the connection failed.
    bool waitsForTls(Connection& c, int error)
    {
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            return false;
        const bool wantsWrite = error == SSL_ERROR_WANT_WRITE;
        if (wantsWrite != c.wantsWrite) {
            c.wantsWrite = wantsWrite;
            reading(c);
        }
        return true;
    }

    // Moves a connection that waits for its request as far as its bytes go.
    void advance(Connection& c, int64_t now)
    {
        if (c.state == Connection::State::Handshake) {
            ERR_clear_error();
            const int result = SSL_do_handshake(c.ssl);
            if (result != 1) {
                if (!waitsForTls(c, SSL_get_error(c.ssl, result)))
                    close(c);
                return;
            }
            // The head's deadline runs on from accept.
            c.state = Connection::State::Head;
            if (c.wantsWrite) {
                c.wantsWrite = false;
                reading(c);
            }
        }
        // The body is left to the worker: a refusal that needs only the head
        // goes out before the client sends any of it.
        while (!headComplete(c)) {
            if (c.buffer.size() - c.offset >= headLimit) {
                close(c, farewell(431, "Request Header Fields Too Large", messages::badRequest));
                return;
            }
            char chunk[16 * 1024];
            ssize_t n = 0;
            if (c.ssl) {
                ERR_clear_error();
                const int result = SSL_read(c.ssl, chunk, int(sizeof chunk));
                if (result <= 0) {
                    if (!waitsForTls(c, SSL_get_error(c.ssl, result)))
                        close(c);
                    return;
                }
                n = result;
            } else {
                n = ::recv(c.fd, chunk, sizeof chunk, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return;
                if (n <= 0) {
                    close(c);
                    return;
                }
            }
            if (c.state == Connection::State::Idle)
                enter(c, Connection::State::Head, now, headTimeoutMs);
            c.buffer.append(chunk, size_t(n));
        }
        if (paced && paced(c.method, c.path))
            admit(c, now);
        else
            dispatch(c);
    }

    Pace& paceOf(const std::string& slot, int64_t now)
    {
        Pace& pace = paces.try_emplace(slot, Pace {paceBurst, now, {}}).first->second;
        if (now > pace.updatedMs)
            pace.tokens = std::min(paceBurst, pace.tokens + double(now - pace.updatedMs) * pacePerMs);
        pace.updatedMs = std::max(pace.updatedMs, now);
        return pace;
    }

    // Past this many addresses, new ones share one bucket rather than grow
    // the table.
    std::string slotFor(const Connection& c) const
    {
        return paces.count(c.key) || paces.size() < maximumPacedAddresses ? c.key : std::string();
    }

    // Sends a paced request on now when its address has a turn left, else
    // puts it at the end of the address's queue.
    void admit(Connection& c, int64_t now)
    {
        c.paceSlot = slotFor(c);
        Pace& pace = paceOf(c.paceSlot, now);
        if (pace.waiting.empty() && pace.tokens >= 1.0) {
            pace.tokens -= 1.0;
            dispatch(c);
            return;
        }
        c.state = Connection::State::Parked;
        c.sinceMs = now;
        c.deadlineMs = LLONG_MAX;
        // Nothing more is read meanwhile; only a hang-up is heard.
        watch(c, EPOLLRDHUP);
        pace.waiting.push_back(&c);
        if (pace.waiting.size() == 1)
            scheduleTurn(pace);
    }

    void scheduleTurn(Pace& pace)
    {
        Connection& front = *pace.waiting.front();
        const double missing = std::max(0.0, 1.0 - pace.tokens);
        setDeadline(front, pace.updatedMs + int64_t(std::ceil(missing / pacePerMs)));
    }

    // The first waiting request of an address reached its turn.
    void takeTurn(Connection& c, int64_t now)
    {
        Pace& pace = paceOf(c.paceSlot, now);
        if (pace.waiting.empty() || pace.waiting.front() != &c)
            return;
        if (pace.tokens < 1.0) {
            scheduleTurn(pace);
            return;
        }
        pace.tokens -= 1.0;
        pace.waiting.pop_front();
        dispatch(c);
        if (!pace.waiting.empty())
            scheduleTurn(pace);
    }

    void leaveQueue(Connection& c)
    {
        auto found = paces.find(c.paceSlot);
        if (found == paces.end())
            return;
        auto& waiting = found->second.waiting;
        const bool wasFront = !waiting.empty() && waiting.front() == &c;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), &c), waiting.end());
        if (wasFront && !waiting.empty())
            scheduleTurn(found->second);
    }

    void sweepPaces(int64_t now)
    {
        for (auto it = paces.begin(); it != paces.end();) {
            Pace& pace = it->second;
            if (now > pace.updatedMs)
                pace.tokens = std::min(paceBurst, pace.tokens + double(now - pace.updatedMs) * pacePerMs);
            pace.updatedMs = std::max(pace.updatedMs, now);
            it = pace.waiting.empty() && pace.tokens >= paceBurst ? paces.erase(it) : std::next(it);
        }
    }

    // The connection of the address that is cheapest to drop to make room:
    // the longest idle, else the one longest on its head.
    Connection* evictable(const std::vector<Connection*>& list) const
    {
        Connection* best = nullptr;
        for (Connection* c : list) {
            const bool idle = c->state == Connection::State::Idle;
            const bool reading = c->state == Connection::State::Head || c->state == Connection::State::Handshake;
            if (!idle && !reading)
                continue;
            const bool bestIdle = best && best->state == Connection::State::Idle;
            if (!best || (idle && !bestIdle) || (idle == bestIdle && c->sinceMs < best->sinceMs))
                best = c;
        }
        return best;
    }

    static void turnAway(int fd, bool plain, int status, const char* reason, const std::string& message)
    {
        if (plain) {
            const std::string answer = farewell(status, reason, message);
            (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(fd, SHUT_WR);
        }
        ::close(fd);
    }

    void acceptAll(int64_t now)
    {
        for (;;) {
            sockaddr_storage address {};
            socklen_t length = sizeof address;
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
                    acceptPaused = true;
                    acceptResumesMs = now + acceptPauseMs;
                }
                return;
            }
            char host[NI_MAXHOST] = {};
            char service[NI_MAXSERV] = {};
            ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                          NI_NUMERICHOST | NI_NUMERICSERV);
            std::string key = RateLimiter::clientKey(host);
            if (connections.size() >= maxConnections) {
                turnAway(fd, !tls, 503, "Service Unavailable", messages::busy);
                continue;
            }
            const auto sameAddress = byAddress.find(key);
            if (sameAddress != byAddress.end()
                && sameAddress->second.size() >= size_t(std::max(1, engine.m_limits.connectionsPerAddress))) {
                // Idle and slow connections make room; only requests being
                // served or waiting their turn hold the address's places.
                if (Connection* victim = evictable(sameAddress->second)) {
                    close(*victim);
                } else {
                    turnAway(fd, !tls, 429, "Too Many Requests", messages::tooManyRequests);
                    continue;
                }
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto connection = std::make_unique<Connection>();
            Connection& c = *connection;
            c.id = nextId++;
            c.fd = fd;
            c.ip = host;
            c.port = std::atoi(service);
            c.key = std::move(key);
            if (tls) {
                c.ssl = SSL_new(tls);
                if (!c.ssl || SSL_set_fd(c.ssl, fd) != 1) {
                    release(c);
                    continue;
                }
                SSL_set_accept_state(c.ssl);
            }
            connections.emplace(c.id, std::move(connection));
            byAddress[c.key].push_back(&c);
            enter(c, tls ? Connection::State::Handshake : Connection::State::Head, now, headTimeoutMs);
            reading(c);
        }
    }

    void expire(int64_t now)
    {
        while (!timers.empty() && timers.top().at <= now) {
            const Timer timer = timers.top();
            timers.pop();
            const auto found = connections.find(timer.id);
            if (found == connections.end() || found->second->deadlineMs != timer.at)
                continue;
            Connection& c = *found->second;
            switch (c.state) {
            case Connection::State::Parked:
                takeTurn(c, now);
                break;
            case Connection::State::Head:
                // Only a client that began a request hears why it ends.
                close(c, c.buffer.size() > c.offset ? farewell(408, "Request Timeout", messages::requestTimeout)
                                                    : std::string());
                break;
            case Connection::State::Handshake:
            case Connection::State::Idle:
                close(c);
                break;
            case Connection::State::Working:
                break;
            }
        }
    }

    int waitMs(int64_t now)
    {
        while (!timers.empty()) {
            const auto found = connections.find(timers.top().id);
            if (found != connections.end() && found->second->deadlineMs == timers.top().at)
                break;
            timers.pop();
        }
        int64_t until = std::min(now + 1000, nextSweepMs);
        if (!timers.empty())
            until = std::min(until, timers.top().at);
        if (acceptPaused)
            until = std::min(until, acceptResumesMs);
        return int(std::max<int64_t>(0, until - now));
    }

    void beginDrain()
    {
        draining = true;
        if (listener >= 0) {
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
            ::close(listener);
            listener = -1;
        }
        // Streaming answers end at a halt.
        engine.svr_sock_ = INVALID_SOCKET;
        std::vector<Connection*> waiting;
        for (auto& [id, connection] : connections) {
            if (connection->state != Connection::State::Working)
                waiting.push_back(connection.get());
        }
        for (Connection* c : waiting)
            close(*c);
    }

    void run()
    {
        const int64_t started = steadyMs();
        nextSweepMs = started + paceSweepMs;
        if (listener >= 0 && !stopping) {
            epoll_event event {};
            event.events = EPOLLIN;
            event.data.u64 = listenerId;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
        }
        maxWorkers = size_t(std::max(1, engine.m_limits.maxWorkers));
        {
            const std::lock_guard<std::mutex> guard(mutex);
            while (workers.size() < std::min(initialWorkers, maxWorkers))
                startWorker();
        }
        std::vector<epoll_event> events(256);
        for (;;) {
            if (stopping && !draining)
                beginDrain();
            if (draining && working == 0)
                break;
            const int count = ::epoll_wait(epoll, events.data(), int(events.size()), waitMs(steadyMs()));
            const int64_t now = steadyMs();
            for (int i = 0; i < count; ++i) {
                const epoll_event& event = events[size_t(i)];
                // The event is packed: its id is copied out, not bound by reference.
                const uint64_t id = event.data.u64;
                if (id == wakeId) {
                    uint64_t value = 0;
                    (void)!::read(wake, &value, sizeof value);
                    continue;
                }
                if (id == listenerId) {
                    if (!draining)
                        acceptAll(now);
                    continue;
                }
                const auto found = connections.find(id);
                if (found == connections.end())
                    continue;
                Connection& c = *found->second;
                if (c.state == Connection::State::Working)
                    continue;
                if (c.state == Connection::State::Parked || (event.events & EPOLLERR)) {
                    close(c);
                    continue;
                }
                advance(c, now);
            }
            collect(now);
            expire(now);
            if (acceptPaused && now >= acceptResumesMs && !draining) {
                acceptPaused = false;
                epoll_event event {};
                event.events = EPOLLIN;
                event.data.u64 = listenerId;
                ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
            }
            if (now >= nextSweepMs) {
                sweepPaces(now);
                nextSweepMs = now + paceSweepMs;
            }
        }
        {
            const std::lock_guard<std::mutex> guard(mutex);
            workersExit = true;
        }
        ready.notify_all();
        // No worker starts another once the exit is set.
        for (auto& worker : workers)
            worker.join();
        workers.clear();
    }
};

bool HttpEngine::ConnectionStream::wait(short events, int64_t deadline) const
{
    int64_t haltedAt = 0;
    for (;;) {
        const int64_t now = steadyMs();
        if (m_engine.m_reactor->stopping) {
            haltedAt = haltedAt ? haltedAt : now;
            if (now - haltedAt >= haltGraceMs)
                return false;
        }
        if (now >= deadline)
            return false;
        pollfd entry {m_connection.fd, events, 0};
        const int result = ::poll(&entry, 1, int(std::min<int64_t>(deadline - now, pollSliceMs)));
        if (result > 0)
            return (entry.revents & (POLLERR | POLLNVAL)) == 0 || (entry.revents & events);
        if (result < 0 && errno != EINTR)
            return false;
    }
}

HttpEngine::HttpEngine(const Limits& limits)
    : m_limits(limits)
    , m_reactor(std::make_unique<Reactor>(*this))
{
    m_reactor->headTimeoutMs = std::max(1, limits.headTimeoutMs);
    set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        answerCloses = response.get_header_value("Connection") == "close";
    });
}

HttpEngine::~HttpEngine()
{
    halt();
    m_reactor.reset();
    svr_sock_ = INVALID_SOCKET;
}

bool HttpEngine::loadTls(const std::string& certificateFile, const std::string& keyFile)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context)
        return false;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(context) != 1) {
        SSL_CTX_free(context);
        return false;
    }
    if (m_reactor->tls)
        SSL_CTX_free(m_reactor->tls);
    m_reactor->tls = context;
    return true;
}

int HttpEngine::bindTo(const std::string& host, int port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* ai = results; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(results);
    if (fd < 0)
        return -1;
    sockaddr_storage bound {};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    const int boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (m_reactor->listener >= 0)
        ::close(m_reactor->listener);
    m_reactor->listener = fd;
    // httplib ends streamed answers once this is invalid.
    svr_sock_ = fd;
    return boundPort;
}

void HttpEngine::pace(std::function<bool(const std::string&, const std::string&)> applies, int perMinute)
{
    m_reactor->paced = std::move(applies);
    m_reactor->paceBurst = std::max(1, perMinute);
    m_reactor->pacePerMs = double(std::max(1, perMinute)) / 60000.0;
}

void HttpEngine::serve()
{
    m_reactor->idleTimeoutMs = std::max<int64_t>(1, int64_t(keep_alive_timeout_sec_) * 1000);
    m_reactor->run();
}

void HttpEngine::halt()
{
    if (m_reactor) {
        m_reactor->stopping = true;
        m_reactor->signal();
    }
}

bool HttpEngine::serveRequest(Connection& c)
{
    ConnectionStream stream(*this, c);
    c.consumed = 0;
    const size_t headBytes = c.headEnd - c.offset;
    const size_t body = c.bodyLength.value_or(0);
    c.bodyDeadlineMs = steadyMs() + m_limits.headTimeoutMs + int64_t(double(body) / bodyBytesPerMs);
    const bool last = ++c.served >= int(std::min<size_t>(keep_alive_max_count_, INT_MAX)) || m_reactor->stopping;
    bool closedByClient = false;
    answerCloses = false;
    const bool written = process_request(stream, last, closedByClient, nullptr);
    // A request whose body was not read to its end leaves bytes that would
    // be taken for the next request.
    const bool wholeRequestRead = c.bodyLength && c.consumed == headBytes + body;
    return written && !closedByClient && !last && !answerCloses && !stream.failed() && wholeRequestRead;
}

} // namespace kestrovalen::server
