// Admission: who holds the server's places. Every connection counts against
// its address in the line of its phase; a full address or server makes room
// by pushing out whoever is furthest from being served; an address has only
// so many requests run at once; and bodies in memory stay within their budget.
#include "server/EngineCore.h"

#include <algorithm>

namespace kestrovalen::server {

using engine::bodyPieceSize;
using engine::steadyMs;

bool HttpEngine::Core::holdBody(uint64_t size)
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

void HttpEngine::Core::releaseBody(uint64_t& size)
{
    bodyBytes.fetch_sub(size);
    size = 0;
}

HttpEngine::Core::Line* HttpEngine::Core::lineOf(Phase phase)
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

void HttpEngine::Core::place(SessionBase& session, Phase phase)
{
    session.phase = phase;
    session.since = steadyMs();
    session.inLine.unlink();
    Line* line = lineOf(phase);
    if (session.registered && line)
        line->push_back(session);
}

void HttpEngine::Core::list(SessionBase& session, const std::string& key)
{
    session.key = key;
    if (key.empty())
        return;
    auto& peers = byKey[key];
    peers.push_back(&session);
    session.peers = &peers;
}

int HttpEngine::Core::enroll(SessionBase& session, const std::string& key)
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

bool HttpEngine::Core::rekey(SessionBase& session, const std::string& key)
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

void HttpEngine::Core::setPhase(SessionBase& session, Phase phase)
{
    const std::lock_guard<std::mutex> guard(registryMutex);
    if (session.phase == phase && phase != Phase::Body)
        return;
    place(session, phase);
    if (phase == Phase::Body)
        session.bodyReceived = 0;
}

void HttpEngine::Core::arrive(SessionBase& session)
{
    const std::lock_guard<std::mutex> guard(registryMutex);
    live.insert(&session);
}

void HttpEngine::Core::leave(SessionBase& session)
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

void HttpEngine::Core::unregister(SessionBase& session)
{
    const std::lock_guard<std::mutex> guard(registryMutex);
    if (!session.registered)
        return;
    forget(session);
}

void HttpEngine::Core::forget(SessionBase& session)
{
    unlist(session);
    sessions.erase(&session);
    session.registered = false;
    session.inLine.unlink();
}

bool HttpEngine::Core::makeRoom(SessionBase& session, const std::string& key, std::shared_ptr<SessionBase>& evicted)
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

HttpEngine::Core::Start HttpEngine::Core::startRunning(SessionBase& session, std::function<void()> later)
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

void HttpEngine::Core::stopRunning(const std::string& key)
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

bool HttpEngine::Core::makeRoomAnywhere(const std::string& key, std::shared_ptr<SessionBase>& evicted)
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

double HttpEngine::Core::bodyRate(const SessionBase& s, int64_t now)
{
    return double(s.bodyReceived.load(std::memory_order_relaxed) + bodyPieceSize) * 1000.0
        / double(std::max<int64_t>(1, now - s.since));
}

void HttpEngine::Core::consider(Pick& pick, SessionBase* s, const SessionBase* except, bool others, size_t share, int64_t now) const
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

void HttpEngine::Core::unlist(SessionBase& session)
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

bool HttpEngine::Core::evict(SessionBase* victim, std::shared_ptr<SessionBase>& evicted)
{
    if (!victim)
        return false;
    forget(*victim);
    evicted = victim->weak_from_this().lock();
    if (evicted)
        evicted->evict(victim->phase);
    return true;
}

void HttpEngine::Core::abortAll(bool idleOnly)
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

std::string HttpEngine::Core::clientAddress(const std::string& peer, bool trustedPeer, const Request& request) const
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

} // namespace kestrovalen::server
