#include "app/platform/SingleInstance.h"

#include "kit/core/Url.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QtEndian>

#include <cerrno>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kestrovalen {

namespace {

Q_LOGGING_CATEGORY(lcInstance, "kestrovalen")

constexpr char magic[4] = { 'K', 'V', 'O', '1' };
constexpr qsizetype headerSize = 8; // magic, payload length
constexpr int ioTimeoutMs = 3000;
const char* const scheme = "kestrovalen";

QString defaultSocketPath()
{
    const std::optional<QString> folder = SingleInstance::privateFolder();
    if (!folder) {
        qCWarning(lcInstance, "no private folder for the single-instance socket; starting on its own");
        return {};
    }
    return QDir(*folder).filePath(QStringLiteral("kestrovalen.socket"));
}

// The user id of the process at the other end of a connected socket.
std::optional<uid_t> peerUser(qintptr descriptor)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (descriptor < 0 || getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return credentials.uid;
}

void appendNumber(QByteArray& out, quint32 value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    out.append(bytes, 4);
}

quint32 numberAt(const QByteArray& in, qsizetype at)
{
    return qFromBigEndian<quint32>(in.constData() + at);
}

// Only a peer of our own user may hand us files, or be handed ours; the
// folder's permissions say the same, this holds even where those are not
// honoured.
bool samePeerUser(QLocalSocket* socket)
{
    return peerUser(socket->socketDescriptor()) == geteuid();
}

std::optional<QUrl> ownLink(const QString& entry)
{
    const std::optional<Url> parts = Url::parse(entry);
    if (!parts || parts->scheme != QLatin1String(scheme) || !parts->host || parts->host->isEmpty())
        return std::nullopt;
    const QUrl url(entry, QUrl::StrictMode);
    // QUrl lower-cases the host; a link whose host was written otherwise is
    // not one of ours, as the links are compared as written.
    if (!url.isValid() || url.host(QUrl::FullyEncoded) != *parts->host)
        return std::nullopt;
    return url;
}

} // namespace

SingleInstance::SingleInstance(std::optional<QString> socketPath, QObject* parent)
    : QObject(parent)
    , m_socketPath(socketPath ? std::move(*socketPath) : defaultSocketPath())
{
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::isPrivateFolder(const QString& path)
{
    struct stat info {};
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::optional<QString> SingleInstance::privateFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime))
        return runtime;
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty() || !QDir().mkpath(cache))
        return std::nullopt;
    const QString own = QDir(cache).filePath(QStringLiteral("kestrovalen"));
    // Made private from the start; a folder found there is used only when
    // it already is, never opened up or taken over.
    if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    return isPrivateFolder(own) ? std::optional<QString>(own) : std::nullopt;
}

bool SingleInstance::claim(const QStringList& arguments)
{
    if (m_socketPath.isEmpty())
        return true;
    // Two starts at the same moment must not both take the socket over.
    QLockFile lock(m_socketPath + QStringLiteral(".lock"));
    const bool locked = lock.tryLock(ioTimeoutMs);
    if (send(entries(arguments, QDir::currentPath())))
        return false;
    if (!locked)
        qCWarning(lcInstance, "the single-instance lock stayed taken; starting on its own");
    // Nobody took the arguments: this start goes on with them, heard by later
    // starts or, when it cannot listen, on its own.
    listen();
    return true;
}

bool SingleInstance::isListening() const
{
    return m_server && m_server->isListening();
}

void SingleInstance::release()
{
    if (!m_server)
        return;
    m_server->close();
    delete m_server;
    m_server = nullptr;
    QLocalServer::removeServer(m_socketPath);
}

bool SingleInstance::send(const QStringList& messageEntries)
{
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(ioTimeoutMs))
        return false;
    // Whoever took the name first is not necessarily us: nothing is written
    // to a listener of another user.
    if (!samePeerUser(&socket)) {
        qCWarning(lcInstance, "the single-instance socket belongs to another user; starting on its own");
        socket.abort();
        return false;
    }
    socket.write(encode(messageEntries));
    bool written = true;
    while (written && socket.bytesToWrite() > 0)
        written = socket.waitForBytesWritten(ioTimeoutMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(ioTimeoutMs);
    return written;
}

void SingleInstance::listen()
{
    if (isListening())
        return;
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(8);
    // A socket file left by a crashed instance answers nobody: replace it.
    QLocalServer::removeServer(m_socketPath);
    if (!m_server->listen(m_socketPath)) {
        qCWarning(lcInstance, "cannot listen for a second start; starting on its own: %s",
                  qPrintable(m_server->errorString()));
        delete m_server;
        m_server = nullptr;
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

void SingleInstance::accept()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        if (!samePeerUser(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        read(socket);
    }
}

void SingleInstance::read(QLocalSocket* socket)
{
    // The socket's own buffer holds what came so far; nothing is taken
    // before the whole message is there, and an announced size beyond the
    // limit ends the connection.
    if (socket->bytesAvailable() < headerSize)
        return;
    const QByteArray header = socket->peek(headerSize);
    if (!header.startsWith(QByteArray(magic, 4)) || numberAt(header, 4) > quint32(maximumMessage - headerSize)) {
        socket->abort();
        return;
    }
    const qsizetype total = headerSize + qsizetype(numberAt(header, 4));
    if (socket->bytesAvailable() < total)
        return;
    const QByteArray message = socket->read(total);
    socket->disconnectFromServer();
    deliver(message);
}

void SingleInstance::deliver(const QByteArray& message)
{
    const std::optional<QStringList> decoded = decode(message);
    if (!decoded)
        return;
    const Request request = classify(*decoded);
    if (!request.files.isEmpty())
        Q_EMIT filesOpened(request.files);
    for (const QUrl& url : request.urls)
        Q_EMIT urlOpened(url);
}

QStringList SingleInstance::entries(const QStringList& arguments, const QString& workingDirectory)
{
    QStringList result;
    const QDir here(workingDirectory);
    for (const QString& argument : arguments) {
        if (argument.isEmpty() || argument.startsWith(QLatin1Char('-')))
            continue;
        if (argument.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
            const QUrl url(argument);
            if (url.isLocalFile())
                result.append(QDir::cleanPath(url.toLocalFile()));
            continue;
        }
        const std::optional<Url> parts = Url::parse(argument);
        if (parts && parts->scheme.size() > 1) { // one letter would be a drive, not a scheme
            result.append(argument);
            continue;
        }
        result.append(QDir::cleanPath(here.absoluteFilePath(argument)));
    }
    return result;
}

SingleInstance::Request SingleInstance::classify(const QStringList& messageEntries)
{
    Request request;
    for (const QString& entry : messageEntries) {
        if (entry.startsWith(QLatin1Char('/'))) {
            const QFileInfo info(entry);
            if (info.isFile())
                request.files.append(QDir::cleanPath(info.absoluteFilePath()));
            continue;
        }
        if (const std::optional<QUrl> url = ownLink(entry))
            request.urls.append(*url);
    }
    return request;
}

QByteArray SingleInstance::encode(const QStringList& messageEntries)
{
    // Entries that would pass the limits are left out, never cut.
    QList<QByteArray> fitted;
    qsizetype size = headerSize + 4;
    for (const QString& entry : messageEntries) {
        QByteArray bytes = entry.toUtf8();
        if (fitted.size() == maximumEntries || size + 4 + bytes.size() > maximumMessage)
            break;
        size += 4 + bytes.size();
        fitted.append(std::move(bytes));
    }
    QByteArray message(magic, 4);
    appendNumber(message, quint32(size - headerSize));
    appendNumber(message, quint32(fitted.size()));
    for (const QByteArray& bytes : fitted) {
        appendNumber(message, quint32(bytes.size()));
        message.append(bytes);
    }
    return message;
}

std::optional<QStringList> SingleInstance::decode(const QByteArray& message)
{
    if (message.size() < headerSize + 4 || message.size() > maximumMessage || !message.startsWith(QByteArray(magic, 4)))
        return std::nullopt;
    if (numberAt(message, 4) != quint32(message.size() - headerSize))
        return std::nullopt;
    const quint32 count = numberAt(message, headerSize);
    if (count > quint32(maximumEntries))
        return std::nullopt;
    QStringList result;
    qsizetype at = headerSize + 4;
    for (quint32 i = 0; i < count; ++i) {
        if (message.size() - at < 4)
            return std::nullopt;
        const quint32 length = numberAt(message, at);
        at += 4;
        if (length > quint32(message.size() - at))
            return std::nullopt;
        const QByteArray bytes = message.mid(at, length);
        at += length;
        QString text = QString::fromUtf8(bytes);
        // Text that does not survive a round trip was not UTF-8.
        if (text.toUtf8() != bytes || text.contains(QChar(0)))
            return std::nullopt;
        result.append(std::move(text));
    }
    if (at != message.size())
        return std::nullopt;
    return result;
}

} // namespace kestrovalen
