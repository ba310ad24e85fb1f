#pragma once

#include "server/Http.h"
#include "server/HttpEngine.h"
#include "server/ServerOptions.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrovalen::server {

// The HTTP server: opens the data folder, serves the API until stop().
class SyncServer {
public:
    // Throws std::runtime_error when the data folder or database cannot be
    // opened.
    explicit SyncServer(const ServerOptions& options);
    ~SyncServer();
    SyncServer(const SyncServer&) = delete;
    SyncServer& operator=(const SyncServer&) = delete;

    // Binds the listening socket; false with a message when it cannot.
    [[nodiscard]] bool bind(QString* error);
    [[nodiscard]] int port() const;
    [[nodiscard]] QString publicUrl() const;
    // The bytes request bodies hold in memory now, and the most they ever
    // held at once.
    [[nodiscard]] uint64_t bodyBytesHeld() const;
    [[nodiscard]] uint64_t bodyBytesPeak() const;
    // What the connections hold, as admission counts it.
    [[nodiscard]] HttpEngine::Accounting accounting() const;
    // Connections not yet ended.
    [[nodiscard]] size_t openConnections() const;
    // Every route the server answers, with the credential and body it takes.
    [[nodiscard]] const Router& router() const;
    // Serves until stop() is called from another thread.
    void run();
    void stop();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace kestrovalen::server
