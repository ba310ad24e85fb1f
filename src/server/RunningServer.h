#pragma once

#include "server/SyncServer.h"

#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <memory>
#include <thread>

namespace kestrovalen::server {

// A server inside this process on a free loopback port with a temporary
// data folder, serving on a thread of its own until destroyed. For
// benchmarks that measure against the real server without a child process.
class RunningServer {
public:
    // `adjust` may change the options before the server starts.
    explicit RunningServer(const std::function<void(ServerOptions&)>& adjust = {})
    {
        ServerOptions options;
        options.port = 0;
        options.dataDir = m_folder.path();
        options.quiet = true;
        if (adjust)
            adjust(options);
        m_server = std::make_unique<SyncServer>(options);
        QString error;
        if (!m_server->bind(&error))
            throw std::runtime_error(error.toStdString());
        m_thread = std::thread([this] { m_server->run(); });
    }
    ~RunningServer()
    {
        m_server->stop();
        m_thread.join();
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    [[nodiscard]] QUrl url() const { return QUrl(m_server->publicUrl()); }
    [[nodiscard]] const SyncServer& server() const { return *m_server; }

private:
    QTemporaryDir m_folder;
    std::unique_ptr<SyncServer> m_server;
    std::thread m_thread;
};

} // namespace kestrovalen::server
