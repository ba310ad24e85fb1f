/*
 * Accepts HTTP requests on a loopback port, sends each on to the target port with a new client and
 * returns the answer. One handler serves all the registered methods: it copies the request into an
 * Exchange, runs the before hook, forwards, runs the after hook and builds the response. The
 * handler runs on the server's threads while a test may change the port or the hooks, so the port
 * is atomic and the hooks are guarded by a mutex.
 */
#include "support/ForwardingProxy.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace kestrovalen::test {

struct ForwardingProxy::State {
    httplib::Server server;
    std::thread thread;
    std::atomic<int> targetPort = 0;
    int port = 0;
    std::mutex mutex;
    Hook before;
    Hook after;
};

ForwardingProxy::ForwardingProxy(int targetPort)
    : m_state(std::make_unique<State>())
{
    State* state = m_state.get();
    state->targetPort = targetPort;
    const auto forward = [state](const httplib::Request& request, httplib::Response& response) {
        Exchange exchange { request.method, request.path, request.target, {}, request.body, 0, {} };
        for (const auto& header : request.headers)
            exchange.requestHeaders.emplace_back(header.first, header.second);
        // The hooks are copied under the lock and called outside it, so a hook that blocks holds
        // up neither other requests nor the setters.
        Hook before;
        Hook after;
        {
            std::lock_guard guard(state->mutex);
            before = state->before;
            after = state->after;
        }
        if (before)
            before(exchange);
        // An answer set by the before hook goes out as JSON, and the after hook is not run for it.
        if (exchange.status != 0) {
            response.status = exchange.status;
            response.set_content(exchange.body, "application/json");
            return;
        }
        httplib::Client client("127.0.0.1", state->targetPort.load());
        client.set_read_timeout(300, 0);
        httplib::Request outgoing;
        outgoing.method = request.method;
        // Method and target come from the original request; of the hook's changes only headers and
        // body are sent on.
        outgoing.path = request.target;
        for (const auto& [name, value] : exchange.requestHeaders) {
            // The client writes its own Host and a length that fits the possibly changed body. The
            // address and port entries are added by httplib's server and were never sent by the
            // caller.
            if (name == "Host" || name == "Content-Length" || name == "REMOTE_ADDR" || name == "REMOTE_PORT"
                || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            outgoing.headers.emplace(name, value);
        }
        outgoing.body = exchange.requestBody;
        const auto result = client.send(outgoing);
        if (!result) {
            response.status = 502;
            return;
        }
        exchange.status = result->status;
        exchange.body = result->body;
        if (after)
            after(exchange);
        response.status = exchange.status;
        for (const auto& [name, value] : result->headers) {
            // These describe the server's connection and the original body, which the after hook
            // may have replaced.
            if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection")
                continue;
            response.headers.emplace(name, value);
        }
        response.body = exchange.body;
    };
    const char* any = R"(/.*)";
    state->server.Get(any, forward);
    state->server.Post(any, forward);
    state->server.Put(any, forward);
    state->server.Delete(any, forward);
    state->server.Patch(any, forward);
    state->port = state->server.bind_to_any_port("127.0.0.1");
    state->thread = std::thread([state] { state->server.listen_after_bind(); });
    // Waiting here keeps a quick destructor from calling stop() before the server runs, where it
    // would have no effect and the join would hang.
    while (!state->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ForwardingProxy::~ForwardingProxy()
{
    m_state->server.stop();
    if (m_state->thread.joinable())
        m_state->thread.join();
}

QUrl ForwardingProxy::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_state->port));
}

void ForwardingProxy::setTargetPort(int port)
{
    m_state->targetPort = port;
}

void ForwardingProxy::setBeforeForward(Hook hook)
{
    std::lock_guard guard(m_state->mutex);
    m_state->before = std::move(hook);
}

void ForwardingProxy::setAfterForward(Hook hook)
{
    std::lock_guard guard(m_state->mutex);
    m_state->after = std::move(hook);
}

} // namespace kestrovalen::test
