#pragma once

// One connection as the engine serves it, from its first byte to its close.
// Its phases, from the head to the hand-off to a worker, are made in
// HttpSessionReading.cpp; its answers and its end in HttpSessionAnswer.cpp.
#include "server/EngineCore.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovalen::server::engine {

// A head that has not ended by this size is refused, as is one of more
// fields than any client of ours sends.
constexpr size_t headLimit = 64 * 1024;
constexpr size_t fieldLimit = 100;
// What a field of the request takes besides its name and value.
constexpr uint64_t fieldOverhead = 96;
// No route's address comes near this; longer ones are refused before any
// part of the request is looked at.
constexpr size_t targetLimit = 8 * 1024;
// Answers are written in pieces of this size; bodies are read in smaller
// ones (bodyPieceSize), as many connections may be waiting for theirs at once.
// Over TLS a piece is one record: the engine and OpenSSL buffer a record
// each already, and a slow reader should not hold four more.
constexpr size_t pieceSize = 64 * 1024;
constexpr size_t tlsPieceSize = 16 * 1024;
// What one connection sends from a file before the others on its thread
// get their turn.
constexpr size_t sendfileTurn = 1024 * 1024;
// What a refused request may still send, read and thrown away so that its
// client hears the refusal instead of a reset.
constexpr uint64_t drainLimit = 64 * 1024 * 1024;
constexpr int maxRequestsPerConnection = 1000;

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
        // OpenSSL's record buffers only while a record is on its way: an
        // idle or slow connection keeps none.
        if constexpr (isTls)
            SSL_set_mode(m_stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    }

    ~Session() override
    {
        m_core->releaseBody(*this);
        m_core->unregister(*this);
        m_core->leave(*this);
    }

    std::atomic<bool> m_closed {false};

    void start();

    // What the connection holds besides its body, as admission counts it.
    uint64_t holding() const;
    // Tells admission when that changed.
    void recount()
    {
        const uint64_t now = holding();
        if (now != m_reported)
            m_core->holdConnection(*this, m_reported = now);
    }

    void abortSoon() override
    {
        net::post(m_stream.get_executor(), [self = shared()] { self->close(false); });
    }

    void evict(Phase phase, bool word) override;
    void dropQueued() override;

private:
    // The phase as this strand last set it.
    void enter(Phase phase)
    {
        m_phase = phase;
        m_core->setPhase(*this, phase);
    }

    // A request pushed out or turned away is told to come back later; a
    // connection between requests, or whose answer is under way, is closed.
    void answerEvicted();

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
    void armAt(std::chrono::steady_clock::time_point deadline);
    // No deadline until the next arm.
    void disarm() { m_deadline = std::chrono::steady_clock::time_point::max(); }

    void waitForDeadline();

    // A full server or address: the client hears why, unless `status` is
    // -1: closed at once.
    void turnAway(int status);
    // How long the next read or write may wait: a connection pushed out or
    // turned away gets only the idle time-out to hear why.
    std::chrono::milliseconds writeWait() const { return m_leaving ? idleTimeout() : writeTimeout(); }

    // Waits for the next request on a kept-alive connection.
    void awaitRequest();

    // A request begins: Beast frames it, head first.
    void beginHead();

    // Within the head's time.
    void handshake();

    // Hands what has come of the head to the parser; the head stays in the
    // buffer until it is whole, for the strict look over all of it.
    void readHead();

    // A request whose head cannot be taken: answered, then closed.
    void refuseAtOnce(int status);

    // The head is whole: the request is built from it, screened, routed and
    // paced before any of its body is read.
    void takeHead();

    // The request target: origin form, or absolute form for any host.
    bool takeTarget(std::string_view target);

    static bool knownMethod(const std::string& method)
    {
        static const std::unordered_set<std::string> methods = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
        return methods.count(method) > 0;
    }

    bool isUpload() const { return m_route && m_route->body.kind == BodyRule::Kind::Upload; }

    bool hasBody() const { return !m_parser->is_done(); }
    bool tooLarge() const { return m_parser->content_length().value_or(0) > m_route->body.limit; }
    // What is left of a body that was not read to its end: what its length
    // still announces, or for one in chunks as much as is ever drained.
    uint64_t unreadBody() const;

    void admitted();

    // The route takes the body: an upload into its file, any other into
    // memory, which is counted against the budget as the bytes come.
    void expectBody();

    // Room in memory for what has come of the body, counted before the
    // parser takes it: false when the budget has none for this body.
    bool roomFor(size_t arrived);

    // Hands what has come of the body to the parser, and reads on until it
    // is whole.
    void readBody();

    // The request is whole: its route runs on a worker, unless the answer
    // can be given at once.
    void dispatch();

    // A whole request on its way to a worker; what its body holds stays
    // counted for the session until its route is done.
    struct Job {
        std::shared_ptr<Session> self;
        net::any_io_executor work;
        std::shared_ptr<BlobStore::Incoming> incoming;
        std::string body;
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
                core.releaseBody(self);
                if (auto later = std::exchange(response->later, nullptr)) {
                    // It waits now, as a wait anywhere else, until it is
                    // taken for its answer.
                    auto waiter = std::make_shared<Waiter>(job);
                    self.m_waiter = waiter;
                    core.stopRunning(self.key, &self);
                    later(waiter);
                    return;
                }
                core.stopRunning(self.key);
            }
            sendAnswer(job, response, ran);
        }

        static void sendAnswer(const std::shared_ptr<Job>& job, std::shared_ptr<Response> response, bool ran)
        {
            net::post(job->self->m_stream.get_executor(), [self = job->self, response, ran] {
                self->m_withWorker = false;
                if (!ran)
                    return self->answerEvicted();
                self->answer(std::move(*response), self->m_keepAlive);
            });
        }
    };

    // The engine's side of a request whose route answers later. It keeps
    // the request until it is answered or pushed out.
    struct Waiter : Deferred {
        explicit Waiter(std::shared_ptr<Job> job)
            : job(std::move(job))
        {
        }

        bool take() override { return job->self->m_core->takeWaiting(*job->self); }

        void send(Response answer) override
        {
            job->self->conclude(answer);
            RunJob::sendAnswer(job, std::make_shared<Response>(std::move(answer)), true);
        }

        void whenPushedOut(std::function<void()> then) override
        {
            {
                const std::lock_guard<std::mutex> guard(mutex);
                if (!pushedOut) {
                    withdraw = std::move(then);
                    return;
                }
            }
            then();
        }

        // Pushed out while it waited: whatever it waits for forgets it.
        void pushOut()
        {
            std::function<void()> then;
            {
                const std::lock_guard<std::mutex> guard(mutex);
                pushedOut = true;
                then = std::move(withdraw);
            }
            if (then)
                then();
        }

        const std::shared_ptr<Job> job;
        std::mutex mutex;
        bool pushedOut = false;
        std::function<void()> withdraw;
    };

    void run(std::shared_ptr<BlobStore::Incoming> incoming, std::string body, Response& response);

    void conclude(Response& response);

    void refuse(int status);

    // Answers a request whose body is not taken: the connection closes after
    // the answer, once what the client still sends is read and dropped.
    void refuse(Response response);

    void answer(Response response, bool keepAlive);

    // The segments of a file answer, ranged where asked and allowed; its
    // length.
    int64_t fileSegments(Response& response);

    // Writes the answer a piece at a time, each with its own deadline.
    void writeNext();

    bool bytesAfter(size_t index) const;

    // Sends a stretch of the answer's file straight from the file to the
    // socket, without passing it through a buffer of ours: true when the
    // stretch is out, false when the rest continues once the socket takes
    // more (or the connection was closed). Plain connections only.
    bool sendFile(int64_t start, int64_t total);

    // Ends a connection whose last answer is out. Closing with unread bytes
    // would reset it and could destroy the answer before the client reads
    // it: so the rest of a refused body, and whatever else the client sends
    // until it closes, is read and dropped, within bounds.
    void finish();

    // With `hard`, unsent bytes are dropped with a reset: a client that
    // stopped reading must not keep the kernel's buffers. The timer is
    // cancelled by every close, a second one too: the wait of an answer that
    // a worker finished after its connection was cut must not outlive the
    // connection and hold up a halt.
    void close(bool hard);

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
    // Of the head: the bytes counted in lines so far, and the lines.
    size_t m_lineScan = 0;
    size_t m_lines = 0;
    // What the request's fields take, and what was last told admission.
    uint64_t m_fieldBytes = 0;
    uint64_t m_reported = 0;
    std::chrono::steady_clock::time_point m_headDeadline;

    Request m_request;
    bool m_keepAlive = false;
    Phase m_phase = Phase::Head;
    // Pushed out to make room, or turned away: read from the pacer's thread
    // too.
    std::atomic<bool> m_evicted {false};
    // What it is told then.
    int m_refusal = 503;
    // Pushed out or turned away: it counts until it is closed, and is given
    // only a short while to hear why.
    bool m_leaving = false;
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
    // Whom the request's credential names, once admitted: its body counts
    // against them as well as against its address.
    std::string m_holder;
    // Its credential was checked before its body was read; a request to a
    // route that takes a body, sent without one, has it checked before its
    // handler runs.
    bool m_admitted = false;
    std::string m_body;
    // The request waiting for a worker, for a push-out to drop its body, and
    // one waiting for its later answer, which it keeps alive.
    std::weak_ptr<Job> m_job;
    std::weak_ptr<Waiter> m_waiter;
    // Its push-out was answered (or the connection closed for it), once.
    bool m_evictionHeard = false;
    // The room the budget gave this body, which m_body has reserved.
    uint64_t m_bodyRoom = 0;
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

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
extern template class Session<PlainStream>;
extern template class Session<TlsStream>;

} // namespace kestrovalen::server::engine
