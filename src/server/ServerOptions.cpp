#include "server/ServerOptions.h"

#include <QDir>
#include <QStandardPaths>
#include <QStringList>

namespace kestrovalen::server {

std::optional<ServerOptions> ServerOptions::parse(const QStringList& arguments, QString* error)
{
    ServerOptions options;
    options.dataDir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Kestrovalen/Server");
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments.at(i);
        auto value = [&](QString* out) {
            if (i + 1 >= arguments.size()) {
                *error = QStringLiteral("%1 needs a value").arg(arg);
                return false;
            }
            *out = arguments.at(++i);
            return true;
        };
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            options.help = true;
        } else if (arg == QLatin1String("--listen")) {
            QString listen;
            if (!value(&listen))
                return std::nullopt;
            const int colon = listen.lastIndexOf(QLatin1Char(':'));
            bool ok = false;
            const int port = colon > 0 ? listen.mid(colon + 1).toInt(&ok) : 0;
            if (!ok || port <= 0 || port > 65535) {
                *error = QStringLiteral("--listen takes HOST:PORT");
                return std::nullopt;
            }
            options.host = listen.left(colon);
            if (options.host.startsWith(QLatin1Char('[')) && options.host.endsWith(QLatin1Char(']')))
                options.host = options.host.mid(1, options.host.size() - 2);
            options.port = port;
        } else if (arg == QLatin1String("--data")) {
            if (!value(&options.dataDir))
                return std::nullopt;
        } else if (arg == QLatin1String("--cert")) {
            if (!value(&options.certFile))
                return std::nullopt;
        } else if (arg == QLatin1String("--key")) {
            if (!value(&options.keyFile))
                return std::nullopt;
        } else {
            *error = QStringLiteral("unknown argument: %1").arg(arg);
            return std::nullopt;
        }
    }
    if (options.certFile.isEmpty() != options.keyFile.isEmpty()) {
        *error = QStringLiteral("--cert and --key go together");
        return std::nullopt;
    }
    return options;
}

QString ServerOptions::usage()
{
    return QStringLiteral(
        "Usage: kestrovalen-server [--listen HOST:PORT] [--data DIR] [--cert FILE --key FILE]\n"
        "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8787)\n"
        "  --data DIR          folder for the database and blobs\n"
        "  --cert, --key       serve HTTPS with this certificate and private key\n");
}

} // namespace kestrovalen::server
