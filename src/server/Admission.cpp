// Admission: who holds the server's places. Every connection counts against
// its address in the line of its phase; a full address or server makes room
// by pushing out whoever is furthest from being served; an address has only
// so many requests run at once; and bodies in memory stay within their budget.
#include "server/EngineCore.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>

namespace kestrovalen::server {

using engine::bodyPieceSize;
using engine::steadyMs;

bool HttpEngine::Core::beginBody(SessionBase& session, std::string holder, bool small)
{
    const std::lock_guard<std::mutex> guard(registryMutex);
    uncountBody(session);
    session.holder = std::move(holder);
    session.smallBody = small;
    if (!session.holder.empty()) {
        size_t& bodies = bodiesOfHolder[session.holder];
        if (bodies >= bodiesPerHolder) {
            if (bodies == 0)
                bodiesOfHolder.erase(session.holder);
            return false;
        }
        ++bodies;
    }
    session.bodyCounted = true;
    return true;
}

bool HttpEngine::Core::growBody(SessionBase& session, uint64_t more)
{
    std::vector<std::shared_ptr<SessionBase>> evicted;
    const std::lock_guard<std::mutex> guard(registryMutex);
    const int64_t now = steadyMs();
    for (;;) {
        if (!session.registered || !session.bodyCounted)
            return false;
        SessionBase* victim = bodyVictim(session, more, now);
        if (!victim)
            break;
        if (victim == &session)
            return false;
        // Its bytes are this body's from now on: the victim gives them
        // back as soon as its own strand hears that it was pushed out.
        uncountBody(*victim);
        evicted.emplace_back();
        evict(victim, evicted.back());
    }
    session.bodyHeld += more;
    if (!session.key.empty())
        bodyByAddress[session.key] += more;
    if (!session.holder.empty())
        bodyByHolder[session.holder] += more;
    const uint64_t held = bodyBytes.fetch_add(more) + more;
    if (held > bodyBytesPeak.load())
        bodyBytesPeak.store(held);
    notePeak();
    return true;
}

void HttpEngine::Core::notePeak()
{
    const uint64_t held = connectionBytes + leavingBytes + bodyBytes.load();
    memoryPeak = std::max(memoryPeak, held);
    highWater = std::max(highWater, held);
}

void HttpEngine::Core::giveBackFreed()
{
    constexpr uint64_t worthIt = 32 * 1024 * 1024;
    const uint64_t held = connectionBytes + leavingBytes + bodyBytes.load();
    if (highWater < held + worthIt || held > highWater / 2)
        return;
    highWater = held;
#ifdef __GLIBC__
    net::post(workers, [] { ::malloc_trim(0); });
#endif
}

void HttpEngine::Core::holdConnection(SessionBase& session, uint64_t bytes)
{
    std::vector<std::shared_ptr<SessionBase>> evicted;
    const std::lock_guard<std::mutex> guard(registryMutex);
    if (session.leaving) {
        leavingBytes = leavingBytes - session.connectionHeld + bytes;
        if (session.closing)
            closingBytes = closingBytes - session.connectionHeld + bytes;
        session.connectionHeld = bytes;
        notePeak();
        return;
    }
    if (!session.registered)
        return;
    const uint64_t more = bytes > session.connectionHeld ? bytes - session.connectionHeld : 0;
    // Each victim's bytes are taken off at once: a few at most go for one
    // growth, however far over the budget is.
    for (int i = 0; i < 4 && more > 0 && memoryShort(more); ++i) {
        evicted.emplace_back();
        if (!makeRoomAnywhere(session.key, evicted.back()) || !session.registered)
            break;
    }
    if (!session.registered)
        return;
    connectionBytes -= session.connectionHeld;
    session.connectionHeld = bytes;
    connectionBytes += bytes;
    notePeak();
}

HttpEngine::Core::SessionBase* HttpEngine::Core::bodyVictim(SessionBase& session, uint64_t more, int64_t now)
{
    const auto heldBy = [](const std::unordered_map<std::string, uint64_t>& map, const std::string& key) {
        const auto found = map.find(key);
        return found == map.end() ? uint64_t(0) : found->second;
    };
    const uint64_t cap = bodyShareCap();
    const bool addressFull = !session.key.empty() && heldBy(bodyByAddress, session.key) + more > cap;
    const bool holderFull = !session.holder.empty() && heldBy(bodyByHolder, session.holder) + more > cap;
    const bool budgetFull = bodyBytes.load() + more > (session.smallBody ? limits.bodyBudgetBytes : largeBodyLimit());
    if (!addressFull && !holderFull && !budgetFull)
        return nullptr;
    // Over its own cap, the address or holder gives up its own slowest
    // body; otherwise whoever holds more than an even share of the budget
    // among those holding any does. A body still arriving goes first, the
    // slowest first; then one that arrived and waits for a worker, the
    // last to come first, as it would wait the longest.
    const size_t addresses = bodyByAddress.size() + (session.key.empty() || bodyByAddress.count(session.key) ? 0 : 1);
    const size_t holders = bodyByHolder.size() + (session.holder.empty() || bodyByHolder.count(session.holder) ? 0 : 1);
    const uint64_t addressShare = limits.bodyBudgetBytes / std::max<size_t>(1, addresses);
    const uint64_t holderShare = limits.bodyBudgetBytes / std::max<size_t>(1, holders);
    SessionBase* pick = nullptr;
    std::tuple<bool, double, int64_t> pickRank;
    const auto consider = [&](SessionBase& s) {
        if (!s.bodyCounted || s.bodyHeld == 0 || &s == &session)
            return;
        bool candidate = false;
        if (addressFull)
            candidate = s.key == session.key;
        else if (holderFull)
            candidate = s.holder == session.holder;
        else
            candidate = (!s.key.empty() && heldBy(bodyByAddress, s.key) > addressShare)
                || (!s.holder.empty() && heldBy(bodyByHolder, s.holder) > holderShare);
        if (!candidate)
            return;
        const bool queued = s.phase == Phase::Queued;
        const std::tuple<bool, double, int64_t> rank {queued, queued ? 0.0 : bodyRate(s, now), queued ? -s.since : s.since};
        if (!pick || rank < pickRank) {
            pick = &s;
            pickRank = rank;
        }
    };
    for (SessionBase& s : bodyLine)
        consider(s);
    // The last to come first, also among those that came at once.
    for (auto it = queuedLine.rbegin(); it != queuedLine.rend(); ++it)
        consider(*it);
    // Never the newcomer for another within its share: when no one else
    // is to go, it is this body that does not fit.
    return pick ? pick : &session;
}

void HttpEngine::Core::releaseBody(SessionBase& session)
{
    const std::lock_guard<std::mutex> guard(registryMutex);
    uncountBody(session);
    giveBackFreed();
}

void HttpEngine::Core::uncountBody(SessionBase& session)
{
    const auto lessen = [](std::unordered_map<std::string, uint64_t>& map, const std::string& key, uint64_t bytes) {
        const auto found = map.find(key);
        if (found == map.end())
            return;
        found->second -= std::min(found->second, bytes);
        if (found->second == 0)
            map.erase(found);
    };
    if (session.bodyHeld > 0) {
        bodyBytes.fetch_sub(session.bodyHeld);
        lessen(bodyByAddress, session.key, session.bodyHeld);
        lessen(bodyByHolder, session.holder, session.bodyHeld);
        session.bodyHeld = 0;
    }
    if (session.bodyCounted && !session.holder.empty()) {
        const auto found = bodiesOfHolder.find(session.holder);
        if (found != bodiesOfHolder.end() && --found->second == 0)
            bodiesOfHolder.erase(found);
    }
    session.bodyCounted = false;
}

HttpEngine::Core::Line* HttpEngine::Core::lineOf(Phase phase)
{
    switch (phase) {
    case Phase::Idle: return &idleLine;
    case Phase::Head:
    case Phase::Waiting: return &earlyLine;
    case Phase::Answer: return &answerLine;
    case Phase::Body: return &bodyLine;
    case Phase::Queued: return &queuedLine;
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
    int refusal = 0;
    if ((sessions.size() >= maxConnections || memoryShort(connectionFloor())) && !makeRoomAnywhere(key, evicted))
        refusal = 503;
    else if (!key.empty() && !makeRoom(session, key, evictedHere))
        refusal = 429;
    // Turned away, it counts until it is closed: told why where there is
    // room for that, else closed at once.
    if (refusal)
        return depart(session, connectionFloor()) ? refusal : -1;
    session.registered = true;
    session.connectionHeld = connectionFloor();
    connectionBytes += session.connectionHeld;
    notePeak();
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
    if (session.registered)
        forget(session);
    if (std::exchange(session.leaving, false)) {
        --leavingCount;
        leavingBytes -= session.connectionHeld;
        if (std::exchange(session.closing, false))
            closingBytes -= session.connectionHeld;
        session.connectionHeld = 0;
        giveBackFreed();
    }
}

bool HttpEngine::Core::depart(SessionBase& session, uint64_t holding)
{
    if (session.registered)
        forget(session);
    if (session.leaving)
        return true;
    session.leaving = true;
    session.connectionHeld = holding;
    ++leavingCount;
    leavingBytes += holding;
    // Past the reserve it still counts, until its strand closes it.
    const bool word = leavingBytes <= leavingReserve() && leavingCount <= leavingMost();
    if (!word) {
        session.closing = true;
        closingBytes += holding;
        closingPeak = std::max(closingPeak, closingBytes);
    }
    notePeak();
    return word;
}

void HttpEngine::Core::forget(SessionBase& session)
{
    connectionBytes -= std::exchange(session.connectionHeld, 0);
    giveBackFreed();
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
        consider(pick, s, &session, false, false, now);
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

void HttpEngine::Core::stopRunning(const std::string& key, SessionBase* awaiting)
{
    std::function<void()> next;
    {
        const std::lock_guard<std::mutex> guard(registryMutex);
        if (awaiting) {
            awaiting->awaitingLater = true;
            place(*awaiting, Phase::Waiting);
        }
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

bool HttpEngine::Core::takeWaiting(SessionBase& session)
{
    const std::lock_guard<std::mutex> guard(registryMutex);
    if (!session.registered || !std::exchange(session.awaitingLater, false))
        return false;
    place(session, Phase::Running);
    return true;
}

bool HttpEngine::Core::makeRoomAnywhere(const std::string& key, std::shared_ptr<SessionBase>& evicted)
{
    const size_t addresses = byKey.size() + (key.empty() || byKey.count(key) ? 0 : 1);
    const size_t share = std::max<size_t>(1, maxConnections / std::max<size_t>(1, addresses));
    const int64_t now = steadyMs();
    Pick pick;
    // An address is over its share when it holds more than its even part of
    // the places or of the memory; the newcomer's own address once it holds
    // its part: a crowd that comes back as fast as it is pushed out then
    // takes its room from itself, not from a newcomer elsewhere.
    const uint64_t memoryShare = limits.memoryBudgetBytes / std::max<size_t>(1, addresses);
    std::unordered_set<const std::vector<SessionBase*>*> over;
    for (const auto& [address, peers] : byKey) {
        uint64_t held = 0;
        for (const SessionBase* s : peers)
            held += s->connectionHeld + s->bodyHeld;
        const bool own = address == key;
        if (peers.size() > share || held > memoryShare || (own && (peers.size() >= share || held >= memoryShare))) {
            over.insert(&peers);
            for (SessionBase* s : peers)
                consider(pick, s, nullptr, true, true, now);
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
            consider(pick, &s, nullptr, true, over.count(s.peers) > 0, now);
        victim = pick.session;
    }
    return evict(victim, evicted);
}

double HttpEngine::Core::bodyRate(const SessionBase& s, int64_t now)
{
    return double(s.bodyReceived.load(std::memory_order_relaxed)) * 1000.0 / double(std::max<int64_t>(1, now - s.since));
}

void HttpEngine::Core::consider(Pick& pick, SessionBase* s, const SessionBase* except, bool others, bool overShare,
                                int64_t now) const
{
    const bool early = s->phase == Phase::Idle || s->phase == Phase::Head || s->phase == Phase::Waiting;
    if (s == except || s->phase == Phase::Running || (!others && !early))
        return;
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
    // Its body is given back as soon as its strand hears it, one waiting
    // for a worker at once; the rest counts until it is closed.
    if (victim->phase == Phase::Queued)
        victim->dropQueued();
    uncountBody(*victim);
    const bool word = depart(*victim, victim->connectionHeld);
    evicted = victim->weak_from_this().lock();
    if (evicted)
        evicted->evict(victim->phase, word);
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
