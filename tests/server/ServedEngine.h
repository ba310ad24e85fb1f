#pragma once

#include "server/Http.h"
#include "server/HttpEngine.h"

#include <thread>

namespace kestrovalen::test {

// An engine serving `router` on a loopback port of its own, every request let
// through to it; halted, and its thread joined, however the test ends.
class ServedEngine {
public:
    ServedEngine(const server::HttpEngine::Limits& limits, server::Router& router)
        : m_engine(limits, service(router))
        , m_port(m_engine.bindTo("127.0.0.1", 0))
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

} // namespace kestrovalen::test
