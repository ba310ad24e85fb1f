#pragma once

#include <QUrl>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kestrovalen::test {

// One request as it reached the responder.
struct RecordedRequest {
    std::string method;
    std::string target; // path and query exactly as sent, still percent-encoded
    std::string path;   // target without the query
    std::string query;  // after "?", empty when none
    bool hasQuery = false;
    std::multimap<std::string, std::string> headers; // names lower case
    std::string body;

    bool hasHeader(const std::string& name) const;
    // The first value of a header, empty when absent.
    std::string header(const std::string& name) const;
};

struct ScriptedResponse {
    ScriptedResponse(int status = 200, std::string body = {}, std::string contentType = "application/json")
        : status(status)
        , body(std::move(body))
        , contentType(std::move(contentType))
    {
    }

    int status;
    std::string body;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0}; // before the answer is written

    static ScriptedResponse json(int status, std::string body) { return {status, std::move(body)}; }
};

// A small HTTP responder on a free loopback port: it answers requests with
// the scripted responses in order (then with the fallback, 404 unless set)
// and records every request. Handlers may also compute an answer.
class ScriptedServer {
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>", optionally with a path below it.
    QUrl url(const QString& path = {}) const;

    void respond(ScriptedResponse response);
    void respond(int status, std::string body) { respond(ScriptedResponse::json(status, std::move(body))); }
    void setFallback(ScriptedResponse response);
    // Replaces the queue: every request is answered by the handler.
    void setHandler(Handler handler);

    std::vector<RecordedRequest> requests() const;
    RecordedRequest lastRequest() const;
    size_t requestCount() const;

private:
    ScriptedResponse next(const RecordedRequest& request);

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::deque<ScriptedResponse> m_queue;
    ScriptedResponse m_fallback{404, R"({"message":"nichts geplant"})"};
    Handler m_handler;
    std::vector<RecordedRequest> m_requests;
};

} // namespace kestrovalen::test
