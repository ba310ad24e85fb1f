#include "server/HttpEngine.h"

#include "server/AddressRange.h"
#include "server/Pacer.h"
#include "server/RateLimiter.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/intrusive/list.hpp>

#include <openssl/ssl.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace kestrovalen::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// A head that has not ended by this size is refused.
constexpr size_t headLimit = 64 * 1024;
// No route's address comes near this; longer ones are refused before any
// part of the request is looked at.
constexpr size_t targetLimit = 8 * 1024;
// Answers are written in pieces of this size; bodies are read in smaller
// ones, as many connections may be waiting for theirs at once.
constexpr size_t pieceSize = 64 * 1024;
constexpr size_t bodyPieceSize = 16 * 1024;
// What one connection sends from a file before the others on its thread
// get their turn.
constexpr size_t sendfileTurn = 1024 * 1024;
// What a refused request may still send, read and thrown away so that its
// client hears the refusal instead of a reset.
constexpr uint64_t drainLimit = 64 * 1024 * 1024;
constexpr int maxRequestsPerConnection = 1000;
// Connections taken from the listen queue in one go, and welcomed in one
// turn of the network threads.
constexpr int acceptBatch = 1024;
constexpr int welcomeBatch = 128;
constexpr int networkThreads = 2;
// The kernel's buffer for what a connection has not yet taken, fixed rather
// than grown to megabytes for each: a crowd of readers who never read would
// otherwise hold gigabytes of the machine's memory, and the server's time
// in allocating them.
constexpr size_t sendBufferBytes = 256 * 1024;

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether head bytes hold what a strict reader refuses but Beast would wait
// on or take: a NUL, a bare CR or LF, or a folded line. Looks again from one
// byte before `from`, where the bytes not yet looked at begin.
bool looseHead(std::string_view head, size_t from)
{
    for (size_t i = from > 0 ? from - 1 : 0; i < head.size(); ++i) {
        const char c = head[i];
        const bool last = i + 1 == head.size();
        if (c == '\0' || (c == '\r' && !last && head[i + 1] != '\n'))
            return true;
        if (c == '\n' && (i == 0 || head[i - 1] != '\r' || (!last && (head[i + 1] == ' ' || head[i + 1] == '\t'))))
            return true;
    }
    return false;
}

// A body as Beast frames it, handed on to where its route keeps it: the
// file of an upload, or memory the budget made room for.
struct PassedBody {
    struct value_type {
        std::string* memory = nullptr;
        BlobStore::Incoming* file = nullptr;
        uint64_t taken = 0;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body)
            : m_body(body)
        {
        }

        void init(const boost::optional<std::uint64_t>&, error_code& error) { error = {}; }

        template <class Buffers>
        size_t put(const Buffers& buffers, error_code& error)
        {
            error = {};
            size_t n = 0;
            for (const net::const_buffer piece : beast::buffers_range_ref(buffers)) {
                const char* data = static_cast<const char*>(piece.data());
                if (m_body.file)
                    m_body.file->append(data, piece.size());
                else if (m_body.memory)
                    m_body.memory->append(data, piece.size());
                n += piece.size();
            }
            m_body.taken += n;
            return n;
        }

        void finish(error_code& error) { error = {}; }

    private:
        value_type& m_body;
    };
};

// Where a connection is. Only Running, a request a worker runs, cannot be
// pushed out to make room; every other phase counts against its address and
// can be.
enum class Phase {
    Idle, // between requests
    Head, // a head arriving, or the TLS handshake
    Waiting, // a whole head waiting for its turn in the pacer
    Body, // a body arriving
    Queued, // a whole request waiting for a worker
    Running, // a worker runs its route or checks its credential
    Answer, // its answer being written
};

} // namespace

// One connection's shared bookkeeping, guarded by the registry's mutex.
struct SessionBase : std::enable_shared_from_this<SessionBase> {
    virtual ~SessionBase() = default;
    // Closes at once; posted onto the session's own strand.
    virtual void abortSoon() = 0;
    // Pushed out to make room, in `phase`: a request is answered 503, an
    // idle connection or an answer under way is closed. Posted onto the
    // session's strand.
    virtual void evict(Phase phase) = 0;

    std::string key;
    Phase phase = Phase::Head;
    int64_t since = 0;
    bool registered = false;
    // Its address's connections, while it counts against them.
    const std::vector<SessionBase*>* peers = nullptr;
    // Its place in the line of its phase, oldest first, while it counts.
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> inLine;
    // Of the body arriving: read without the registry's lock.
    std::atomic<uint64_t> bodyReceived {0};
};

struct HttpEngine::Core : std::enable_shared_from_this<HttpEngine::Core> {
    Core(const Limits& limits, Service service)
        : limits(limits)
        , service(std::move(service))
        , workers(size_t(std::max(1, limits.workers)))
        , pacer(io)
        , haltStrand(net::make_strand(io))
        , haltTimer(haltStrand)
        , door(net::make_strand(io))
    {
        shortestTimeout = std::chrono::milliseconds(std::max(1, std::min({limits.headTimeoutMs, limits.bodyTimeoutMs,
                                                                          limits.writeTimeoutMs, limits.idleTimeoutMs})));
        // Each exactly as written: a proxy's neighbours on its network are
        // clients like any other.
        for (const std::string& proxy : limits.trustedProxies) {
            if (auto range = AddressRange::parse(proxy))
                trusted.push_back(*range);
        }
        // Every connection is a descriptor: take what the system allows.
        rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            if (limit.rlim_cur < limit.rlim_max) {
                limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 20);
                ::setrlimit(RLIMIT_NOFILE, &limit);
                ::getrlimit(RLIMIT_NOFILE, &limit);
            }
            // Room for the database, blob files and the process itself, and
            // for the connections accepted but not yet welcomed.
            const size_t descriptors = size_t(std::max<rlim_t>(32, limit.rlim_cur > 256 ? limit.rlim_cur - 256 : 32));
            arrivalLimit = std::clamp<size_t>(descriptors / 8, 8, acceptBatch);
            maxConnections = descriptors - arrivalLimit;
        }
        if (limits.maxConnections > 0)
            maxConnections = std::min(maxConnections, size_t(limits.maxConnections));
    }

    Limits limits;
    Service service;
    net::io_context io;
    net::thread_pool workers;
    std::optional<ssl::context> tls;
    std::optional<tcp::acceptor> acceptor;
    std::vector<AddressRange> trusted;
    std::function<bool(const Request&)> paced;
    Pacer pacer;
    std::atomic<bool> stopping {false};
    std::atomic<bool> cutShort {false};
    size_t maxConnections = 1024;
    std::chrono::milliseconds shortestTimeout {1000};
    // The grace of a halt; cancelled as soon as the last connection is gone.
    net::strand<net::io_context::executor_type> haltStrand;
    net::steady_timer haltTimer;

    // Connections by client address, for the caps; `live` also holds those
    // no longer counted (turned away, evicted), so that a halt reaches all.
    std::mutex registryMutex;

    // Bytes held for bodies in memory, reserved in whole before the first
    // byte is read.
    std::atomic<uint64_t> bodyBytes {0};
    std::atomic<uint64_t> bodyBytesPeak {0};

    bool holdBody(uint64_t size)
    {
        uint64_t held = bodyBytes.load();
        do {
            if (size > limits.bodyBudgetBytes || held > limits.bodyBudgetBytes - size)
                return false;
        } while (!bodyBytes.compare_exchange_weak(held, held + size));
        uint64_t peak = bodyBytesPeak.load();
        while (held + size > peak && !bodyBytesPeak.compare_exchange_weak(peak, held + size)) {
        }
        return true;
    }

    void releaseBody(uint64_t& size)
    {
        bodyBytes.fetch_sub(size);
        size = 0;
    }
    std::unordered_set<SessionBase*> live;
    std::unordered_set<SessionBase*> sessions;
    std::unordered_map<std::string, std::vector<SessionBase*>> byKey;

    // The counted connections by phase, each line in the order they entered
    // it, so the oldest first: a full server finds whom to push out without
    // looking at every connection. A whole request waiting for a worker and
    // one a worker runs stand in no line.
    using Line = boost::intrusive::list<
        SessionBase, boost::intrusive::member_hook<SessionBase, decltype(SessionBase::inLine), &SessionBase::inLine>,
        boost::intrusive::constant_time_size<false>>;
    Line idleLine;
    Line earlyLine; // heads and waits in the pacer
    Line answerLine;
    Line bodyLine;

    Line* lineOf(Phase phase)
    {
        switch (phase) {
        case Phase::Idle: return &idleLine;
        case Phase::Head:
        case Phase::Waiting: return &earlyLine;
        case Phase::Answer: return &answerLine;
        case Phase::Body: return &bodyLine;
        case Phase::Queued:
        case Phase::Running: return nullptr;
        }
        return nullptr;
    }

    // Caller holds the registry lock.
    void place(SessionBase& session, Phase phase)
    {
        session.phase = phase;
        session.since = steadyMs();
        session.inLine.unlink();
        Line* line = lineOf(phase);
        if (session.registered && line)
            line->push_back(session);
    }

    // Counts a connection under `key`. Caller holds the registry lock.
    void list(SessionBase& session, const std::string& key)
    {
        session.key = key;
        if (key.empty())
            return;
        auto& peers = byKey[key];
        peers.push_back(&session);
        session.peers = &peers;
    }

    // Connections accepted but not yet welcomed, by address. The listen
    // queue is taken in large batches and welcomed a few at a time, one per
    // address in turn, those holding the fewest places first: a newcomer
    // behind a crowd that connects all at once waits for one of each of its
    // addresses, not for all of them. Touched on the door's strand only.
    struct Arrival {
        tcp::socket socket;
        std::string peer;
    };
    net::strand<net::io_context::executor_type> door;
    std::unordered_map<std::string, std::deque<Arrival>> arrivals;
    size_t arrivalCount = 0;
    size_t arrivalLimit = 256;
    bool accepting = false;
    bool welcoming = false;

    void accept();
    void queueArrival(tcp::socket socket);
    void welcomeSome();
    void welcome(Arrival arrival);
    void beginHalt();

    // Counts a new connection under `key` (none for a trusted proxy, which
    // is counted per request); when the address is full, an idle connection
    // of it or one still on its head makes room, and when the server is
    // full, see makeRoomAnywhere. 0, or the status that turns it away.
    int enroll(SessionBase& session, const std::string& key)
    {
        // Released only after the lock: the last reference to an evicted
        // session ends it, and its end takes the lock.
        std::shared_ptr<SessionBase> evicted;
        std::shared_ptr<SessionBase> evictedHere;
        const std::lock_guard<std::mutex> guard(registryMutex);
        if (sessions.size() >= maxConnections && !makeRoomAnywhere(key, evicted))
            return 503;
        if (!key.empty() && !makeRoom(session, key, evictedHere))
            return 429;
        session.registered = true;
        sessions.insert(&session);
        list(session, key);
        place(session, Phase::Head);
        return 0;
    }

    // Moves a proxied connection under its client's address; false when that
    // address is full of requests being served.
    bool rekey(SessionBase& session, const std::string& key)
    {
        std::shared_ptr<SessionBase> evicted;
        const std::lock_guard<std::mutex> guard(registryMutex);
        if (!session.registered || session.key == key)
            return session.registered;
        unlist(session);
        session.key.clear();
        if (!makeRoom(session, key, evicted))
            return false;
        list(session, key);
        return true;
    }

    void setPhase(SessionBase& session, Phase phase)
    {
        const std::lock_guard<std::mutex> guard(registryMutex);
        if (session.phase == phase && phase != Phase::Body)
            return;
        place(session, phase);
        if (phase == Phase::Body)
            session.bodyReceived = 0;
    }

    void arrive(SessionBase& session)
    {
        const std::lock_guard<std::mutex> guard(registryMutex);
        live.insert(&session);
    }

    void leave(SessionBase& session)
    {
        bool last = false;
        {
            const std::lock_guard<std::mutex> guard(registryMutex);
            live.erase(&session);
            last = live.empty() && stopping;
        }
        // A halt waits for nothing more.
        if (last)
            net::post(haltStrand, [self = shared_from_this()] { self->haltTimer.cancel(); });
    }

    void unregister(SessionBase& session)
    {
        const std::lock_guard<std::mutex> guard(registryMutex);
        if (!session.registered)
            return;
        forget(session);
    }

    // Counts the connection no more. Caller holds the registry lock.
    void forget(SessionBase& session)
    {
        unlist(session);
        sessions.erase(&session);
        session.registered = false;
        session.inLine.unlink();
    }

    // Caller holds the registry lock.
    bool makeRoom(SessionBase& session, const std::string& key, std::shared_ptr<SessionBase>& evicted)
    {
        auto& list = byKey[key];
        if (list.size() < size_t(std::max(1, limits.connectionsPerAddress)))
            return true;
        // Within one address only what has not got far is pushed out for
        // another request of the same client.
        const int64_t now = steadyMs();
        Pick pick;
        for (SessionBase* s : list)
            consider(pick, s, &session, false, 0, now);
        return evict(pick.session, evicted);
    }

    // Requests that workers run or are about to, per address: an address
    // past `runningPerAddress` has its next ones wait, where they can still
    // be pushed out, until one of its own ends.
    std::unordered_map<std::string, size_t> running;
    std::unordered_map<std::string, std::deque<std::function<void()>>> deferred;

    size_t runningPerAddress() const { return size_t(std::max(1, limits.workers / 2)); }

    // Run: the session's request may run now. Later: its address has too
    // many running, and `later` is kept to run when one of them ends. Gone:
    // it was pushed out while it waited.
    enum class Start { Run, Later, Gone };
    Start startRunning(SessionBase& session, std::function<void()> later)
    {
        const std::lock_guard<std::mutex> guard(registryMutex);
        if (!session.registered)
            return Start::Gone;
        size_t& count = running[session.key];
        if (count >= runningPerAddress()) {
            deferred[session.key].push_back(std::move(later));
            return Start::Later;
        }
        ++count;
        place(session, Phase::Running);
        return Start::Run;
    }

    void stopRunning(const std::string& key)
    {
        std::function<void()> next;
        {
            const std::lock_guard<std::mutex> guard(registryMutex);
            const auto found = running.find(key);
            if (found != running.end() && --found->second == 0)
                running.erase(found);
            const auto waiting = deferred.find(key);
            if (waiting != deferred.end()) {
                next = std::move(waiting->second.front());
                waiting->second.pop_front();
                if (waiting->second.empty())
                    deferred.erase(waiting);
            }
        }
        if (next)
            net::post(workers, std::move(next));
    }

    // Room on a full server for a newcomer of `key`: an idle connection goes
    // first; then one of an address that holds more than its share of the
    // places, so that many addresses, or a few slow ones, cannot keep out
    // another; among those the one furthest from finishing its request: a
    // head, the oldest first, before a body, the slowest first. Caller holds
    // the registry lock.
    //
    // Only the connections of addresses over their share are looked at one
    // by one; among the others, the oldest of a line goes first, and only
    // the bodies are compared by their rate. So a newcomer costs little
    // however many places the server has.
    bool makeRoomAnywhere(const std::string& key, std::shared_ptr<SessionBase>& evicted)
    {
        const size_t addresses = byKey.size() + (key.empty() || byKey.count(key) ? 0 : 1);
        const size_t share = std::max<size_t>(1, maxConnections / std::max<size_t>(1, addresses));
        const int64_t now = steadyMs();
        Pick pick;
        for (const auto& [address, peers] : byKey) {
            if (peers.size() > share) {
                for (SessionBase* s : peers)
                    consider(pick, s, nullptr, true, share, now);
            }
        }
        // An idle connection over its share would have been picked: any
        // idle one goes before a busy one over its share.
        SessionBase* victim = pick.session;
        if ((!victim || victim->phase != Phase::Idle) && !idleLine.empty())
            victim = &idleLine.front();
        else if (!victim && !earlyLine.empty())
            victim = &earlyLine.front();
        else if (!victim && !answerLine.empty())
            victim = &answerLine.front();
        if (!victim) {
            for (SessionBase& s : bodyLine)
                consider(pick, &s, nullptr, true, share, now);
            victim = pick.session;
        }
        return evict(victim, evicted);
    }

    // The bytes a second a body has brought so far; one piece counts in its
    // favour, so that one whose first bytes are still on their way is not
    // taken for the slowest.
    static double bodyRate(const SessionBase& s, int64_t now)
    {
        return double(s.bodyReceived.load(std::memory_order_relaxed) + bodyPieceSize) * 1000.0
            / double(std::max<int64_t>(1, now - s.since));
    }

    // Keeps in `pick` whichever of it and `s` is to be pushed out first.
    // Within an address (`others` false) only an idle one, a head or a wait
    // in the pacer.
    // Across the server: an idle one, then one of an address over `share`,
    // then, within share, the request furthest from finishing: a head or a
    // wait, the oldest first, then an answer being read, then a body, the
    // slowest first. A body that keeps above the least rate, and a whole
    // request waiting for a worker, are pushed out only from an address
    // over its share.
    struct Pick {
        SessionBase* session = nullptr;
        std::tuple<int, int, int, double> rank;
    };

    void consider(Pick& pick, SessionBase* s, const SessionBase* except, bool others, size_t share, int64_t now) const
    {
        const bool early = s->phase == Phase::Idle || s->phase == Phase::Head || s->phase == Phase::Waiting;
        if (s == except || s->phase == Phase::Running || (!others && !early))
            return;
        const bool overShare = share > 0 && s->peers && s->peers->size() > share;
        const bool body = s->phase == Phase::Body;
        const double leastRate = double(std::max(0, limits.minBodyBytesPerSecond));
        if (!overShare && (s->phase == Phase::Queued || (body && bodyRate(*s, now) >= leastRate)))
            return;
        const int cost = early ? 0 : s->phase == Phase::Answer ? 1 : 2;
        const double progress = body ? bodyRate(*s, now) : double(s->since);
        const std::tuple<int, int, int, double> rank {s->phase != Phase::Idle, !overShare, cost, progress};
        if (!pick.session || rank < pick.rank) {
            pick.session = s;
            pick.rank = rank;
        }
    }

    void unlist(SessionBase& session)
    {
        const auto found = byKey.find(session.key);
        if (found == byKey.end())
            return;
        session.peers = nullptr;
        auto& peers = found->second;
        peers.erase(std::remove(peers.begin(), peers.end(), &session), peers.end());
        if (peers.empty())
            byKey.erase(found);
    }

    // Closes the connection; false when there is none. Caller holds the
    // registry lock.
    bool evict(SessionBase* victim, std::shared_ptr<SessionBase>& evicted)
    {
        if (!victim)
            return false;
        forget(*victim);
        evicted = victim->weak_from_this().lock();
        if (evicted)
            evicted->evict(victim->phase);
        return true;
    }

    void abortAll(bool idleOnly)
    {
        std::vector<std::shared_ptr<SessionBase>> victims;
        {
            const std::lock_guard<std::mutex> guard(registryMutex);
            for (SessionBase* s : live) {
                if (idleOnly && s->phase != Phase::Idle && s->phase != Phase::Head)
                    continue;
                if (auto victim = s->weak_from_this().lock())
                    victims.push_back(std::move(victim));
            }
        }
        for (auto& victim : victims)
            victim->abortSoon();
    }

    // The client's address: the peer's, or behind a trusted proxy the last
    // hop it names.
    std::string clientAddress(const std::string& peer, bool trustedPeer, const Request& request) const
    {
        if (!trustedPeer || !request.hasHeader("X-Forwarded-For"))
            return peer;
        std::string forwarded;
        for (auto [it, end] = request.headers.equal_range("X-Forwarded-For"); it != end; ++it)
            forwarded += (forwarded.empty() ? "" : ",") + it->second;
        const size_t comma = forwarded.rfind(',');
        std::string last = forwarded.substr(comma == std::string::npos ? 0 : comma + 1);
        last.erase(0, last.find_first_not_of(" \t"));
        last.erase(last.find_last_not_of(" \t") + 1);
        error_code error;
        const auto address = net::ip::make_address(last, error);
        return error ? peer : address.to_string();
    }
};

namespace {

// A part of an answer: text, or a stretch of its file.
struct Segment {
    std::string text;
    int64_t offset = 0;
    int64_t length = -1; // -1: the text
};

// One connection, on its own strand. Each phase is entered in one place:
//   beginHead     Head     the TLS handshake, then the head, framed by Beast
//   takeHead      Waiting  screened and routed, it waits for the pacer
//   admitted      Running  a worker checks the credential its route asks for
//   expectBody    Body     the body, framed by Beast into its file or memory
//   dispatch      Queued   the whole request waits for a worker (Running)
//   answer        Answer   the answer is written
//   awaitRequest  Idle     kept alive, it waits for its next request
//   finish        Idle     its last answer out, it waits for the client to go
template <class Stream>
class Session : public SessionBase {
public:
    static constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;

    template <class... Args>
    Session(std::shared_ptr<HttpEngine::Core> core, std::string peer, Args&&... args)
        : m_core(std::move(core))
        , m_stream(std::forward<Args>(args)...)
        , m_timer(m_stream.get_executor())
        , m_peer(std::move(peer))
    {
        m_trustedPeer = std::any_of(m_core->trusted.begin(), m_core->trusted.end(),
                                    [this](const AddressRange& range) { return range.contains(m_peer); });
    }

    ~Session() override
    {
        m_core->releaseBody(m_held);
        m_core->unregister(*this);
        m_core->leave(*this);
    }

    std::atomic<bool> m_closed {false};

    void start()
    {
        m_core->arrive(*this);
        net::dispatch(m_stream.get_executor(), [self = shared()] {
            const int refusal = self->m_core->enroll(*self, self->m_trustedPeer ? std::string() : RateLimiter::clientKey(self->m_peer));
            if (refusal) {
                self->turnAway(refusal);
                return;
            }
            self->beginHead();
        });
    }

    void abortSoon() override
    {
        net::post(m_stream.get_executor(), [self = shared()] { self->close(false); });
    }

    void evict(Phase) override
    {
        m_evicted = true;
        net::post(m_stream.get_executor(), [self = shared()] {
            if (self->m_closed)
                return;
            // A read or write under way is cancelled and its handler
            // answers; a request with a worker is answered when the worker
            // gives it back; anything else is answered now.
            if (self->m_pending) {
                error_code ignored;
                self->lowest().socket().cancel(ignored);
            } else if (!self->m_withWorker) {
                self->answerEvicted();
            }
        });
    }

private:
    // The phase as this strand last set it.
    void enter(Phase phase)
    {
        m_phase = phase;
        m_core->setPhase(*this, phase);
    }

    // A request pushed out is told to come back later; a connection
    // without one, or whose answer is under way, is closed.
    void answerEvicted()
    {
        if (m_closed)
            return;
        if (m_phase == Phase::Idle || m_lingering || (m_phase == Phase::Head && (m_buffer.size() == 0 || (isTls && !m_handshaken))))
            return close(false);
        if (m_phase == Phase::Answer)
            return close(true);
        refuse(503);
    }

    std::shared_ptr<Session> shared() { return std::static_pointer_cast<Session>(shared_from_this()); }
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(m_stream); }
    std::chrono::milliseconds headTimeout() const { return std::chrono::milliseconds(std::max(1, m_core->limits.headTimeoutMs)); }
    std::chrono::milliseconds bodyTimeout() const { return std::chrono::milliseconds(std::max(1, m_core->limits.bodyTimeoutMs)); }
    std::chrono::milliseconds idleTimeout() const { return std::chrono::milliseconds(std::max(1, m_core->limits.idleTimeoutMs)); }
    std::chrono::milliseconds writeTimeout() const { return std::chrono::milliseconds(std::max(1, m_core->limits.writeTimeoutMs)); }
    std::chrono::milliseconds rateWindow() const { return std::chrono::milliseconds(std::max(1, m_core->limits.bodyRateWindowMs)); }
    uint64_t leastBytesPerWindow() const
    {
        return uint64_t(std::max(0, m_core->limits.minBodyBytesPerSecond)) * uint64_t(rateWindow().count()) / 1000;
    }
    std::string_view buffered() const
    {
        return {static_cast<const char*>(m_buffer.data().data()), m_buffer.size()};
    }

    // Deadlines of our own rather than the stream's, which would close the
    // socket: a request that ran out of time is still told so. The timer
    // only cancels the wait; each handler looks at m_timedOut.
    //
    // Moving a deadline only writes it down: the timer wakes at the latest
    // after the shortest of the time-outs and looks again, so every later
    // deadline falls after its wake-up and no wait is ever cancelled and
    // started anew for each request.
    void arm(std::chrono::milliseconds timeout) { armAt(std::chrono::steady_clock::now() + timeout); }
    void armAt(std::chrono::steady_clock::time_point deadline)
    {
        m_timedOut = false;
        m_deadline = deadline;
        if (m_closed || (m_timerWaiting && m_timer.expiry() <= deadline))
            return;
        waitForDeadline();
    }
    // No deadline until the next arm.
    void disarm() { m_deadline = std::chrono::steady_clock::time_point::max(); }

    void waitForDeadline()
    {
        m_timer.expires_at(std::min(m_deadline, std::chrono::steady_clock::now() + m_core->shortestTimeout));
        m_timerWaiting = true;
        m_timer.async_wait([self = shared(), wait = ++m_timerWait](const error_code& error) {
            // A newer wait took over, or the connection closed.
            if (error || wait != self->m_timerWait)
                return;
            self->m_timerWaiting = false;
            if (self->m_closed || self->m_deadline == std::chrono::steady_clock::time_point::max())
                return;
            if (std::chrono::steady_clock::now() < self->m_deadline)
                return self->waitForDeadline();
            self->disarm();
            self->m_timedOut = true;
            error_code ignored;
            self->lowest().socket().cancel(ignored);
        });
    }

    // A full server or address: plain clients hear why.
    void turnAway(int status)
    {
        if constexpr (isTls) {
            close(false);
        } else {
            Response response;
            response.status = status;
            m_core->service.fallback(Request {}, response);
            answer(std::move(response), false);
        }
    }

    // Waits for the next request on a kept-alive connection.
    void awaitRequest()
    {
        // A next head that is already (partly) here is a head like any
        // other, to be pushed out like any other.
        if (m_buffer.size() > 0)
            return beginHead();
        enter(Phase::Idle);
        arm(idleTimeout());
        m_pending = true;
        m_stream.async_read_some(m_buffer.prepare(4096), [self = shared()](const error_code& error, size_t n) {
            self->m_pending = false;
            if (isTls && error && self->m_timedOut && !self->m_evicted)
                return self->finish();
            if (error || self->m_evicted)
                return self->close(false);
            self->m_buffer.commit(n);
            self->beginHead();
        });
    }

    // A request begins: Beast frames it, head first.
    void beginHead()
    {
        enter(Phase::Head);
        m_headDeadline = std::chrono::steady_clock::now() + headTimeout();
        m_parser.emplace();
        m_parser->header_limit(std::uint32_t(headLimit));
        m_parser->body_limit(boost::none);
        m_parser->eager(false);
        m_fed = 0;
        m_looked = 0;
        if constexpr (isTls) {
            if (!m_handshaken)
                return handshake();
        }
        readHead();
    }

    // Within the head's time.
    void handshake()
    {
        armAt(m_headDeadline);
        m_pending = true;
        m_stream.async_handshake(ssl::stream_base::server, [self = shared()](const error_code& error) {
            self->m_pending = false;
            if (error)
                return self->close(false);
            self->m_handshaken = true;
            if (self->m_evicted)
                return self->answerEvicted();
            self->readHead();
        });
    }

    // Hands what has come of the head to the parser; the head stays in the
    // buffer until it is whole, for the strict look over all of it.
    void readHead()
    {
        if (m_core->stopping)
            return close(false);
        error_code error;
        m_fed += m_parser->put(net::buffer(buffered().substr(m_fed)), error);
        const bool whole = m_parser->is_header_done();
        const size_t looked = m_looked;
        m_looked = whole ? 0 : m_buffer.size();
        if (looseHead(buffered().substr(0, whole ? m_fed : m_buffer.size()), looked))
            return refuseAtOnce(400);
        if (error == http::error::header_limit)
            return refuseAtOnce(431);
        if (error && error != http::error::need_more)
            return refuseAtOnce(400);
        if (whole) {
            m_buffer.consume(std::exchange(m_fed, 0));
            return takeHead();
        }
        if (m_buffer.size() >= headLimit)
            return refuseAtOnce(431);
        armAt(m_headDeadline);
        m_pending = true;
        m_stream.async_read_some(m_buffer.prepare(std::min<size_t>(4096, headLimit - m_buffer.size())),
                                 [self = shared()](const error_code& error, size_t n) {
                                     self->m_pending = false;
                                     self->disarm();
                                     if (self->m_evicted)
                                         return self->answerEvicted();
                                     if (error && self->m_timedOut && self->m_buffer.size() > 0 && !isTls)
                                         return self->refuseAtOnce(408);
                                     if (error)
                                         return self->close(false);
                                     self->m_buffer.commit(n);
                                     self->readHead();
                                 });
    }

    // A request whose head cannot be taken: answered, then closed.
    void refuseAtOnce(int status)
    {
        Response response;
        response.status = status;
        m_core->service.fallback(m_request, response);
        // Nothing after a head not taken is read as its body.
        m_parser.reset();
        answer(std::move(response), false);
    }

    // The head is whole: the request is built from it, screened, routed and
    // paced before any of its body is read.
    void takeHead()
    {
        auto& parser = *m_parser;
        const auto& head = parser.get();
        m_request = Request {};
        m_route = nullptr;
        m_request.method = std::string(head.method_string());
        for (const auto& field : head)
            m_request.headers.emplace(std::string(field.name_string()), std::string(field.value()));
        m_keepAlive = head.keep_alive();
        m_isHead = m_request.method == "HEAD";
        const size_t hosts = m_request.headers.count("Host");
        if (hosts > 1 || (head.version() == 11 && hosts == 0))
            return refuseAtOnce(400);
        if (head.target().size() > targetLimit)
            return refuseAtOnce(414);
        if (!takeTarget(std::string_view(head.target().data(), head.target().size())))
            return refuseAtOnce(400);
        m_request.remoteAddr = m_core->clientAddress(m_peer, m_trustedPeer, m_request);
        if (m_trustedPeer && !m_core->rekey(*this, RateLimiter::clientKey(m_request.remoteAddr)))
            return refuse(429);
        const bool declared = m_request.hasHeader("Content-Length") || m_request.hasHeader("Transfer-Encoding");
        if ((m_request.method == "POST" || m_request.method == "PUT") && !declared)
            return refuse(411);
        Response response;
        if (!m_core->service.screen(m_request, response))
            return refuse(std::move(response));
        // The route decides whether and how much of a body is read: a
        // request no route takes is answered without reading any of it.
        m_route = m_core->service.router->find(m_request);
        if (!m_route && hasBody())
            return refuse(knownMethod(m_request.method) ? 404 : 400);
        if (m_route && parser.content_length().value_or(0) > m_route->body.limit)
            return refuse(413);
        if (m_core->paced && m_core->paced(m_request)) {
            enter(Phase::Waiting);
            m_core->pacer.enter(RateLimiter::clientKey(m_request.remoteAddr), [self = shared()] {
                if (self->m_closed || self->m_evicted)
                    return false;
                net::post(self->m_stream.get_executor(), [self] { self->admitted(); });
                return true;
            });
            return;
        }
        admitted();
    }

    // The request target: origin form, or absolute form for any host.
    bool takeTarget(std::string_view target)
    {
        if (target.find('#') != std::string_view::npos)
            return false;
        if (!target.empty() && target.front() != '/') {
            const size_t scheme = target.find("://");
            if (scheme == std::string_view::npos)
                return false;
            const std::string_view name = target.substr(0, scheme);
            if (!beast::iequals(name, "http") && !beast::iequals(name, "https"))
                return false;
            target.remove_prefix(scheme + 3);
            const size_t slash = target.find_first_of("/?");
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            if (target.front() == '?')
                return false;
        }
        if (target.empty())
            return false;
        const size_t question = target.find('?');
        m_request.path = percentDecoded(target.substr(0, question), false);
        if (question != std::string_view::npos)
            addParams(target.substr(question + 1), m_request.params);
        return true;
    }

    static bool knownMethod(const std::string& method)
    {
        static const std::unordered_set<std::string> methods = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
        return methods.count(method) > 0;
    }

    bool isUpload() const { return m_route && m_route->body.kind == BodyRule::Kind::Upload; }

    bool hasBody() const { return !m_parser->is_done(); }
    // What is left of a body that was not read to its end: what its length
    // still announces, or for one in chunks as much as is ever drained.
    uint64_t unreadBody() const
    {
        if (!m_parser || !m_parser->is_header_done() || m_parser->is_done())
            return 0;
        return m_parser->content_length_remaining().value_or(drainLimit);
    }

    void admitted()
    {
        if (m_core->stopping)
            return close(false);
        if (m_evicted)
            return answerEvicted();
        if (!hasBody())
            return dispatch();
        if (m_route->body.credential == BodyRule::Credential::None)
            return expectBody();
        enter(Phase::Running);
        m_withWorker = true;
        auto work = net::prefer(m_stream.get_executor(), net::execution::outstanding_work.tracked);
        net::post(m_core->workers, [self = shared(), work = std::move(work)] {
            auto response = std::make_shared<Response>();
            bool admit = false;
            try {
                admit = self->m_core->service.admit(self->m_request, self->m_route->body.credential, *response);
            } catch (const std::exception&) {
                response->status = 500;
            }
            net::post(self->m_stream.get_executor(), [self, admit, response] {
                self->m_withWorker = false;
                if (self->m_evicted)
                    return self->answerEvicted();
                if (admit)
                    self->expectBody();
                else
                    self->refuse(std::move(*response));
            });
        });
    }

    // The route takes the body: an upload into its file, any other into
    // memory that has its room before the body comes, its declared length
    // or, sent in chunks, its route's limit. Past the budget it is turned
    // away instead of waited for.
    void expectBody()
    {
        auto& parser = *m_parser;
        try {
            m_body.clear();
            m_incoming.reset();
            if (isUpload()) {
                m_incoming = std::make_shared<BlobStore::Incoming>(*m_core->service.store);
            } else {
                const uint64_t room = parser.content_length().value_or(m_route->body.limit);
                if (!m_core->holdBody(room))
                    return refuse(503);
                m_held = room;
                m_body.reserve(size_t(room));
            }
        } catch (const std::exception&) {
            return refuse(500);
        }
        parser.get().body() = PassedBody::value_type {&m_body, m_incoming.get()};
        parser.body_limit(m_route->body.limit);
        parser.eager(true);
        enter(Phase::Body);
        m_rateWindowStart = std::chrono::steady_clock::now();
        m_rateWindowBytes = 0;
        if (beast::iequals(m_request.header("Expect"), "100-continue")) {
            m_out = "HTTP/1.1 100 Continue\r\n\r\n";
            arm(writeTimeout());
            m_pending = true;
            net::async_write(m_stream, net::buffer(m_out), [self = shared()](const error_code& error, size_t) {
                self->m_pending = false;
                if (self->m_evicted)
                    return self->answerEvicted();
                if (error)
                    return self->close(true);
                self->readBody();
            });
            return;
        }
        readBody();
    }

    // Hands what has come of the body to the parser, and reads on until it
    // is whole.
    void readBody()
    {
        if (m_buffer.size() > 0) {
            auto& body = m_parser->get().body();
            const uint64_t before = body.taken;
            error_code error;
            try {
                m_buffer.consume(m_parser->put(m_buffer.data(), error));
            } catch (const std::exception&) {
                return refuse(500);
            }
            m_rateWindowBytes += body.taken - before;
            bodyReceived.fetch_add(body.taken - before, std::memory_order_relaxed);
            if (error == http::error::body_limit)
                return refuse(413);
            if (error && error != http::error::need_more)
                return refuse(400);
        }
        if (m_parser->is_done())
            return dispatch();
        // A chunk's head that does not end within the room of a head.
        if (m_buffer.size() >= headLimit)
            return refuse(400);
        // Besides the silence between reads, each window of the body must
        // bring its least number of bytes: a body dribbled in just within
        // the silence time-out would otherwise hold its place for ever.
        auto deadline = std::chrono::steady_clock::now() + bodyTimeout();
        if (const uint64_t least = leastBytesPerWindow()) {
            const auto now = std::chrono::steady_clock::now();
            if (now - m_rateWindowStart >= rateWindow()) {
                if (m_rateWindowBytes < least)
                    return refuse(408);
                m_rateWindowStart = now;
                m_rateWindowBytes = 0;
            }
            if (m_rateWindowBytes < least)
                deadline = std::min(deadline, m_rateWindowStart + rateWindow());
        }
        armAt(deadline);
        m_pending = true;
        m_stream.async_read_some(m_buffer.prepare(bodyPieceSize), [self = shared()](const error_code& error, size_t n) {
            self->m_pending = false;
            self->disarm();
            if (self->m_evicted)
                return self->answerEvicted();
            if (error && self->m_timedOut && !isTls)
                return self->refuse(408);
            if (error)
                return self->close(false);
            self->m_buffer.commit(n);
            self->readBody();
        });
    }

    // The request is whole: its route runs on a worker, unless the answer
    // can be given at once.
    void dispatch()
    {
        const HttpEngine::Service& service = m_core->service;
        if (service.answerAtOnce && !m_incoming && m_body.empty()) {
            Response response;
            bool answered = false;
            try {
                answered = service.answerAtOnce(m_request, response);
            } catch (const std::exception&) {
                answered = false;
            }
            if (answered) {
                conclude(response);
                return answer(std::move(response), m_keepAlive);
            }
        }
        enter(Phase::Queued);
        m_withWorker = true;
        auto job = std::make_shared<Job>();
        job->self = shared();
        job->work = net::prefer(m_stream.get_executor(), net::execution::outstanding_work.tracked);
        job->incoming = std::move(m_incoming);
        job->body = std::move(m_body);
        job->held = std::exchange(m_held, 0);
        net::post(m_core->workers, RunJob {std::move(job)});
    }

    // A whole request on its way to a worker, with the budget its body holds.
    struct Job {
        std::shared_ptr<Session> self;
        net::any_io_executor work;
        std::shared_ptr<BlobStore::Incoming> incoming;
        std::string body;
        uint64_t held = 0;
        ~Job()
        {
            if (self)
                self->m_core->releaseBody(held);
        }
    };

    // Runs the route on a worker, unless the request was pushed out while
    // it waited, or its address has too many running: then it is kept and
    // run when one of them ends.
    struct RunJob {
        std::shared_ptr<Job> job;

        void operator()() const
        {
            Session& self = *job->self;
            HttpEngine::Core& core = *self.m_core;
            const auto start = core.startRunning(self, RunJob {job});
            if (start == HttpEngine::Core::Start::Later)
                return;
            auto response = std::make_shared<Response>();
            const bool ran = start == HttpEngine::Core::Start::Run;
            if (ran) {
                self.run(std::move(job->incoming), std::move(job->body), *response);
                core.releaseBody(job->held);
                core.stopRunning(self.key);
            }
            net::post(self.m_stream.get_executor(), [self = job->self, response, ran] {
                self->m_withWorker = false;
                if (!ran)
                    return self->answerEvicted();
                self->answer(std::move(*response), self->m_keepAlive);
            });
        }
    };

    void run(std::shared_ptr<BlobStore::Incoming> incoming, std::string body, Response& response)
    {
        Request& request = m_request;
        bool handled = false;
        try {
            request.upload = std::move(incoming);
            request.body = std::move(body);
            const bool form = m_route && m_route->body.kind == BodyRule::Kind::Form
                && request.header("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
            handled = m_route != nullptr;
            if (form && !addParams(request.body, request.params, m_route->body.fields))
                response.status = 400;
            else if (m_route)
                m_route->handler(request, response);
            else
                response.status = knownMethod(request.method) ? 404 : 400;
        } catch (const std::exception&) {
            response = Response {};
            response.status = 500;
        }
        request.body.clear();
        request.body.shrink_to_fit();
        if (response.status < 0)
            response.status = handled ? 200 : 404;
        conclude(response);
        request.upload.reset();
    }

    void conclude(Response& response)
    {
        m_core->service.fallback(m_request, response);
        if (m_core->service.log)
            m_core->service.log(m_request, response);
    }

    void refuse(int status)
    {
        Response response;
        response.status = status;
        refuse(std::move(response));
    }

    // Answers a request whose body is not taken: the connection closes after
    // the answer, once what the client still sends is read and dropped.
    void refuse(Response response)
    {
        // Nothing more of this body goes anywhere.
        if (m_parser)
            m_parser->get().body() = {};
        m_incoming.reset();
        m_body.clear();
        m_body.shrink_to_fit();
        m_core->releaseBody(m_held);
        m_core->service.fallback(m_request, response);
        if (m_core->service.log && !m_request.method.empty())
            m_core->service.log(m_request, response);
        answer(std::move(response), false);
    }

    void answer(Response response, bool keepAlive)
    {
        enter(Phase::Answer);
        ++m_served;
        const bool closes = !keepAlive || unreadBody() > 0 || response.header("Connection") == "close"
            || m_served >= maxRequestsPerConnection || m_core->stopping;
        response.headers.erase("Connection");
        m_segments.clear();
        std::string head;
        int64_t length = int64_t(response.body.size());
        if (response.file) {
            length = fileSegments(response);
        } else if (!response.body.empty()) {
            m_segments.push_back(Segment {std::move(response.body)});
        }
        m_file = response.file;
        head = "HTTP/1.1 " + std::to_string(response.status) + ' '
            + std::string(http::obsolete_reason(http::int_to_status(unsigned(response.status)))) + "\r\n";
        for (const auto& [name, value] : response.headers) {
            if (!beast::iequals(name, "Content-Length"))
                head += name + ": " + value + "\r\n";
        }
        // No answer is ever to be read as a type other than the one it names.
        head += "X-Content-Type-Options: nosniff\r\n";
        if (isTls)
            head += "Strict-Transport-Security: max-age=31536000\r\n";
        if (response.status != 204 && response.status != 304)
            head += "Content-Length: " + std::to_string(length) + "\r\n";
        head += closes ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        if (m_isHead)
            m_segments.clear();
        // A body held in memory goes out in one write with its head.
        if (!m_segments.empty() && m_segments.front().length < 0) {
            head += m_segments.front().text;
            m_segments.front().text = std::move(head);
        } else {
            m_segments.insert(m_segments.begin(), Segment {std::move(head)});
        }
        m_closeAfter = closes;
        m_segment = 0;
        m_offset = 0;
        writeNext();
    }

    // The segments of a file answer, ranged where asked and allowed; its
    // length.
    int64_t fileSegments(Response& response)
    {
        const int64_t size = response.file->size();
        std::vector<ByteRange> ranges;
        if (response.rangeable && response.status == 200 && m_request.hasHeader("Range")) {
            const auto asked = requestedRanges(m_request.header("Range"), size);
            if (!asked) {
                response.status = 416;
                response.file.reset();
                response.setHeader("Content-Range", "bytes */" + std::to_string(size));
                response.headers.erase("Content-Type");
                return 0;
            }
            ranges = *asked;
        }
        if (response.rangeable)
            response.setHeader("Accept-Ranges", "bytes");
        auto contentRange = [size](const ByteRange& r) {
            return "bytes " + std::to_string(r.first) + '-' + std::to_string(r.last) + '/' + std::to_string(size);
        };
        if (ranges.empty()) {
            m_segments.push_back(Segment {{}, 0, size});
            return size;
        }
        response.status = 206;
        if (ranges.size() == 1) {
            response.setHeader("Content-Range", contentRange(ranges[0]));
            m_segments.push_back(Segment {{}, ranges[0].first, ranges[0].last - ranges[0].first + 1});
            return ranges[0].last - ranges[0].first + 1;
        }
        const std::string boundary = "kestrovalen-" + std::to_string(steadyMs()) + '-' + std::to_string(size);
        const std::string type = response.header("Content-Type");
        response.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
        int64_t length = 0;
        for (const ByteRange& r : ranges) {
            std::string part = "\r\n--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " + contentRange(r) + "\r\n\r\n";
            length += int64_t(part.size()) + (r.last - r.first + 1);
            m_segments.push_back(Segment {std::move(part)});
            m_segments.push_back(Segment {{}, r.first, r.last - r.first + 1});
        }
        std::string closing = "\r\n--" + boundary + "--\r\n";
        length += int64_t(closing.size());
        m_segments.push_back(Segment {std::move(closing)});
        return length;
    }

    // Writes the answer a piece at a time, each with its own deadline.
    void writeNext()
    {
        if (m_closed)
            return;
        while (m_segment < m_segments.size()) {
            Segment& segment = m_segments[m_segment];
            const int64_t total = segment.length < 0 ? int64_t(segment.text.size()) : segment.length;
            if (m_offset >= total) {
                ++m_segment;
                m_offset = 0;
                continue;
            }
            if constexpr (!isTls) {
                if (segment.length >= 0) {
                    if (!sendFile(segment.offset, total))
                        return;
                    continue;
                }
            }
            net::const_buffer piece;
            if (segment.length < 0) {
                const size_t n = size_t(std::min<int64_t>(int64_t(pieceSize) * 4, total - m_offset));
                piece = net::buffer(segment.text.data() + m_offset, n);
            } else {
                const size_t n = size_t(std::min<int64_t>(int64_t(pieceSize), total - m_offset));
                if (!m_file->read(segment.offset + m_offset, n, &m_piece))
                    return close(true);
                piece = net::buffer(m_piece.data(), n);
            }
            arm(writeTimeout());
            auto written = [self = shared()](const error_code& error, size_t n) {
                if (error)
                    return self->close(true);
                self->m_offset += int64_t(n);
                self->writeNext();
            };
            if constexpr (isTls) {
                net::async_write(m_stream, piece, std::move(written));
            } else {
                // A head before a file waits for the file's first bytes
                // instead of going out as a packet of its own.
                const bool more = m_offset + int64_t(piece.size()) < total || bytesAfter(m_segment);
                lowest().socket().async_send(piece, more ? MSG_MORE : 0, std::move(written));
            }
            return;
        }
        m_segments.clear();
        m_file.reset();
        m_piece.clear();
        m_piece.shrink_to_fit();
        m_request = Request {};
        if (m_closeAfter)
            return finish();
        m_buffer.shrink_to_fit();
        awaitRequest();
    }

    bool bytesAfter(size_t index) const
    {
        for (size_t i = index + 1; i < m_segments.size(); ++i) {
            if (m_segments[i].length > 0 || (m_segments[i].length < 0 && !m_segments[i].text.empty()))
                return true;
        }
        return false;
    }

    // Sends a stretch of the answer's file straight from the file to the
    // socket, without passing it through a buffer of ours: true when the
    // stretch is out, false when the rest continues once the socket takes
    // more (or the connection was closed). Plain connections only.
    bool sendFile(int64_t start, int64_t total)
    {
        auto& socket = lowest().socket();
        error_code error;
        if (!socket.native_non_blocking())
            socket.native_non_blocking(true, error);
        if (error) {
            close(true);
            return false;
        }
        size_t sent = 0;
        while (m_offset < total) {
            // Others on this thread get their turn between large stretches.
            if (sent >= sendfileTurn) {
                arm(writeTimeout());
                net::post(m_stream.get_executor(), [self = shared()] { self->writeNext(); });
                return false;
            }
            const ssize_t n = m_file->sendTo(socket.native_handle(), start + m_offset,
                                             size_t(std::min<int64_t>(total - m_offset, int64_t(sendfileTurn))));
            if (n > 0) {
                m_offset += n;
                sent += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                arm(writeTimeout());
                socket.async_wait(tcp::socket::wait_write, [self = shared()](const error_code& waited) {
                    if (waited)
                        return self->close(true);
                    self->writeNext();
                });
                return false;
            }
            // A failed send, or a file that ended before its size.
            close(true);
            return false;
        }
        return true;
    }

    // Ends a connection whose last answer is out. Closing with unread bytes
    // would reset it and could destroy the answer before the client reads
    // it: so the rest of a refused body, and whatever else the client sends
    // until it closes, is read and dropped, within bounds.
    void finish()
    {
        // TLS says it is closing with close_notify, which also keeps the
        // session in the server's cache for the client's return; the peer's
        // own close_notify, its hang-up or the time-out ends the wait.
        if constexpr (isTls) {
            if (!m_handshaken || m_lingering)
                return close(false);
            m_lingering = true;
            enter(Phase::Idle);
            arm(writeTimeout());
            m_pending = true;
            m_stream.async_shutdown([self = shared()](const error_code&) {
                self->m_pending = false;
                self->disarm();
                self->close(false);
            });
            return;
        }
        if (!m_lingering) {
            m_lingering = true;
            error_code ignored;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
            m_unread = unreadBody() - std::min<uint64_t>(unreadBody(), m_buffer.size());
            m_buffer.consume(m_buffer.size());
            enter(Phase::Idle);
        }
        // A connection pushed out no longer counts against any address: it
        // gets only a short while to read its answer.
        if (m_drained >= (m_evicted ? bodyPieceSize * 4 : drainLimit))
            return close(false);
        m_piece.resize(bodyPieceSize);
        arm(m_unread > 0 && !m_evicted ? bodyTimeout() : idleTimeout());
        lowest().async_read_some(net::buffer(m_piece), [self = shared()](const error_code& error, size_t n) {
            if (error)
                return self->close(false);
            self->m_drained += n;
            self->m_unread -= std::min<uint64_t>(self->m_unread, n);
            self->finish();
        });
    }

    // With `hard`, unsent bytes are dropped with a reset: a client that
    // stopped reading must not keep the kernel's buffers. The timer is
    // cancelled by every close, a second one too: the wait of an answer that
    // a worker finished after its connection was cut must not outlive the
    // connection and hold up a halt.
    void close(bool hard)
    {
        m_closed = true;
        m_timer.cancel();
        m_incoming.reset();
        m_body.clear();
        m_body.shrink_to_fit();
        m_core->releaseBody(m_held);
        m_core->unregister(*this);
        auto& socket = lowest().socket();
        if (!socket.is_open())
            return;
        error_code ignored;
        if (hard)
            socket.set_option(net::socket_base::linger(true, 0), ignored);
        lowest().close();
    }

    std::shared_ptr<HttpEngine::Core> m_core;
    Stream m_stream;
    net::steady_timer m_timer;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    bool m_timerWaiting = false;
    uint64_t m_timerWait = 0;
    bool m_timedOut = false;
    std::string m_peer;
    bool m_trustedPeer = false;
    beast::flat_buffer m_buffer {headLimit + 16 * 1024};
    std::optional<http::request_parser<PassedBody>> m_parser;
    // Of the buffer: the bytes the parser has taken, and those looked at.
    size_t m_fed = 0;
    size_t m_looked = 0;
    std::chrono::steady_clock::time_point m_headDeadline;

    Request m_request;
    bool m_keepAlive = false;
    Phase m_phase = Phase::Head;
    // Pushed out to make room: read from the pacer's thread too.
    std::atomic<bool> m_evicted {false};
    // A read, write or handshake under way, whose handler comes next.
    bool m_pending = false;
    // A worker has the request, and hands it back.
    bool m_withWorker = false;
    bool m_handshaken = false;
    bool m_isHead = false;
    // Of a body not taken, what is still to come and be dropped.
    uint64_t m_unread = 0;
    std::chrono::steady_clock::time_point m_rateWindowStart;
    uint64_t m_rateWindowBytes = 0;
    uint64_t m_drained = 0;
    bool m_lingering = false;
    const Router::Route* m_route = nullptr;
    std::string m_body;
    // The budget this body holds while it is on the network thread.
    uint64_t m_held = 0;
    std::shared_ptr<BlobStore::Incoming> m_incoming;
    std::string m_piece;
    int m_served = 0;

    std::vector<Segment> m_segments;
    std::shared_ptr<BlobStore::Reader> m_file;
    size_t m_segment = 0;
    int64_t m_offset = 0;
    std::string m_out;
    bool m_closeAfter = false;
};

} // namespace

void HttpEngine::Core::queueArrival(tcp::socket socket)
{
    error_code ignored;
    const auto endpoint = socket.remote_endpoint(ignored);
    std::string peer = endpoint.address().to_string();
    if (endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped())
        peer = net::ip::make_address_v4(net::ip::v4_mapped, endpoint.address().to_v6()).to_string();
    const std::string key = RateLimiter::clientKey(peer);
    arrivals[key].push_back(Arrival {std::move(socket), std::move(peer)});
    ++arrivalCount;
}

void HttpEngine::Core::welcomeSome()
{
    welcoming = false;
    if (stopping) {
        arrivals.clear();
        arrivalCount = 0;
        return;
    }
    // The addresses by the places they hold, fewest first.
    std::vector<std::pair<size_t, std::string>> order;
    order.reserve(arrivals.size());
    {
        const std::lock_guard<std::mutex> guard(registryMutex);
        for (const auto& [key, waiting] : arrivals) {
            const auto held = byKey.find(key);
            order.emplace_back(held == byKey.end() ? 0 : held->second.size(), key);
        }
    }
    std::sort(order.begin(), order.end());
    int welcomed = 0;
    for (bool more = true; more && welcomed < welcomeBatch;) {
        more = false;
        for (const auto& [held, key] : order) {
            const auto found = arrivals.find(key);
            if (found == arrivals.end())
                continue;
            Arrival arrival = std::move(found->second.front());
            found->second.pop_front();
            if (found->second.empty())
                arrivals.erase(found);
            --arrivalCount;
            more = true;
            welcome(std::move(arrival));
            if (++welcomed == welcomeBatch)
                break;
        }
    }
    // The rest in the next turn, after what the welcomed ones and everyone
    // else have to do.
    if (arrivalCount > 0) {
        welcoming = true;
        net::post(door, [self = shared_from_this()] { self->welcomeSome(); });
    }
    if (!accepting && arrivalCount < arrivalLimit / 2)
        accept();
}

void HttpEngine::Core::welcome(Arrival arrival)
{
    error_code ignored;
    arrival.socket.set_option(tcp::no_delay(true), ignored);
    arrival.socket.set_option(net::socket_base::send_buffer_size(int(sendBufferBytes)), ignored);
    if (tls) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(shared_from_this(), std::move(arrival.peer),
                                                                        std::move(arrival.socket), *tls)
            ->start();
    } else {
        std::make_shared<Session<beast::tcp_stream>>(shared_from_this(), std::move(arrival.peer), std::move(arrival.socket))
            ->start();
    }
}

void HttpEngine::Core::accept()
{
    accepting = true;
    acceptor->async_accept(
        net::make_strand(io), net::bind_executor(door, [self = shared_from_this()](const error_code& error, tcp::socket socket) {
            self->accepting = false;
            if (self->stopping || !self->acceptor->is_open())
                return;
            if (!error) {
                self->queueArrival(std::move(socket));
                // The rest of the listen queue is taken at once, within a
                // bound: one connection per turn of the network threads would
                // leave a newcomer behind a crowd reconnecting for seconds.
                for (int i = 0; i < acceptBatch && self->arrivalCount < self->arrivalLimit; ++i) {
                    error_code none;
                    tcp::socket next = self->acceptor->accept(net::make_strand(self->io), none);
                    // Nothing more waiting, or an error the next accept meets.
                    if (none)
                        break;
                    self->queueArrival(std::move(next));
                }
                if (!self->welcoming) {
                    self->welcoming = true;
                    net::post(self->door, [self] { self->welcomeSome(); });
                }
            } else if (error == net::error::no_descriptors || error == net::error::no_buffer_space) {
                // Without a free descriptor, accepting pauses instead of spinning.
                self->accepting = true;
                auto timer = std::make_shared<net::steady_timer>(self->door, std::chrono::milliseconds(100));
                timer->async_wait([self, timer](const error_code&) {
                    self->accepting = false;
                    if (!self->stopping)
                        self->accept();
                });
                return;
            }
            // Once the welcome has caught up, it takes up accepting again.
            if (self->arrivalCount < self->arrivalLimit)
                self->accept();
        }));
}

void HttpEngine::Core::beginHalt()
{
    net::dispatch(door, [self = shared_from_this()] {
        if (self->acceptor) {
            error_code ignored;
            self->acceptor->close(ignored);
        }
        self->arrivals.clear();
        self->arrivalCount = 0;
    });
    pacer.stop();
    abortAll(true);
    // Requests being served get their grace; once the last connection has
    // ended, nothing is pending any more and the run ends by itself.
    net::dispatch(haltStrand, [self = shared_from_this()] {
        {
            const std::lock_guard<std::mutex> guard(self->registryMutex);
            if (self->live.empty())
                return;
        }
        self->haltTimer.expires_after(std::chrono::milliseconds(std::max(0, self->limits.haltGraceMs)));
        self->haltTimer.async_wait([self](const error_code& error) {
            if (error)
                return;
            self->abortAll(false);
            // Whatever still holds the run after every connection was cut
            // must not keep the process from ending.
            self->haltTimer.expires_after(std::chrono::milliseconds(std::max(0, self->limits.haltLastResortMs)));
            self->haltTimer.async_wait([self](const error_code& error) {
                if (error)
                    return;
                self->cutShort = true;
                self->io.stop();
            });
        });
    });
}

HttpEngine::HttpEngine(const Limits& limits, Service service)
    : m_core(std::make_shared<Core>(limits, std::move(service)))
{
}

HttpEngine::~HttpEngine()
{
    halt();
}

bool HttpEngine::loadTls(const std::string& certificateFile, const std::string& keyFile)
{
    ssl::context context(ssl::context::tls_server);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // No stateless session tickets: their key would live as long as the
    // process and open every TLS 1.2 session it resumed. Sessions resume
    // from the server's own cache instead.
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE
                                    | SSL_OP_NO_TICKET);
    // A session stays in the cache only when its connection ended with
    // close_notify (see finish); TLS 1.3 hands out one ticket that names
    // the cached session instead of carrying it.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_num_tickets(native, 1);
    // On TLS 1.2 only forward-secret key exchange with AEAD ciphers; TLS 1.3
    // offers nothing else and is taken whenever the client has it.
    if (SSL_CTX_set_cipher_list(native, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305")
        != 1)
        return false;
    if (SSL_CTX_use_certificate_chain_file(native, certificateFile.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(native) != 1)
        return false;
    m_core->tls.emplace(std::move(context));
    return true;
}

int HttpEngine::bindTo(const std::string& host, int port)
{
    error_code error;
    tcp::resolver resolver(m_core->io);
    const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error)
        return -1;
    for (const auto& entry : results) {
        tcp::acceptor acceptor(m_core->io);
        acceptor.open(entry.endpoint().protocol(), error);
        if (error)
            continue;
        acceptor.set_option(net::socket_base::reuse_address(true), error);
        acceptor.bind(entry.endpoint(), error);
        if (!error)
            acceptor.listen(net::socket_base::max_listen_connections, error);
        // Taking the rest of the listen queue must not wait once it is empty.
        if (!error)
            acceptor.non_blocking(true, error);
        if (error)
            continue;
        const int bound = acceptor.local_endpoint().port();
        m_core->acceptor.emplace(std::move(acceptor));
        return bound;
    }
    return -1;
}

uint64_t HttpEngine::bodyBytesHeld() const
{
    return m_core->bodyBytes.load();
}

uint64_t HttpEngine::bodyBytesPeak() const
{
    return m_core->bodyBytesPeak.load();
}

size_t HttpEngine::openConnections() const
{
    const std::lock_guard<std::mutex> guard(m_core->registryMutex);
    return m_core->live.size();
}

void HttpEngine::pace(std::function<bool(const Request&)> applies, int perMinute)
{
    m_core->paced = std::move(applies);
    m_core->pacer.configure(perMinute);
}

bool HttpEngine::serve()
{
    Core& core = *m_core;
    if (!core.acceptor || core.stopping)
        return true;
    // sendfile(2), unlike send, cannot be told to leave SIGPIPE out when a
    // client has gone: a closed connection must fail the write, never end
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    net::post(core.door, [self = m_core] {
        if (!self->stopping)
            self->accept();
    });
    std::vector<std::thread> threads;
    for (int i = 1; i < networkThreads; ++i)
        threads.emplace_back([&core] { core.io.run(); });
    core.io.run();
    for (auto& thread : threads)
        thread.join();
    core.workers.join();
    return !core.cutShort;
}

void HttpEngine::halt()
{
    if (m_core->stopping.exchange(true))
        return;
    net::post(m_core->io, [weak = std::weak_ptr<Core>(m_core)] {
        if (auto core = weak.lock())
            core->beginHalt();
    });
}

} // namespace kestrovalen::server
