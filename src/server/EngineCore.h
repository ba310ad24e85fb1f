#pragma once

// What the engine's parts share: the phases a connection goes through, the
// bookkeeping each connection leaves where admission can see it, and the
// engine's core, which owns the listening door, the registry of connections
// and the budget of body memory.
#include "server/AddressRange.h"
#include "server/HttpEngine.h"
#include "server/Pacer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/intrusive/list.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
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

namespace engine {

// Bodies are read in pieces of this size: many connections may be waiting
// for theirs at once.
constexpr size_t bodyPieceSize = 16 * 1024;
// Bodies of routes that take at most this much (sign-in, sessions,
// registration) may use the reserve of the budget that larger ones leave.
constexpr uint64_t smallBodyLimit = 16 * 1024;

inline int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Where a connection is. Only Running, a request a worker runs, cannot be
// pushed out to make room; every other phase counts against its address and
// can be.
enum class Phase {
    Idle, // between requests
    Head, // a head arriving, or the TLS handshake
    Waiting, // a whole head waiting for its turn in the pacer, or a request
             // for its route's later answer (the password queue)
    Body, // a body arriving
    Queued, // a whole request waiting for a worker
    Running, // a worker runs its route or checks its credential
    Answer, // its answer being written
};

// One connection's shared bookkeeping, guarded by the registry's mutex.
struct SessionBase : std::enable_shared_from_this<SessionBase> {
    virtual ~SessionBase() = default;
    // Closes at once; posted onto the session's own strand.
    virtual void abortSoon() = 0;
    // Pushed out to make room, in `phase`: a request is answered 503, an
    // idle connection or an answer under way is closed; without `word`,
    // every one is closed at once. Posted onto the session's strand.
    virtual void evict(Phase phase, bool word) = 0;
    // A whole request waiting for a worker was pushed out: its body goes
    // now rather than when a worker comes to it. Caller holds the registry
    // lock, under which no worker has taken the request.
    virtual void dropQueued() {}
    // Whether it waits for its route's later answer (the phase Waiting).
    bool awaitingLater = false;

    std::string key;
    Phase phase = Phase::Head;
    int64_t since = 0;
    // Counted and served; once pushed out or turned away, leaving: no longer
    // served, but what it holds counts until its descriptor is closed.
    bool registered = false;
    bool leaving = false;
    // Leaving without a word: closed at once, on its strand's next turn.
    bool closing = false;
    // Its address's connections, while it counts against them.
    const std::vector<SessionBase*>* peers = nullptr;
    // Its place in the line of its phase, oldest first, while it counts.
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> inLine;
    // Of the body arriving: read without the registry's lock.
    std::atomic<uint64_t> bodyReceived {0};
    // Whom a body counts against besides its address (an account, say), and
    // the memory it holds; guarded by the registry's lock.
    std::string holder;
    uint64_t bodyHeld = 0;
    bool bodyCounted = false;
    bool smallBody = false;
    // What it holds besides its body: buffers, fields, its answer, TLS.
    uint64_t connectionHeld = 0;
};

// What a connection holds however little it does: the session, its socket,
// timers and strand; over TLS also the engine's record buffers, the BIO
// pair between them and OpenSSL's state. A TLS connection holds more while
// its handshake is under way: OpenSSL's records, keys and messages; from its
// first byte, as a newcomer, that is what it costs. Both are measured from
// the allocator, not assumed: a handshake about 116 KiB, a connection after
// it about 90 KiB, and 106 with an answer's record on its way (the TLS tests
// show when they drift).
constexpr uint64_t plainConnectionBytes = 4 * 1024;
constexpr uint64_t tlsConnectionBytes = plainConnectionBytes + 96 * 1024;
constexpr uint64_t tlsHandshakeBytes = 128 * 1024;
} // namespace engine

struct HttpEngine::Core : std::enable_shared_from_this<HttpEngine::Core> {
    using Phase = engine::Phase;
    using SessionBase = engine::SessionBase;

    Core(const Limits& limits, Service service);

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

    // Bytes held for bodies in memory: counted as they arrive, by the
    // room each body takes, never by what its head declares. Guarded by
    // the registry's lock; read without it.
    std::atomic<uint64_t> bodyBytes {0};
    std::atomic<uint64_t> bodyBytesPeak {0};
    // What the counted connections hold besides their bodies, and the most
    // that they, the leaving ones and the bodies held at once. Guarded by the
    // registry's lock.
    uint64_t connectionBytes = 0;
    uint64_t memoryPeak = 0;
    // Connections pushed out or turned away until their descriptors are
    // closed, and what they hold, within a reserve of the memory budget
    // (an eighth) that the places leave for them. Past it, one is closed at
    // once, without a word. Guarded by the registry's lock.
    size_t leavingCount = 0;
    uint64_t leavingBytes = 0;
    // Of those, the ones closed at once, and the most they held at once.
    uint64_t closingBytes = 0;
    uint64_t closingPeak = 0;
    uint64_t leavingReserve() const { return limits.memoryBudgetBytes / 8; }
    size_t leavingMost() const { return std::max<size_t>(16, maxConnections / 8); }

    // No more places than the memory budget, less the leaving reserve, has
    // room for at what each costs as a newcomer.
    void limitPlaces();
    uint64_t connectionFloor() const { return tls ? engine::tlsHandshakeBytes : engine::plainConnectionBytes; }
    bool memoryShort(uint64_t more) const
    {
        return connectionBytes + bodyBytes.load() + more > limits.memoryBudgetBytes - leavingReserve();
    }
    void notePeak();
    // The most held since memory was last given back to the system; once
    // what is held has fallen far below it, the allocator's free pages go
    // back, so that a crowd that has gone leaves nothing behind. Caller
    // holds the registry lock.
    uint64_t highWater = 0;
    void giveBackFreed();
    // Sets what the session holds besides its body. Past the memory budget
    // whoever a full server would push out for a place goes, until it fits
    // or there is no one left to push out.
    void holdConnection(SessionBase& session, uint64_t bytes);
    // What each address and each holder keeps of it, and each holder's
    // bodies in memory, from their first byte until their route is done.
    std::unordered_map<std::string, uint64_t> bodyByAddress;
    std::unordered_map<std::string, uint64_t> bodyByHolder;
    std::unordered_map<std::string, size_t> bodiesOfHolder;

    // The shares of the budget: an address or a holder keeps at most a
    // quarter of it; the bodies of the small routes (sign-in, session,
    // registration) have the last eighth to themselves; and one holder has
    // only so many bodies in memory at once: as many as a household of its
    // computers sends at once, so that none of them is turned away. Its
    // bytes stay within its share however many there are.
    // Never below the largest body a route takes in memory, so that any
    // one body can complete; set when serving begins.
    uint64_t bodyCap = 0;
    uint64_t bodyShareCap() const { return bodyCap; }
    uint64_t largeBodyLimit() const { return limits.bodyBudgetBytes - limits.bodyBudgetBytes / 8; }
    static constexpr size_t bodiesPerHolder = householdComputers * requestsAtOnce;

    // A body in memory begins for the session; false when its holder
    // already has its most bodies in memory.
    bool beginBody(SessionBase& session, std::string holder, bool small);
    // Counts `more` bytes for the session's body. When the budget or a
    // share is short, the slowest body of whoever is over its share is
    // pushed out and its bytes go to this one; false when this body is
    // itself the one to go.
    bool growBody(SessionBase& session, uint64_t more);
    // Gives back what the session's body holds.
    void releaseBody(SessionBase& session);
    // Caller holds the registry lock.
    void uncountBody(SessionBase& session);
    // The body to push out for `session`'s need: null when it fits, the
    // session itself when it is the one that does not. Caller holds the
    // registry lock.
    SessionBase* bodyVictim(SessionBase& session, uint64_t more, int64_t now);
    std::unordered_set<SessionBase*> live;
    std::unordered_set<SessionBase*> sessions;
    std::unordered_map<std::string, std::vector<SessionBase*>> byKey;

    // The counted connections by phase, each line in the order they entered
    // it, so the oldest first: a full server finds whom to push out without
    // looking at every connection. One a worker runs stands in no line.
    using Line = boost::intrusive::list<
        SessionBase, boost::intrusive::member_hook<SessionBase, decltype(SessionBase::inLine), &SessionBase::inLine>,
        boost::intrusive::constant_time_size<false>>;
    Line idleLine;
    Line earlyLine; // heads and waits in the pacer
    Line answerLine;
    Line bodyLine;
    // Whole requests waiting for a worker, whose bodies still count.
    Line queuedLine;

    Line* lineOf(Phase phase);

    // Caller holds the registry lock.
    void place(SessionBase& session, Phase phase);

    // Counts a connection under `key`. Caller holds the registry lock.
    void list(SessionBase& session, const std::string& key);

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
    // Past this many, the door sheds (see queueArrival).
    size_t arrivalLimit = 256;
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
    int enroll(SessionBase& session, const std::string& key);

    // Moves a proxied connection under its client's address; false when that
    // address is full of requests being served.
    bool rekey(SessionBase& session, const std::string& key);

    void setPhase(SessionBase& session, Phase phase);

    void arrive(SessionBase& session);

    void leave(SessionBase& session);

    void unregister(SessionBase& session);

    // Counts the connection no more. Caller holds the registry lock.
    void forget(SessionBase& session);
    // Counts the connection, which is no longer served, as leaving with what
    // it holds: false when the reserve for leaving connections has no room,
    // and it is to be closed at once. Caller holds the registry lock.
    bool depart(SessionBase& session, uint64_t holding);

    // Caller holds the registry lock.
    bool makeRoom(SessionBase& session, const std::string& key, std::shared_ptr<SessionBase>& evicted);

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
    Start startRunning(SessionBase& session, std::function<void()> later);

    // A request of the address ended; with `awaiting`, its route answers
    // it later, and it waits meanwhile where it can be pushed out like any
    // wait.
    void stopRunning(const std::string& key, SessionBase* awaiting = nullptr);
    // The request that waited for its later answer is taken for it, as a
    // worker would: false when it was pushed out meanwhile.
    bool takeWaiting(SessionBase& session);

    // Room on a full server for a newcomer of `key`: an idle connection goes
    // first; then one of an address that holds more than its share of the
    // places or of the memory, so that many addresses, or a few slow ones,
    // cannot keep out another; among those the one furthest from finishing
    // its request (see consider). Caller holds the registry lock.
    //
    // Only the connections of addresses over their share are looked at one
    // by one; among the others, the oldest of a line goes first, and only
    // the bodies are compared by their rate. So a newcomer costs little
    // however many places the server has.
    bool makeRoomAnywhere(const std::string& key, std::shared_ptr<SessionBase>& evicted);

    // The bytes a second a body has brought so far. Nothing is credited
    // ahead: a body that has brought nothing is the slowest there is, and
    // among those the oldest goes first.
    static double bodyRate(const SessionBase& s, int64_t now);

    // Keeps in `pick` whichever of it and `s` is to be pushed out first.
    // Within an address (`others` false) only an idle one, a head or a wait
    // in the pacer or the password queue.
    // Across the server: an idle one, then one of an address over its share,
    // then, within share, the request furthest from finishing: a head or a
    // wait, the oldest first, then an answer being read, then a body, the
    // slowest first. A body that keeps above the least rate, and a whole
    // request waiting for a worker, which has brought all it had to, are
    // pushed out only from an address over its share.
    struct Pick {
        SessionBase* session = nullptr;
        std::tuple<int, int, int, double> rank;
    };

    void consider(Pick& pick, SessionBase* s, const SessionBase* except, bool others, bool overShare, int64_t now) const;

    void unlist(SessionBase& session);

    // Closes the connection; false when there is none. Caller holds the
    // registry lock.
    bool evict(SessionBase* victim, std::shared_ptr<SessionBase>& evicted);

    void abortAll(bool idleOnly);

    // The client's address: the peer's, or behind a trusted proxy the last
    // hop it names.
    std::string clientAddress(const std::string& peer, bool trustedPeer, const Request& request) const;
};

} // namespace kestrovalen::server
