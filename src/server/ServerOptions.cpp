/*
 * Turns the command line into a ServerOptions value and holds the help text. One loop walks the
 * arguments from left to right over a set of defaults, while two lambdas fetch and check the value
 * behind an option and move the loop's index past it. The first bad argument ends the walk with an
 * error text and no options. A leading admin word changes the mode: what follows is gathered for
 * the admin commands, except for two options that both modes share.
 */
#include "server/ServerOptions.h"

#include "server/AddressRange.h"

#include <QDir>
#include <QStandardPaths>
#include <QStringList>

namespace kestrovalen::server {

// Expects the program's name at index 0. Each nullopt comes with a text in *error, which must
// point to a string; on success it is left alone. A global option given twice keeps its last
// value, except --trusted-proxy, which adds up.
std::optional<ServerOptions> ServerOptions::parse(const QStringList& arguments, QString* error)
{
    ServerOptions options;
    // Set here and not in the struct, since the folder is looked up at run time.
    options.dataDir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Kestrovalen/Server");
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments.at(i);
        // Hands over the argument behind the current option and steps i onto it, so that the
        // loop's own ++i continues after it. With --data as the last argument there is nothing to
        // take, and out stays as it was.
        auto value = [&](QString* out) {
            if (i + 1 >= arguments.size()) {
                *error = QStringLiteral("%1 needs a value").arg(arg);
                return false;
            }
            *out = arguments.at(++i);
            return true;
        };
        // Writes the number only once it has passed the check. The message can still name the
        // option after value() moved i on, because arg stays bound to the element it was taken
        // from.
        auto number = [&](int64_t minimum, int64_t* out) {
            QString text;
            if (!value(&text))
                return false;
            bool ok = false;
            // toLongLong refuses empty text, trailing letters and numbers past 64 bits, so "10GB"
            // is an error and sizes are given in plain bytes.
            const qlonglong parsed = text.toLongLong(&ok);
            if (!ok || parsed < minimum) {
                *error = QStringLiteral("%1 takes a number of at least %2").arg(arg).arg(minimum);
                return false;
            }
            *out = parsed;
            return true;
        };
        // Only the first argument can switch the mode: in "--quiet admin" the word stands at index
        // 2 and ends as an unknown argument.
        if (arg == QLatin1String("admin") && !options.admin && i == 1) {
            // From here on "admin --data /srv users" puts /srv into dataDir and leaves just
            // "users" in adminArguments. Even --help goes to the admin arguments.
            options.admin = true;
        } else if (options.admin && arg != QLatin1String("--data") && arg != QLatin1String("--public-url")) {
            // Admin commands have options of their own ("--name" among them).
            options.adminArguments.append(arg);
        } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            // The walk goes on, so a bad argument after --help still gives an error.
            options.help = true;
        } else if (arg == QLatin1String("--listen")) {
            QString listen;
            if (!value(&listen))
                return std::nullopt;
            // The last colon is the one before the port, as an IPv6 host has colons of its own:
            // "[::1]:8787" splits after the bracket.
            const int colon = listen.lastIndexOf(QLatin1Char(':'));
            bool ok = false;
            // Without a colon, or with one at the very start, ok stays false and the error below
            // follows; an empty port as in "localhost:" fails too.
            const int port = colon > 0 ? listen.mid(colon + 1).toInt(&ok) : 0;
            if (!ok || port < 0 || port > 65535) {
                *error = QStringLiteral("--listen takes HOST:PORT");
                return std::nullopt;
            }
            // "[::1]" is kept as "::1", the form that SyncServer compares with the loopback names
            // and puts back into brackets for a URL.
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
        } else if (arg == QLatin1String("--public-url")) {
            // Taken without a check here: SyncServer::bind strips trailing slashes and refuses a
            // text that gives no URL with a host.
            if (!value(&options.publicUrl))
                return std::nullopt;
        } else if (arg == QLatin1String("--name")) {
            if (!value(&options.name))
                return std::nullopt;
        } else if (arg == QLatin1String("--registration")) {
            if (!value(&options.registration))
                return std::nullopt;
            // Compared exactly, so "Open" is refused. The text itself is what the server's
            // description later tells clients.
            if (options.registration != QLatin1String("open") && options.registration != QLatin1String("invite")
                && options.registration != QLatin1String("closed")) {
                *error = QStringLiteral("--registration takes open, invite or closed");
                return std::nullopt;
            }
        } else if (arg == QLatin1String("--quota")) {
            if (!number(0, &options.quotaBytes))
                return std::nullopt;
        } else if (arg == QLatin1String("--max-file")) {
            if (!number(1, &options.maxFileBytes))
                return std::nullopt;
        } else if (arg == QLatin1String("--session-days")) {
            int64_t days = 0;
            if (!number(1, &days))
                return std::nullopt;
            // Larger values are lowered, not refused: 5000 days become 3650. The cut must come
            // before the cast, as an int cannot hold every 64-bit number.
            options.sessionDays = int(std::min<int64_t>(days, 3650));
        } else if (arg == QLatin1String("--pending-hours")) {
            int64_t hours = 0;
            if (!number(1, &hours))
                return std::nullopt;
            options.pendingFileHours = int(std::min<int64_t>(hours, 24 * 3650));
        } else if (arg == QLatin1String("--challenge-limit") || arg == QLatin1String("--registration-limit")
                   || arg == QLatin1String("--sign-in-limit") || arg == QLatin1String("--connections-per-address")
                   || arg == QLatin1String("--head-timeout") || arg == QLatin1String("--body-timeout")
                   || arg == QLatin1String("--write-timeout") || arg == QLatin1String("--workers")
                   || arg == QLatin1String("--body-rate-window") || arg == QLatin1String("--max-connections")) {
            // Zero is refused for all of these, so the 0 of maxConnections that stands for the
            // descriptor limit comes only from the default.
            int64_t limit = 0;
            if (!number(1, &limit))
                return std::nullopt;
            // The last branch has no test of its own. It serves --head-timeout, but an option
            // added to the condition above and not to this chain would also overwrite
            // headTimeoutSeconds.
            int& target = arg == QLatin1String("--challenge-limit") ? options.challengeLimit
                : arg == QLatin1String("--registration-limit")      ? options.registrationLimit
                : arg == QLatin1String("--sign-in-limit")           ? options.passwordSignInLimit
                : arg == QLatin1String("--connections-per-address") ? options.connectionsPerAddress
                : arg == QLatin1String("--body-timeout")            ? options.bodyTimeoutSeconds
                : arg == QLatin1String("--write-timeout")           ? options.writeTimeoutSeconds
                : arg == QLatin1String("--workers")                 ? options.workers
                : arg == QLatin1String("--body-rate-window")        ? options.bodyRateWindowSeconds
                : arg == QLatin1String("--max-connections")         ? options.maxConnections
                                                                    : options.headTimeoutSeconds;
            // The bound also keeps later products within an int: SyncServer multiplies the
            // timeouts by 1000, and 1000000 seconds give 1000000000 milliseconds, below
            // 2147483647.
            target = int(std::min<int64_t>(limit, 1000000));
        } else if (arg == QLatin1String("--body-memory")) {
            if (!number(1, &options.bodyMemoryBytes))
                return std::nullopt;
        } else if (arg == QLatin1String("--memory")) {
            // May be less than --body-memory; SyncServer then raises the total to the body budget.
            if (!number(1, &options.memoryBytes))
                return std::nullopt;
        } else if (arg == QLatin1String("--min-body-rate")) {
            int64_t rate = 0;
            if (!number(0, &rate))
                return std::nullopt;
            // 1 << 30 is 1073741824 and fits an int; a rate of 2000000000 is lowered to it.
            options.minBodyRate = int(std::min<int64_t>(rate, 1 << 30));
        } else if (arg == QLatin1String("--trusted-proxy")) {
            QString proxy;
            if (!value(&proxy))
                return std::nullopt;
            // Parsed only to refuse a bad address at startup. The range is dropped and the text
            // kept, which SyncServer hands to the engine.
            if (!AddressRange::parse(proxy.toStdString())) {
                *error = QStringLiteral("--trusted-proxy takes an IP address or a network ADDRESS/LENGTH");
                return std::nullopt;
            }
            options.trustedProxies.append(proxy);
        } else if (arg == QLatin1String("--releases")) {
            if (!value(&options.releasesDir))
                return std::nullopt;
        } else if (arg == QLatin1String("--quiet")) {
            options.quiet = true;
        } else {
            *error = QStringLiteral("unknown argument: %1").arg(arg);
            return std::nullopt;
        }
    }
    // Unequal means that just one of the two was named. The check waits for the end of the loop,
    // so their order does not matter, and it lets tls() go by certFile alone.
    if (options.certFile.isEmpty() != options.keyFile.isEmpty()) {
        *error = QStringLiteral("--cert and --key go together");
        return std::nullopt;
    }
    return options;
}

// The defaults in this text are written by hand, not read from ServerOptions: a changed default
// there, such as port 8787 or 90 days, needs the same change here.
QString ServerOptions::usage()
{
    return QStringLiteral(
        "Usage: kestrovalen-server [options]\n"
        "       kestrovalen-server admin [--data DIR] COMMAND ...\n"
        "Options:\n"
        "  --listen HOST:PORT     address to listen on (default 127.0.0.1:8787; port 0 picks one)\n"
        "  --data DIR             folder for the database and blobs\n"
        "  --cert, --key FILE     serve HTTPS with this certificate and private key\n"
        "  --public-url URL       the address clients use (default: the listening address)\n"
        "  --name TEXT            the server's display name\n"
        "  --registration MODE    open, invite or closed (default open)\n"
        "  --quota BYTES          storage per account (default 10 GiB)\n"
        "  --max-file BYTES       largest single upload (default 200 MiB)\n"
        "  --session-days N       lifetime of a device session (default 90)\n"
        "  --pending-hours N      hours a replaced file waits for its description before it\n"
        "                         is dropped and its bytes are given back (default 24)\n"
        "  --challenge-limit N    sign-in challenges per client address and minute; more wait\n"
        "                         their turn (default 600)\n"
        "  --registration-limit N new accounts per client address and hour (default 20)\n"
        "  --sign-in-limit N      password sign-ins on the browser page per client address and\n"
        "                         minute (default 10)\n"
        "  --connections-per-address N\n"
        "                         open connections per client address (default 128)\n"
        "  --max-connections N    open connections in all (default: what the descriptor\n"
        "                         limit allows)\n"
        "  --head-timeout S       seconds a request head may take to arrive (default 10)\n"
        "  --body-timeout S       seconds a request body may fall silent (default 60)\n"
        "  --min-body-rate B      bytes a second that a body must bring on average in each\n"
        "                         window of its arrival; 0 for no floor (default 1024)\n"
        "  --body-rate-window S   seconds of such a window (default 30)\n"
        "  --write-timeout S      seconds a client may stop reading an answer (default 60)\n"
        "  --workers N            threads that run requests (default 8)\n"
        "  --body-memory BYTES    memory all request bodies may hold at once, counted as they\n"
        "                         arrive; an address or account holds a share (default 64 MiB)\n"
        "  --memory BYTES         memory all connections may hold at once, bodies included;\n"
        "                         the number of connections follows from it (default 192 MiB)\n"
        "  --trusted-proxy ADDR   a proxy in front whose X-Forwarded-For names the client: one\n"
        "                         address, or a network written as ADDR/LENGTH; may be given\n"
        "                         more than once\n"
        "  --releases DIR         serve the release feed DIR/linux.json and the files beside it\n"
        "  --quiet                no request log\n"
        "Admin commands:\n"
        "  add-user --email E --name N [--verified] [--avatar FILE]\n"
        "                         add an account-service user; the password is read from stdin\n"
        "  registration-invite [--hours H]\n"
        "                         print a one-time code for registration in invite mode\n"
        "  invite --company C --employee E [--hours H]\n"
        "                         create an employer invitation and print its join link\n"
        "  links                  list the employer links with their inbox keys\n"
        "  users                  list the account-service users; a user whose e-mail address\n"
        "                         equals another's in Unicode NFC and lower case names it\n"
        "  deliver --link ID FILE put a sealed inbox message into a link's inbox\n"
        "  sign-release --releases DIR --key KEY.pem --version V [--url URL] FILE\n"
        "                         sign a release with an Ed25519 key and publish it as DIR/linux.json\n");
}

} // namespace kestrovalen::server
