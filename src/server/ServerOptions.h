#pragma once

#include <QString>

#include <optional>

namespace kestrovalen::server {

// Command line of kestrovalen-server.
struct ServerOptions {
    QString host = QStringLiteral("127.0.0.1");
    int port = 8787;
    QString dataDir;
    QString certFile;
    QString keyFile;
    bool help = false;

    // Parses argv; gives an error text for a bad command line.
    static std::optional<ServerOptions> parse(const QStringList& arguments, QString* error);
    static QString usage();
};

} // namespace kestrovalen::server
