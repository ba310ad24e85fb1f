#pragma once

#include "RawApi.h"

#include "server/Http.h"
#include "server/HttpEngine.h"

#include <chrono>
#include <functional>
#include <thread>

namespace kestrovalen::test {

// An engine serving `router` on a loopback port of its own, every request let
// through to it, over TLS where a certificate chain and key (PEM files) are
// given; halted, and its thread joined, however the test ends.
class ServedEngine {
public:
    ServedEngine(const server::HttpEngine::Limits& limits, server::Router& router, const std::string& certificate = {},
                 const std::string& key = {})
        : m_engine(limits, service(router))
        , m_port(certificate.empty() || m_engine.loadTls(certificate, key) ? m_engine.bindTo("127.0.0.1", 0) : -1)
    {
        if (m_port > 0)
            m_serving = std::thread([this] { m_engine.serve(); });
    }

    ~ServedEngine()
    {
        if (!m_serving.joinable())
            return;
        m_engine.halt();
        m_serving.join();
    }

    ServedEngine(const ServedEngine&) = delete;
    ServedEngine& operator=(const ServedEngine&) = delete;

    server::HttpEngine& engine() { return m_engine; }
    // Zero or less where it could not listen.
    int port() const { return m_port; }

private:
    static server::HttpEngine::Service service(server::Router& router)
    {
        server::HttpEngine::Service service;
        service.screen = [](const server::Request&, server::Response&) { return true; };
        service.router = &router;
        service.fallback = [](const server::Request&, server::Response&) {};
        return service;
    }

    server::HttpEngine m_engine;
    int m_port;
    std::thread m_serving;
};

// An engine of four places, two for each address, whose one route takes a
// small JSON body, and where nothing ends by itself while a test looks: for
// tests of who is put out of a full server or address.
class FourPlaces {
public:
    explicit FourPlaces(const std::string& certificate = {}, const std::string& key = {})
        : m_served(limits(), routed(m_router), certificate, key)
    {
    }

    // Zero or less where it could not listen.
    int port() const { return m_served.port(); }

    // Whether the engine's counts come to hold what `holds` asks, within
    // the bound of any raw exchange.
    bool shows(const std::function<bool(const server::HttpEngine::Accounting&)>& holds)
    {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(RawApi::answerBoundSeconds);
        while (!holds(m_served.engine().accounting()) && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return holds(m_served.engine().accounting());
    }

private:
    static server::HttpEngine::Limits limits()
    {
        server::HttpEngine::Limits limits;
        limits.maxConnections = 4;
        limits.connectionsPerAddress = 2;
        limits.headTimeoutMs = limits.bodyTimeoutMs = limits.idleTimeoutMs = limits.writeTimeoutMs = 3600 * 1000;
        limits.minBodyBytesPerSecond = 0;
        return limits;
    }

    static server::Router& routed(server::Router& router)
    {
        router.route("POST", "/form", server::Credential::None, [](const server::Request&, server::Response& response) {
            response.status = 200;
        });
        EXPECT_TRUE(router.takeBody("POST", "/form", {server::BodyRule::Kind::Json, 8192}));
        return router;
    }

    server::Router m_router;
    ServedEngine m_served;
};

} // namespace kestrovalen::test
