/*
 * Runs an httplib server on its own thread and answers requests from a script that the test sets
 * up. A request is copied into a RecordedRequest, and next() stores it and picks the answer: from
 * the handler if one is set, else from the queue, else the fallback. Test thread and server
 * threads share the script and the record, so both are reached under m_mutex.
 */
#include "ScriptedServer.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kestrovalen::test {

namespace {

// tolower is undefined for negative values, hence the unsigned char.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

} // namespace

// Names are stored in lower case by the constructor's handler, so the name asked for is lowered
// too.
bool RecordedRequest::hasHeader(const std::string& name) const { return headers.count(lower(name)) > 0; }

std::string RecordedRequest::header(const std::string& name) const
{
    const auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

ScriptedServer::ScriptedServer()
    : m_server(std::make_unique<httplib::Server>())
{
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.target = req.target;
        // "/a?" sets hasQuery with an empty query, which tells it apart from "/a".
        const auto mark = req.target.find('?');
        recorded.path = req.target.substr(0, mark);
        if (mark != std::string::npos) {
            recorded.hasQuery = true;
            recorded.query = req.target.substr(mark + 1);
        }
        for (const auto& [name, value] : req.headers) {
            // httplib adds these four entries itself; the client did not send them.
            if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
                recorded.headers.emplace(lower(name), value);
        }
        recorded.body = req.body;
        // Recording happens before the delay, so a test can see a request whose answer is still
        // pending.
        const ScriptedResponse answer = next(recorded);
        if (answer.delay.count() > 0)
            std::this_thread::sleep_for(answer.delay);
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers)
            res.set_header(name, value);
        res.set_content(answer.body, answer.contentType);
    };
    const char* any = R"(.*)";
    m_server->Get(any, handle);
    m_server->Post(any, handle);
    m_server->Put(any, handle);
    m_server->Delete(any, handle);
    m_server->Patch(any, handle);
    // Binding apart from listening makes the port known before the thread starts.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("no loopback port for the scripted server");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Returns to the test only once the server is running, so that the destructor's stop() has
    // something to stop.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes the listening call return; the join must finish before the members the handlers use
// are destroyed.
ScriptedServer::~ScriptedServer()
{
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

QUrl ScriptedServer::url(const QString& path) const
{
    // The path is inserted last, so an escape such as %20 in it is not taken for a place marker.
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
}

void ScriptedServer::respond(ScriptedResponse response)
{
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(response));
}

void ScriptedServer::setFallback(ScriptedResponse response)
{
    std::lock_guard lock(m_mutex);
    m_fallback = std::move(response);
}

// An empty handler brings the queue and the fallback back into use.
void ScriptedServer::setHandler(Handler handler)
{
    std::lock_guard lock(m_mutex);
    m_queue.clear();
    m_handler = std::move(handler);
}

std::vector<RecordedRequest> ScriptedServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

RecordedRequest ScriptedServer::lastRequest() const
{
    std::lock_guard lock(m_mutex);
    if (m_requests.empty())
        throw std::logic_error("no request has arrived");
    return m_requests.back();
}

size_t ScriptedServer::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

// Recording and taking from the queue share one lock, so answers go out in the order of the
// record.
ScriptedResponse ScriptedServer::next(const RecordedRequest& request)
{
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        if (!m_handler) {
            if (m_queue.empty())
                return m_fallback;
            ScriptedResponse answer = std::move(m_queue.front());
            m_queue.pop_front();
            return answer;
        }
        handler = m_handler;
    }
    // Called on a copy and without the lock, so a handler may itself call requests() or respond()
    // without deadlock.
    return handler(request);
}

} // namespace kestrovalen::test
