/*
 * Carries out one administrator command given on the command line. The words are split into name,
 * options, flags and positional words, then run picks the handler, which validates its options,
 * works on the database under its lock and prints the result to the output stream. Handlers report
 * bad input by throwing std::invalid_argument, and run turns exceptions into exit codes. Release
 * signing is handled first and needs neither data folder nor database. Tokens and codes are stored
 * as hashes, so their plain form appears just in the printed output.
 */
#include "server/Admin.h"

#include "server/AdminRelease.h"
#include "server/Email.h"
#include "server/Passwords.h"
#include "server/ServerContext.h"

#include "kit/core/UuidText.h"
#include "kit/crypto/Sha256.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QUrl>
#include <QUrlQuery>

#include <map>

#include <sys/stat.h>

namespace kestrovalen::server::Admin {

namespace {

constexpr int64_t hourMs = 3600 * 1000;
// The limit is inclusive: an image of exactly 1,048,576 bytes is accepted.
constexpr int64_t avatarLimit = 1024 * 1024;

struct Command {
    QString name;
    // Keys keep their leading dashes, so lookups use "--email" and not "email".
    QMap<QString, QString> values;
    QStringList flags;
    QStringList positional;
};

// "--name value" pairs, bare "--flag"s (those listed) and positional words.
std::optional<Command> parseCommand(const QStringList& arguments, const QStringList& knownFlags, QString* error)
{
    // On failure the caller gets no command and a message in *error; *error is left alone on
    // success.
    if (arguments.isEmpty()) {
        *error = QStringLiteral("admin needs a command");
        return std::nullopt;
    }
    Command command;
    command.name = arguments.first();
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments.at(i);
        // Known flags are tested before the general "--" case; otherwise "--verified" would take
        // the next word as its value.
        if (knownFlags.contains(arg)) {
            command.flags.append(arg);
        } else if (arg.startsWith(QLatin1String("--"))) {
            if (i + 1 >= arguments.size()) {
                *error = QStringLiteral("%1 needs a value").arg(arg);
                return std::nullopt;
            }
            // The next word is taken as it stands, even if it begins with "--". A repeated option
            // keeps its last value, because insert replaces the earlier one.
            command.values.insert(arg, arguments.at(++i));
        } else {
            command.positional.append(arg);
        }
    }
    return command;
}

// Treats a missing option, an empty value and a value of blanks alike: each throws, and run
// reports it with exit code 2. The returned value is trimmed.
std::string required(const Command& command, const char* option)
{
    const QString value = command.values.value(QLatin1String(option)).trimmed();
    if (value.isEmpty())
        throw std::invalid_argument(std::string(option) + " is required");
    return value.toStdString();
}

// Lifetime in hours, or the fallback if --hours is absent. A value that is present but unusable
// throws instead of falling back.
int64_t hours(const Command& command, int64_t fallback)
{
    if (!command.values.contains(QStringLiteral("--hours")))
        return fallback;
    bool ok = false;
    const qlonglong value = command.values.value(QStringLiteral("--hours")).toLongLong(&ok);
    // The cap is 87,600 hours, ten years of 365 days. Times hourMs that is 315,360,000,000 ms, so
    // the callers' sums stay far from the int64_t limit.
    if (!ok || value <= 0 || value > 24 * 3650)
        throw std::invalid_argument("--hours takes a positive number of hours");
    return value;
}

// The command-line option wins over the stored setting, and the local default applies if neither
// exists. This takes no lock itself: invite calls it while already holding the database lock.
std::string publicUrl(ServerContext& context)
{
    if (!context.options.publicUrl.isEmpty())
        return context.options.publicUrl.toStdString();
    Statement query(context.db, "SELECT value FROM settings WHERE key = 'publicUrl'");
    return query.next() ? query.text(0) : std::string("http://127.0.0.1:8787");
}

// Reads one line, without its line end. End of input also ends the password, so empty input gives
// an empty string, which addUser rejects by its length.
std::string readPassword(std::FILE* in)
{
    std::string password;
    // An int and not a char, so that EOF stays distinct from a byte of 0xff.
    int c = 0;
    while ((c = std::fgetc(in)) != EOF && c != '\n')
        password.push_back(char(c));
    // Input with CRLF line ends would otherwise leave a carriage return in the password, and the
    // hash would not match what the user types.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return password;
}

void addUser(ServerContext& context, const Command& command, std::FILE* in, std::FILE* out)
{
    // The canonical form is used for both the duplicate check and the stored row; the two must
    // stay the same for the check to work.
    const std::string email = canonicalEmail(required(command, "--email"));
    const std::string name = required(command, "--name");
    if (email.size() > 320 || name.size() > nameLimit || email.find('@') == std::string::npos)
        throw std::invalid_argument("--email or --name is not valid");
    std::optional<QByteArray> avatar;
    if (command.values.contains(QStringLiteral("--avatar"))) {
        QFile file(command.values.value(QStringLiteral("--avatar")));
        if (!file.open(QIODevice::ReadOnly) || file.size() > avatarLimit)
            throw std::invalid_argument("--avatar must name a readable image of at most 1 MiB");
        avatar = file.readAll();
    }
    const std::string password = readPassword(in);
    if (password.size() < 8)
        throw std::invalid_argument("the password read from stdin needs at least 8 characters");
    // Hashing, like the file and password reads above, comes before the lock, so the database is
    // not held while waiting for input.
    const std::string hash = Passwords::hash(password);
    const std::string id = newId();
    auto lock = context.db.lock();
    // The duplicate check and the insert share one lock and one transaction. The throw for an
    // existing address leaves before commit is reached.
    Database::Transaction transaction(context.db);
    {
        // The block ends this lookup statement before the insert and the commit.
        Statement exists(context.db, "SELECT 1 FROM users WHERE email = ?");
        exists.bind(1, email);
        if (exists.next())
            throw std::invalid_argument("a user with this e-mail address exists already");
    }
    Statement insert(context.db,
                     "INSERT INTO users (id, email, name, verified, password_hash, avatar, avatar_version, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, id).bind(2, email).bind(3, name).bind(4, int64_t(command.flags.contains(QStringLiteral("--verified"))));
    insert.bind(5, hash);
    if (avatar) {
        insert.bindBlob(6, *avatar);
        // The version is the first 16 hex digits of the image's SHA-256, so the same image gives
        // the same version again. Without an image both columns are null.
        insert.bind(7, Sha256::hex(*avatar).left(16));
    } else {
        insert.bindNull(6).bindNull(7);
    }
    insert.bind(8, nowMs()).run();
    transaction.commit();
    // Printed after the commit, so an id on the output belongs to an inserted user.
    std::fprintf(out, "%s\n", id.c_str());
}

// Creates a registration code, valid for 168 hours unless --hours says otherwise. The table gets
// the hash, so a lost code cannot be read back from it and a new one must be made.
void registrationInvite(ServerContext& context, const Command& command, std::FILE* out)
{
    const std::string code = newToken();
    const int64_t now = nowMs();
    auto lock = context.db.lock();
    Statement(context.db, "INSERT INTO registration_invites (code_hash, created_at, expires_at) VALUES (?, ?, ?)")
        .bind(1, hashToken(code))
        .bind(2, now)
        .bind(3, now + hours(command, 7 * 24) * hourMs)
        .run();
    std::fprintf(out, "%s\n", code.c_str());
}

void invite(ServerContext& context, const Command& command, std::FILE* out)
{
    const std::string company = required(command, "--company");
    const std::string employee = required(command, "--employee");
    if (company.size() > nameLimit || employee.size() > nameLimit)
        throw std::invalid_argument("--company or --employee is too long");
    // The application opens join links only for tokens with this prefix.
    const std::string token = "inv_" + newToken();
    // One reading of the clock serves both columns, so expiry minus creation is exactly the
    // requested lifetime.
    const int64_t now = nowMs();
    auto lock = context.db.lock();
    Statement(context.db,
              "INSERT INTO invitations (token_hash, company, employee, created_at, expires_at) VALUES (?, ?, ?, ?, ?)")
        .bind(1, hashToken(token))
        .bind(2, company)
        .bind(3, employee)
        .bind(4, now)
        .bind(5, now + hours(command, 14 * 24) * hourMs)
        .run();
    QUrl link;
    link.setScheme(QStringLiteral("kestrovalen"));
    link.setHost(QStringLiteral("join"));
    QUrlQuery query;
    // The server address is encoded before it enters the query: ':' becomes %3A and '/' becomes
    // %2F. An '&' or '=' inside it would otherwise be read as a separator between query items.
    query.addQueryItem(QStringLiteral("s"), QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(publicUrl(context)))));
    query.addQueryItem(QStringLiteral("t"), QString::fromStdString(token));
    link.setQuery(query);
    std::fprintf(out, "token %s\nlink %s\n", token.c_str(), link.toString(QUrl::FullyEncoded).toUtf8().constData());
}

// Prints one tab-separated row per link, oldest first, with the id breaking ties. The last column
// counts the link's inbox items; the subquery makes it 0, and keeps the row, for a link that has
// none.
void links(ServerContext& context, std::FILE* out)
{
    auto lock = context.db.lock();
    Statement query(context.db,
                    "SELECT id, company, employee, inbox_key, (SELECT COUNT(*) FROM inbox_items WHERE link_id = links.id) "
                    "FROM links ORDER BY created_at, id");
    while (query.next()) {
        std::fprintf(out, "%s\t%s\t%s\t%s\t%lld\n", query.text(0).c_str(), query.text(1).c_str(), query.text(2).c_str(),
                     query.text(3).c_str(), static_cast<long long>(query.integer(4)));
    }
}

// Each account-service user; one whose address equals another's in
// canonical form names that account in a fourth column.
void users(ServerContext& context, std::FILE* out)
{
    auto lock = context.db.lock();
    std::map<std::string, std::string> twins;
    for (const EmailTwin& twin : emailTwins(context.db)) {
        // A pair is entered under both ids, so either user's row points to the other. Several
        // twins are joined by commas: the pairs A-B and A-C give A the text "B,C".
        twins[twin.userId] += (twins[twin.userId].empty() ? "" : ",") + twin.otherId;
        twins[twin.otherId] += (twins[twin.otherId].empty() ? "" : ",") + twin.userId;
    }
    Statement query(context.db, "SELECT id, email, name FROM users ORDER BY email, id");
    while (query.next()) {
        const auto twin = twins.find(query.text(0));
        // The joined text is a temporary that lives until the end of this full expression, so its
        // c_str() stays valid during the fprintf call.
        std::fprintf(out, "%s\t%s\t%s%s\n", query.text(0).c_str(), query.text(1).c_str(), query.text(2).c_str(),
                     twin == twins.end() ? "" : ("\tsame address as " + twin->second).c_str());
    }
}

// Puts a sealed message file into a link's inbox. The blob is written first and the row that names
// it second; if the second step fails, the blob is removed again, so a failed delivery leaves no
// blob without a row.
void deliver(ServerContext& context, const Command& command, std::FILE* out)
{
    const auto link = parseUuid(QString::fromStdString(required(command, "--link")));
    if (!link || command.positional.size() != 1)
        throw std::invalid_argument("deliver takes --link ID and one file");
    QFile file(command.positional.first());
    if (!file.open(QIODevice::ReadOnly))
        throw std::invalid_argument("cannot read " + command.positional.first().toStdString());
    // Checked on the file size before reading, so an oversized file is not loaded into memory.
    if (file.size() > context.options.maxFileBytes)
        throw std::invalid_argument("the message is larger than --max-file");
    const QByteArray bytes = file.readAll();
    // The smallest sealed message: an ephemeral key and an empty envelope.
    if (bytes.size() < 61)
        throw std::invalid_argument("this is no sealed inbox message");
    // Written before the lock is taken, which keeps a large file from holding up other users of
    // the database.
    const BlobStore::Stored stored = context.blobs.write(std::string_view(bytes.constData(), size_t(bytes.size())));
    const std::string id = newId();
    try {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        // The id is rebuilt in lower case from the parsed UUID, so an id typed in capitals finds
        // the same link.
        const std::string linkId = lowerUuid(*link).toStdString();
        Statement exists(context.db, "SELECT 1 FROM links WHERE id = ?");
        exists.bind(1, linkId);
        if (!exists.next())
            throw std::invalid_argument("no such link");
        Statement(context.db, "INSERT INTO inbox_items (id, link_id, blob_file, size, created_at) VALUES (?, ?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, linkId)
            .bind(3, stored.name)
            .bind(4, stored.size)
            .bind(5, nowMs())
            .run();
        transaction.commit();
    } catch (...) {
        // Reached for an unknown link as well as for a failed insert or commit. The rethrow passes
        // the original exception to run, which chooses the exit code by its type.
        context.blobs.remove(stored.name);
        throw;
    }
    std::fprintf(out, "%s\n", id.c_str());
}

} // namespace

// Returns 0 on success, 2 for arguments the command cannot use and 1 for other failures reported
// as std::exception. Messages go to err, so out carries results.
int run(const ServerOptions& options, std::FILE* in, std::FILE* out, std::FILE* err)
{
    QString error;
    const auto command = parseCommand(options.adminArguments, {QStringLiteral("--verified")}, &error);
    if (!command) {
        std::fprintf(err, "%s\n%s", qPrintable(error), qPrintable(ServerOptions::usage()));
        return 2;
    }
    // The umask is set before a folder, database or release file is created: a file requested with
    // mode 0666 ends up as 0600, readable by its owner alone. It applies to the whole process.
    try {
        ::umask(077);
        // Signing needs the release folder only, not the database.
        if (command->name == QLatin1String("sign-release")) {
            AdminRelease::signRelease(options, command->values, command->positional, out);
            std::fflush(out);
            return 0;
        }
        // The folder must exist before the context is built on the database and blob paths inside
        // it.
        if (!QDir().mkpath(options.dataDir))
            throw std::runtime_error("cannot create the data folder");
        ServerContext context(options, options.dataDir + QStringLiteral("/server.sqlite"),
                              options.dataDir + QStringLiteral("/blobs"));
        if (command->name == QLatin1String("add-user"))
            addUser(context, *command, in, out);
        else if (command->name == QLatin1String("registration-invite"))
            registrationInvite(context, *command, out);
        else if (command->name == QLatin1String("invite"))
            invite(context, *command, out);
        else if (command->name == QLatin1String("links"))
            links(context, out);
        else if (command->name == QLatin1String("users"))
            users(context, out);
        else if (command->name == QLatin1String("deliver"))
            deliver(context, *command, out);
        else {
            std::fprintf(err, "unknown admin command: %s\n%s", qPrintable(command->name), qPrintable(ServerOptions::usage()));
            return 2;
        }
        // Still inside the try block, so an exception from this step gives exit code 1 and not a
        // false success.
        context.db.flushCommits();
    } catch (const std::invalid_argument& invalid) {
        std::fprintf(err, "%s\n", invalid.what());
        return 2;
    } catch (const std::exception& failure) {
        std::fprintf(err, "%s\n", failure.what());
        return 1;
    }
    std::fflush(out);
    return 0;
}

} // namespace kestrovalen::server::Admin
