#pragma once

#include <QUrl>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrovalen::test {

// A loopback HTTP proxy in front of a real server. Tests use it to act in the
// middle of a client's request (the request waits while the hook runs) and
// to change an answer on its way back.
class ForwardingProxy {
public:
    struct Exchange {
        std::string method;
        std::string path; // without the query
        std::string target; // with the query
        std::vector<std::pair<std::string, std::string>> requestHeaders;
        std::string requestBody;
        int status = 0; // the server's answer, for afterForward; beforeForward may
                        // set it to answer without asking the server
        std::string body;
    };
    using Hook = std::function<void(Exchange&)>;

    // The target may be set later, for a server that must know the proxy's
    // address (its public address) when it starts.
    explicit ForwardingProxy(int targetPort = 0);
    ~ForwardingProxy();
    ForwardingProxy(const ForwardingProxy&) = delete;
    ForwardingProxy& operator=(const ForwardingProxy&) = delete;

    [[nodiscard]] QUrl url() const;
    void setTargetPort(int port);
    // Runs before the request goes on; may block, and may change the request's
    // headers and body.
    void setBeforeForward(Hook hook);
    // Runs on the server's answer before the client sees it; may change it.
    void setAfterForward(Hook hook);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace kestrovalen::test
