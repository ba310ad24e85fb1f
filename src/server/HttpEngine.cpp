#include "server/HttpEngine.h"

#include "server/EngineCore.h"
#include "server/HttpSession.h"
#include "server/RateLimiter.h"

#include <openssl/ssl.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <thread>

namespace kestrovalen::server {

namespace {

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

} // namespace

HttpEngine::Core::Core(const Limits& limits, Service service)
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
    limitPlaces();
}

void HttpEngine::Core::limitPlaces()
{
    maxConnections = std::max<size_t>(
        1, std::min<uint64_t>(maxConnections, (limits.memoryBudgetBytes - leavingReserve()) / connectionFloor()));
}

void HttpEngine::Core::queueArrival(tcp::socket socket)
{
    error_code ignored;
    const auto endpoint = socket.remote_endpoint(ignored);
    std::string peer = endpoint.address().to_string();
    if (endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped())
        peer = net::ip::make_address_v4(net::ip::v4_mapped, endpoint.address().to_v6()).to_string();
    const std::string key = RateLimiter::clientKey(peer);
    arrivals[key].push_back(Arrival {std::move(socket), std::move(peer)});
    if (++arrivalCount <= arrivalLimit)
        return;
    // A flood larger than the door: the address with the most connections
    // waiting loses its newest, closed before a byte of it is read, so that
    // accepting goes on and a newcomer behind the flood still gets in.
    auto fattest = arrivals.begin();
    for (auto it = arrivals.begin(); it != arrivals.end(); ++it) {
        if (it->second.size() > fattest->second.size())
            fattest = it;
    }
    fattest->second.pop_back();
    if (fattest->second.empty())
        arrivals.erase(fattest);
    --arrivalCount;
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
}

void HttpEngine::Core::welcome(Arrival arrival)
{
    error_code ignored;
    arrival.socket.set_option(tcp::no_delay(true), ignored);
    arrival.socket.set_option(net::socket_base::send_buffer_size(int(sendBufferBytes)), ignored);
    if (tls) {
        std::make_shared<engine::Session<engine::TlsStream>>(shared_from_this(), std::move(arrival.peer),
                                                             std::move(arrival.socket), *tls)
            ->start();
    } else {
        std::make_shared<engine::Session<engine::PlainStream>>(shared_from_this(), std::move(arrival.peer),
                                                               std::move(arrival.socket))
            ->start();
    }
}

void HttpEngine::Core::accept()
{
    acceptor->async_accept(
        net::make_strand(io), net::bind_executor(door, [self = shared_from_this()](const error_code& error, tcp::socket socket) {
            if (self->stopping || !self->acceptor->is_open())
                return;
            if (!error) {
                self->queueArrival(std::move(socket));
                // The rest of the listen queue is taken at once, within a
                // bound: one connection per turn of the network threads would
                // leave a newcomer behind a crowd reconnecting for seconds.
                for (int i = 0; i < acceptBatch; ++i) {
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
                auto timer = std::make_shared<net::steady_timer>(self->door, std::chrono::milliseconds(100));
                timer->async_wait([self, timer](const error_code&) {
                    if (!self->stopping)
                        self->accept();
                });
                return;
            }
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
    // A session stays in the cache however its connection ended (see
    // close); TLS 1.3 hands out one ticket that names the cached session
    // instead of carrying it.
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
    m_core->limitPlaces();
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

HttpEngine::Accounting HttpEngine::accounting() const
{
    const std::lock_guard<std::mutex> guard(m_core->registryMutex);
    Accounting accounting;
    accounting.bodyBytes = m_core->bodyBytes.load();
    accounting.bodyByAddress = {m_core->bodyByAddress.begin(), m_core->bodyByAddress.end()};
    accounting.bodyByHolder = {m_core->bodyByHolder.begin(), m_core->bodyByHolder.end()};
    accounting.places = m_core->sessions.size();
    accounting.maxPlaces = m_core->maxConnections;
    accounting.connectionBytes = m_core->connectionBytes;
    accounting.leaving = m_core->leavingCount;
    accounting.leavingBytes = m_core->leavingBytes;
    accounting.closingPeak = m_core->closingPeak;
    accounting.memoryPeak = m_core->memoryPeak;
    for ([[maybe_unused]] const auto& session : m_core->bodyLine)
        ++accounting.bodiesArriving;
    for ([[maybe_unused]] const auto& session : m_core->queuedLine)
        ++accounting.queued;
    for (const auto& session : m_core->earlyLine)
        accounting.waiting += session.phase == engine::Phase::Waiting ? 1 : 0;
    for (const auto& [address, count] : m_core->running)
        accounting.running += count;
    return accounting;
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
    uint64_t largest = 0;
    if (core.service.router) {
        for (const auto& route : core.service.router->routes()) {
            if (route.body.kind != BodyRule::Kind::Upload)
                largest = std::max(largest, route.body.limit);
        }
    }
    core.bodyCap = std::min(std::max(core.limits.bodyBudgetBytes / 4, largest), core.largeBodyLimit());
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
