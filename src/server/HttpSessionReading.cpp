// A connection's phases up to its answer: enrolled, its head framed and
// screened, paced, its credential checked, its body framed into its file or
// memory, and the whole request handed to a worker.
#include "server/HttpSession.h"

#include "server/RateLimiter.h"

#include <algorithm>
#include <unordered_set>

namespace kestrovalen::server::engine {

namespace {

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
} // namespace

template <class Stream>
void Session<Stream>::start()
{
    m_core->arrive(*this);
    net::dispatch(m_stream.get_executor(), [self = shared()] {
        const int refusal = self->m_core->enroll(*self, self->m_trustedPeer ? std::string() : RateLimiter::clientKey(self->m_peer));
        if (refusal != 0) {
            self->turnAway(refusal);
            return;
        }
        self->beginHead();
    });
}

namespace {

// What a string holds beyond itself: nothing while it is short enough to be
// kept inside.
uint64_t heapBytes(const std::string& text)
{
    static const size_t inside = std::string().capacity();
    return text.capacity() > inside ? text.capacity() + 1 : 0;
}

} // namespace

template <class Stream>
uint64_t Session<Stream>::holding() const
{
    const uint64_t least = !isTls ? plainConnectionBytes : m_handshaken ? tlsConnectionBytes : tlsHandshakeBytes;
    uint64_t bytes = least + m_buffer.capacity() + m_fieldBytes
        + heapBytes(m_piece) + heapBytes(m_out);
    for (const Segment& segment : m_segments)
        bytes += heapBytes(segment.text);
    return bytes;
}

template <class Stream>
void Session<Stream>::evict(Phase phase, bool word)
{
    m_evicted = true;
    net::post(m_stream.get_executor(), [self = shared(), phase, word] {
        if (self->m_closed)
            return;
        self->m_leaving = true;
        // One that waited for a worker, which no worker will run now, or
        // for its later answer, which will not come now, has it no more.
        const bool leftWaiting = self->m_withWorker && (phase == Phase::Queued || phase == Phase::Waiting);
        if (leftWaiting) {
            self->m_withWorker = false;
            if (const auto waiter = self->m_waiter.lock())
                waiter->pushOut();
        }
        if (!word)
            return self->close(true);
        // A handshake under way goes on, within the short while a leaving
        // connection has, so that the client can be told why; any other
        // read or write under way is cancelled and its handler answers; a
        // request a worker runs is answered when the worker gives it back;
        // anything else is answered now.
        if (isTls && !self->m_handshaken) {
            self->arm(self->idleTimeout());
        } else if (self->m_pending) {
            error_code ignored;
            self->lowest().socket().cancel(ignored);
        } else if (!self->m_withWorker) {
            self->answerEvicted();
        }
    });
}

template <class Stream>
void Session<Stream>::dropQueued()
{
    if (const auto job = m_job.lock()) {
        std::string().swap(job->body);
        job->incoming.reset();
    }
}

template <class Stream>
void Session<Stream>::answerEvicted()
{
    if (m_closed || std::exchange(m_evictionHeard, true))
        return;
    // Its last answer is out, or it waits for its next request with none of
    // it come: the client opens another connection, as it does for any
    // kept-alive one that ends. A connection at its head has been opened to
    // send a request, which may still be on its way: it hears why, whatever
    // of it has come, as does a next request that has begun to arrive.
    error_code ignored;
    const bool nextBegun = m_buffer.size() > 0 || lowest().socket().available(ignored) > 0;
    if (m_lingering || (m_phase == Phase::Idle && !nextBegun))
        return close(false);
    if (m_phase == Phase::Answer)
        return close(true);
    refuse(m_refusal);
}

template <class Stream>
void Session<Stream>::armAt(std::chrono::steady_clock::time_point deadline)
{
    m_timedOut = false;
    m_deadline = deadline;
    if (m_closed || (m_timerWaiting && m_timer.expiry() <= deadline))
        return;
    waitForDeadline();
}

template <class Stream>
void Session<Stream>::waitForDeadline()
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

template <class Stream>
void Session<Stream>::turnAway(int status)
{
    m_leaving = true;
    if (status < 0)
        return close(false);
    // Told why as one pushed out is: over TLS once its handshake is done,
    // within a leaving connection's short while.
    m_refusal = status;
    m_evicted = true;
    if constexpr (isTls) {
        m_headDeadline = std::chrono::steady_clock::now() + idleTimeout();
        return handshake();
    }
    answerEvicted();
}

template <class Stream>
void Session<Stream>::awaitRequest()
{
    // A next head that is already (partly) here is a head like any
    // other, to be pushed out like any other.
    if (m_buffer.size() > 0)
        return beginHead();
    enter(Phase::Idle);
    const auto space = m_buffer.prepare(4096);
    recount();
    arm(idleTimeout());
    m_pending = true;
    m_stream.async_read_some(space, [self = shared()](const error_code& error, size_t n) {
        self->m_pending = false;
        if (isTls && error && self->m_timedOut && !self->m_evicted)
            return self->finish();
        // What has come is kept, so that a request that arrived as its
        // connection was pushed out is answered.
        self->m_buffer.commit(n);
        if (self->m_evicted)
            return self->answerEvicted();
        if (error)
            return self->close(false);
        self->beginHead();
    });
}

template <class Stream>
void Session<Stream>::beginHead()
{
    enter(Phase::Head);
    m_headDeadline = std::chrono::steady_clock::now() + headTimeout();
    m_parser.emplace();
    m_parser->header_limit(std::uint32_t(headLimit));
    m_parser->body_limit(boost::none);
    m_parser->eager(false);
    m_fed = 0;
    m_looked = 0;
    m_lineScan = 0;
    m_lines = 0;
    if constexpr (isTls) {
        if (!m_handshaken)
            return handshake();
    }
    readHead();
}

template <class Stream>
void Session<Stream>::handshake()
{
    if constexpr (isTls) {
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
}

template <class Stream>
void Session<Stream>::readHead()
{
    if (m_core->stopping)
        return close(false);
    // The lines are counted before the parser sees the head, which it takes
    // only once it is whole: a head of too many fields is never parsed.
    const std::string_view bytes = buffered();
    for (; m_lineScan < bytes.size(); ++m_lineScan) {
        if (bytes[m_lineScan] != '\n')
            continue;
        // The empty line ends the head; what follows is not counted.
        if (m_lineScan >= 2 && bytes[m_lineScan - 1] == '\r' && bytes[m_lineScan - 2] == '\n')
            break;
        if (++m_lines > fieldLimit + 1)
            return refuseAtOnce(431);
    }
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
    const auto space = m_buffer.prepare(std::min<size_t>(4096, headLimit - m_buffer.size()));
    recount();
    m_pending = true;
    m_stream.async_read_some(space,
                             [self = shared()](const error_code& error, size_t n) {
                                 self->m_pending = false;
                                 self->disarm();
                                 self->m_buffer.commit(n);
                                 if (self->m_evicted)
                                     return self->answerEvicted();
                                 if (error && self->m_timedOut && self->m_buffer.size() > 0 && !isTls)
                                     return self->refuseAtOnce(408);
                                 if (error)
                                     return self->close(false);
                                 self->readHead();
                             });
}

template <class Stream>
void Session<Stream>::refuseAtOnce(int status)
{
    Response response;
    response.status = status;
    m_core->service.fallback(m_request, response);
    // Nothing after a head not taken is read as its body.
    m_parser.reset();
    answer(std::move(response), false);
}

template <class Stream>
void Session<Stream>::takeHead()
{
    auto& parser = *m_parser;
    const auto& head = parser.get();
    m_request = Request {};
    m_route = nullptr;
    m_admitted = false;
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
    // The request's fields are the only copy kept.
    m_fieldBytes = 0;
    for (const auto& [name, value] : m_request.headers)
        m_fieldBytes += fieldOverhead + name.size() + value.size();
    parser.get().clear();
    recount();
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
    // A stranger learns a credential route's limits only once admitted.
    if (m_route && m_route->credential == Credential::None && tooLarge())
        return refuse(413);
    if (m_core->paced && m_core->paced(m_request)) {
        enter(Phase::Waiting);
        // The wait keeps nothing of a connection pushed out meanwhile.
        m_core->pacer.enter(RateLimiter::clientKey(m_request.remoteAddr), [weak = std::weak_ptr<Session>(shared())] {
            const auto self = weak.lock();
            if (!self || self->m_closed || self->m_evicted)
                return false;
            net::post(self->m_stream.get_executor(), [self] { self->admitted(); });
            return true;
        });
        return;
    }
    admitted();
}

template <class Stream>
bool Session<Stream>::takeTarget(std::string_view target)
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

template <class Stream>
uint64_t Session<Stream>::unreadBody() const
{
    if (!m_parser || !m_parser->is_header_done() || m_parser->is_done())
        return 0;
    return m_parser->content_length_remaining().value_or(drainLimit);
}

template <class Stream>
void Session<Stream>::admitted()
{
    if (m_core->stopping)
        return close(false);
    if (m_evicted)
        return answerEvicted();
    m_holder.clear();
    if (!hasBody())
        return dispatch();
    if (m_route->credential == Credential::None)
        return expectBody();
    enter(Phase::Running);
    m_withWorker = true;
    auto work = net::prefer(m_stream.get_executor(), net::execution::outstanding_work.tracked);
    net::post(m_core->workers, [self = shared(), work = std::move(work)] {
        auto response = std::make_shared<Response>();
        auto holder = std::make_shared<std::string>();
        bool admit = false;
        try {
            admit = self->m_core->service.admit(self->m_request, self->m_route->credential, *response, *holder);
        } catch (const std::exception&) {
            response->status = 500;
        }
        net::post(self->m_stream.get_executor(), [self, admit, response, holder] {
            self->m_holder = std::move(*holder);
            self->m_withWorker = false;
            if (self->m_evicted)
                return self->answerEvicted();
            self->m_admitted = admit;
            if (admit)
                self->expectBody();
            else
                self->refuse(std::move(*response));
        });
    });
}

template <class Stream>
void Session<Stream>::expectBody()
{
    auto& parser = *m_parser;
    if (tooLarge())
        return refuse(413);
    try {
        m_body.clear();
        m_incoming.reset();
        m_bodyRoom = 0;
        if (isUpload()) {
            m_incoming = std::make_shared<BlobStore::Incoming>(*m_core->service.store);
        } else if (!m_core->beginBody(*this, m_holder, m_route->body.limit <= smallBodyLimit)) {
            return refuse(429);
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

template <class Stream>
void Session<Stream>::readBody()
{
    if (m_buffer.size() > 0) {
        if (!roomFor(m_buffer.size()))
            return refuse(503);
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
    const auto space = m_buffer.prepare(bodyPieceSize);
    recount();
    m_pending = true;
    m_stream.async_read_some(space, [self = shared()](const error_code& error, size_t n) {
        self->m_pending = false;
        self->disarm();
        self->m_buffer.commit(n);
        if (self->m_evicted)
            return self->answerEvicted();
        if (error && self->m_timedOut && !isTls)
            return self->refuse(408);
        if (error)
            return self->close(false);
        self->readBody();
    });
}

template <class Stream>
bool Session<Stream>::roomFor(size_t arrived)
{
    if (isUpload() || m_evicted)
        return !m_evicted;
    const uint64_t needed = m_body.size() + std::min<uint64_t>(arrived, m_parser->content_length_remaining().value_or(arrived));
    if (needed <= m_bodyRoom)
        return true;
    // Grown a step at a time, never past what the head declared, and into
    // exactly the room counted: a string left to grow by itself would take
    // up to twice what it holds.
    const uint64_t declared = m_parser->content_length().value_or(m_route->body.limit);
    const uint64_t room = std::min<uint64_t>(declared, std::max<uint64_t>({needed, 2 * m_bodyRoom, bodyPieceSize}));
    if (!m_core->growBody(*this, room - m_bodyRoom))
        return false;
    std::string grown;
    grown.reserve(size_t(room));
    grown.append(m_body);
    m_body.swap(grown);
    m_bodyRoom = room;
    return true;
}

template <class Stream>
void Session<Stream>::dispatch()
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
    m_withWorker = true;
    auto job = std::make_shared<Job>();
    job->self = shared();
    job->work = net::prefer(m_stream.get_executor(), net::execution::outstanding_work.tracked);
    job->incoming = std::move(m_incoming);
    job->body = std::move(m_body);
    m_bodyRoom = 0;
    // Known before it waits, so that a push-out meanwhile finds its body.
    m_job = job;
    enter(Phase::Queued);
    net::post(m_core->workers, RunJob {std::move(job)});
}

template <class Stream>
void Session<Stream>::run(std::shared_ptr<BlobStore::Incoming> incoming, std::string body, Response& response)
{
    Request& request = m_request;
    bool handled = false;
    try {
        request.upload = std::move(incoming);
        request.body = std::move(body);
        const bool form = m_route && m_route->body.kind == BodyRule::Kind::Form
            && request.header("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
        handled = m_route != nullptr;
        // A route that takes a body may read it, an empty one too, before
        // its credential: that is checked first, here as it is before a body
        // is read; a refusal is the answer. Routes without a body check
        // their credential first themselves, and are not asked twice.
        std::string holder;
        const bool checked = !m_route || m_route->credential == Credential::None
            || m_route->body.kind == BodyRule::Kind::None || m_admitted
            || m_core->service.admit(request, m_route->credential, response, holder);
        if (!m_route)
            response.status = knownMethod(request.method) ? 404 : 400;
        else if (checked && form && !addParams(request.body, request.params, m_route->body.fields))
            response.status = 400;
        else if (checked)
            m_route->handler(request, response);
    } catch (const std::exception&) {
        response = Response {};
        response.status = 500;
    }
    request.body.clear();
    request.body.shrink_to_fit();
    if (response.later) {
        request.upload.reset();
        return;
    }
    if (response.status < 0)
        response.status = handled ? 200 : 404;
    conclude(response);
    request.upload.reset();
}

template <class Stream>
void Session<Stream>::conclude(Response& response)
{
    m_core->service.fallback(m_request, response);
    if (m_core->service.log)
        m_core->service.log(m_request, response);
}

template <class Stream>
void Session<Stream>::refuse(int status)
{
    Response response;
    response.status = status;
    refuse(std::move(response));
}

template <class Stream>
void Session<Stream>::refuse(Response response)
{
    // Nothing more of this body goes anywhere.
    if (m_parser)
        m_parser->get().body() = {};
    m_incoming.reset();
    m_body.clear();
    m_body.shrink_to_fit();
    m_bodyRoom = 0;
    m_core->releaseBody(*this);
    m_core->service.fallback(m_request, response);
    if (m_core->service.log && !m_request.method.empty())
        m_core->service.log(m_request, response);
    answer(std::move(response), false);
}

// Both kinds of connection; the steps of their answers are made with those.
template class Session<PlainStream>;
template class Session<TlsStream>;

} // namespace kestrovalen::server::engine
