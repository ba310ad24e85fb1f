#pragma once

#include "server/HttpEngine.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace kestrovalen::server {

// Command line of kestrovalen-server.
struct ServerOptions {
    QString host = QStringLiteral("127.0.0.1");
    int port = 8787;
    QString dataDir;
    QString certFile;
    QString keyFile;
    // The address clients use; sign-in proofs name its origin. Empty: the
    // listening address.
    QString publicUrl;
    QString name = QStringLiteral("Kestrovalen");
    QString registration = QStringLiteral("open"); // "open", "invite" or "closed"
    int64_t quotaBytes = int64_t(10) * 1024 * 1024 * 1024;
    int64_t maxFileBytes = int64_t(200) * 1024 * 1024;
    int sessionDays = 90;
    // How long a replaced file waits for the description that takes it; a
    // device that stopped in between sends it again within that time or
    // later, when it tries once more.
    int pendingFileHours = 24;
    // Per client address: sign-in challenges a minute (past that they wait
    // their turn), new accounts an hour and password sign-ins on the browser
    // page a minute (past those, refused); each also the most taken at once.
    int challengeLimit = 600;
    int registrationLimit = 20;
    int passwordSignInLimit = 10;
    // Per client address, open connections; and the seconds a request head
    // may take to arrive.
    int connectionsPerAddress = HttpEngine::Limits().connectionsPerAddress;
    int headTimeoutSeconds = 10;
    // The longest silence while a body arrives or an answer is sent: no
    // total, so a slow but steady link finishes.
    int bodyTimeoutSeconds = 60;
    int writeTimeoutSeconds = 60;
    // Each window of a body's arrival must bring this many bytes a second on
    // average (0: no floor).
    int minBodyRate = 1024;
    int bodyRateWindowSeconds = 30;
    // Open connections in all; 0: as many as the descriptor limit allows.
    int maxConnections = 0;
    // Threads that run requests once they are whole.
    int workers = 8;
    // The memory that request bodies may hold together; uploads go to disk
    // and hold none.
    int64_t bodyMemoryBytes = int64_t(64) * 1024 * 1024;
    // The memory all connections may hold together: their heads, answers,
    // TLS buffers and bodies. The places follow from it.
    int64_t memoryBytes = int64_t(192) * 1024 * 1024;
    // Proxies whose X-Forwarded-For names the client (its last hop): each an
    // exact address, or a network the operator wrote as ADDRESS/LENGTH.
    QStringList trustedProxies;
    // A folder with the release feed "linux.json" and the files it names;
    // empty: no releases are served.
    QString releasesDir;
    bool quiet = false;
    bool help = false;
    // "admin" and what follows it, without the global options.
    bool admin = false;
    QStringList adminArguments;

    // Parses argv; gives an error text for a bad command line.
    static std::optional<ServerOptions> parse(const QStringList& arguments, QString* error);
    static QString usage();

    [[nodiscard]] bool tls() const { return !certFile.isEmpty(); }
};

} // namespace kestrovalen::server
