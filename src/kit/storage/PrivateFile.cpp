/*
 * Turns POSIX file calls into whole-file and folder operations whose failures become a FileError
 * with a German message for the user. A write fills, syncs and closes a fresh temporary file
 * before a rename puts it over the target; syncing the folder then secures the new name. Reads
 * either collect a whole file or go through a Reader that keeps its descriptor open between calls.
 * No lock or shared state is held here, so callers order their calls on one path themselves.
 */
#include "kit/storage/PrivateFile.h"

#include "kit/crypto/SecretBytes.h"
#include "kit/storage/FileError.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovalen {

// The number is kept beside the text because callers branch on it: Vault::retireStaleBlob() takes
// ENOENT to mean that there was no blob to move.
FileError::FileError(const QString& path, int systemError)
    : TypedError(QStringLiteral("Dateifehler bei „%1“: %2").arg(path, reason(systemError)))
    , m_path(path)
    , m_systemError(systemError)
{
}

QString FileError::reason(int systemError)
{
    switch (systemError) {
    case ENOENT:
    case ENOTDIR:
        return QStringLiteral("Die Datei gibt es nicht.");
    case EACCES:
    case EPERM:
        return QStringLiteral("Kestrovalen darf die Datei nicht lesen oder schreiben.");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("Auf dem Datenträger ist kein Platz mehr.");
    case EROFS:
        return QStringLiteral("Der Datenträger ist schreibgeschützt.");
    case EISDIR:
        return QStringLiteral("Das ist ein Ordner, keine Datei.");
    case EIO:
        return QStringLiteral("Der Datenträger meldet einen Lese- oder Schreibfehler.");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("Es sind zu viele Dateien zugleich geöffnet.");
    case ENAMETOOLONG:
        return QStringLiteral("Der Name ist zu lang.");
    case ELOOP:
        return QStringLiteral("Der Pfad führt im Kreis.");
    case EEXIST:
        return QStringLiteral("Die Datei gibt es schon.");
    case EBUSY:
    case ETXTBSY:
        return QStringLiteral("Die Datei wird gerade anderweitig benutzt.");
    // Other codes show their number: EINVAL, 22 on Linux, gives "Systemfehler 22."
    default:
        return QStringLiteral("Systemfehler %1.").arg(systemError);
    }
}

namespace {

// Owns one descriptor; a negative number means none. With two owners the second close could hit a
// file opened meanwhile under the same number.
class Descriptor {
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    // close() reports late write errors of some file systems.
    int close()
    {
        const int result = ::close(m_fd);
        // Cleared even when close() failed: Linux has released the number by then, and the
        // destructor must not close it again.
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

// The default argument reads errno at the call, before unwinding runs destructors whose close()
// could change it. Nothing that may set errno belongs between the failed call and this one.
[[noreturn]] void fail(const QString& path, int error = errno)
{
    throw FileError(path, error);
}

void writeAll(int fd, QByteArrayView data, const QString& path)
{
    const char* cursor = data.data();
    qsizetype left = data.size();
    while (left > 0) {
        // write() may take only a part: if 60 of 100 bytes go in, the next round sends the other
        // 40.
        const ssize_t written = ::write(fd, cursor, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(path);
        }
        cursor += written;
        left -= written;
    }
}

} // namespace

namespace PrivateFile {

void syncFolder(const QString& folder)
{
    Descriptor fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        fail(folder);
}

QString temporaryInfix()
{
    // Vault::settleStagedBlobs() finds leftovers by this text; after a change here it would miss
    // those that carry the present one.
    return QStringLiteral(".tmp-");
}

void write(const QString& path, QByteArrayView data, Folder folder)
{
    write(path, { data }, folder);
}

// Vault::save() passes head, sealed text and tag this way without joining them in memory. The
// views must stay valid until the return.
void write(const QString& path, std::initializer_list<QByteArrayView> pieces, Folder folder)
{
    // In the target's folder, so that the rename stays within one file system. Six random bytes
    // add 12 hex digits, and O_EXCL refuses a name already taken.
    const QString temp = path + temporaryInfix() + QString::fromLatin1(secureRandomBytes(6).toHex());
    const QByteArray tempName = QFile::encodeName(temp);
    Descriptor fd(::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        fail(path);
    try {
        for (const QByteArrayView piece : pieces)
            writeAll(fd.get(), piece, path);
        // The data must be on the disk before the rename, or a crash could leave the target's name
        // on an incomplete file. The chain stops at the first failure, so errno is that call's.
        if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0 || fd.close() != 0)
            fail(path);
        if (::rename(tempName.constData(), QFile::encodeName(path).constData()) != 0)
            fail(path);
    } catch (...) {
        ::unlink(tempName.constData());
        throw;
    }
    // Outside the try block: after the rename there is no temporary name left to unlink.
    if (folder == Folder::sync)
        syncFolder(QFileInfo(path).absolutePath());
}

std::optional<QByteArray> read(const QString& path)
{
    Descriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Only ENOENT counts as missing. A file in the place of a parent folder gives ENOTDIR and
        // throws, though reason() words both alike.
        if (errno == ENOENT)
            return std::nullopt;
        fail(path);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        fail(path);
    QByteArray bytes;
    // The size only spares reallocations; the loop ends when read() returns 0, so a file that grew
    // meanwhile is still read to its end.
    bytes.reserve(qsizetype(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail(path);
        }
        if (got == 0)
            break;
        bytes.append(buffer, qsizetype(got));
    }
    return bytes;
}

std::unique_ptr<Reader> Reader::open(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return nullptr;
        fail(path);
    }
    return std::unique_ptr<Reader>(new Reader(fd, path));
}

Reader::Reader(int fd, QString path)
    : m_fd(fd)
    , m_path(std::move(path))
{
}

Reader::~Reader()
{
    ::close(m_fd);
}

qsizetype readFully(int fd, char* out, qsizetype size)
{
    qsizetype done = 0;
    // Asked for 10 bytes, reads of 6 and 4 give 10, while 6 and then 0 at the file's end give 6.
    while (done < size) {
        const ssize_t got = ::read(fd, out + done, size_t(size - done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

qsizetype Reader::read(char* out, qsizetype size)
{
    const qsizetype done = readFully(m_fd, out, size);
    if (done < 0)
        fail(m_path);
    return done;
}

void makeFolder(const QString& path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString built;
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        built += QLatin1Char('/') + part;
        const QByteArray name = QFile::encodeName(built);
        if (::mkdir(name.constData(), 0700) == 0) {
            // mkdir's mode passes through the umask; make it exact.
            if (::chmod(name.constData(), 0700) != 0)
                fail(built);
        } else if (errno != EEXIST) {
            fail(built);
        }
    }
    // EEXIST above also passes for a plain file of that name, so the last part is checked here.
    // stat() follows links: a link to a folder is accepted.
    struct stat info {};
    if (::stat(QFile::encodeName(absolute).constData(), &info) != 0)
        fail(absolute);
    if (!S_ISDIR(info.st_mode))
        fail(absolute, ENOTDIR);
}

void move(const QString& from, const QString& to, Folder folder)
{
    // A rename does not copy: between two file systems it fails with EXDEV. The error names the
    // target even when the source is what is missing.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        fail(to);
    if (folder == Folder::sync)
        syncFolder(QFileInfo(to).absolutePath());
}

void restrict(const QString& path)
{
    if (::chmod(QFile::encodeName(path).constData(), 0600) != 0)
        fail(path);
}

void remove(const QString& path)
{
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        fail(path);
}

void removeFolder(const QString& path)
{
    QDir dir(path);
    if (!dir.exists())
        return;
    // removeRecursively() tells only success or failure, so each failure is reported under the
    // fixed code EACCES.
    if (!dir.removeRecursively())
        fail(path, EACCES);
}

} // namespace PrivateFile

} // namespace kestrovalen
