/*
 * Keeps blobs as files under random hex names, each in a subfolder named after the first two
 * digits. New bytes go into a temporary file and are hashed on the way; keep() syncs that file,
 * renames it to its final name and syncs the subfolder, so no half-written blob appears under a
 * valid name. Reads go through a Reader that owns its descriptor. Which blobs are still in use is
 * not recorded here: collectGarbage() deletes what its caller does not list.
 */
#include "server/BlobStore.h"

#include "kit/crypto/SecretBytes.h"
#include "kit/crypto/Sha256.h"
#include "kit/storage/FileError.h"
#include "kit/storage/PrivateFile.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrovalen::server {

namespace {

constexpr size_t nameLength = 32;
constexpr char tempPrefix[] = ".tmp-";

[[noreturn]] void failWith(const char* what)
{
    throw std::runtime_error(std::string("blob store: ") + what + ": " + std::strerror(errno));
}

void syncFolder(const std::string& folder)
{
    try {
        PrivateFile::syncFolder(QFile::decodeName(folder.c_str()));
    } catch (const FileError& error) {
        // failWith() takes its text from errno, so the caught error's code is put back there
        // first.
        errno = error.systemError();
        failWith("sync folder");
    }
}

void makeFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        failWith("create folder");
}

} // namespace

BlobStore::BlobStore(const QString& folder)
    : m_folder(folder.toStdString())
{
    makeFolder(m_folder);
}

bool BlobStore::isValidName(std::string_view name)
{
    if (name.size() != nameLength)
        return false;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::string BlobStore::pathOf(std::string_view name) const
{
    // Only lowercase hex passes, so a name can hold neither a slash nor dots and the path stays
    // inside the store. A name starting "ab12" lies in subfolder "ab".
    if (!isValidName(name))
        throw std::logic_error("blob store: invalid blob name");
    return m_folder + '/' + std::string(name.substr(0, 2)) + '/' + std::string(name);
}

BlobStore::Stored BlobStore::write(std::string_view bytes)
{
    Incoming incoming(*this);
    incoming.append(bytes.data(), bytes.size());
    (void)incoming.sha256();
    return incoming.keep();
}

struct BlobStore::Incoming::Hash {
    Sha256 sha;
};

// 16 random bytes give the 32 hex digits of a valid name.
BlobStore::Incoming::Incoming(const BlobStore& store)
    : m_name(secureRandomBytes(nameLength / 2).toHex().toStdString())
    , m_hash(std::make_unique<Hash>())
{
    m_folder = store.m_folder + '/' + m_name.substr(0, 2);
    makeFolder(m_folder);
    m_temp = m_folder + '/' + tempPrefix + m_name;
    m_fd = ::open(m_temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_fd < 0)
        failWith("create");
}

BlobStore::Incoming::~Incoming()
{
    // A descriptor still open means keep() was not reached, so the temporary file goes.
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(m_temp.c_str());
    }
}

void BlobStore::Incoming::append(const char* data, size_t size)
{
    if (m_fd < 0)
        throw std::logic_error("blob store: append after keep");
    m_hash->sha.update(QByteArrayView(data, qsizetype(size)));
    size_t written = 0;
    // A write may take fewer bytes than asked; the loop continues from where it stopped.
    while (written < size) {
        const ssize_t n = ::write(m_fd, data + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failWith("write");
        written += size_t(n);
    }
    m_size += int64_t(size);
}

std::string BlobStore::Incoming::sha256()
{
    // The digest is fixed by the first call, so every append must come before it.
    if (m_digest.empty())
        m_digest = m_hash->sha.finish().toHex().toStdString();
    return m_digest;
}

std::string BlobStore::Incoming::readAll() const
{
    std::string out;
    // The Reader closes what it is given, hence the duplicate: m_fd stays open for keep().
    Reader reader(::dup(m_fd), m_size);
    if (!reader.read(0, size_t(m_size), &out))
        failWith("read");
    return out;
}

BlobStore::Stored BlobStore::Incoming::keep()
{
    Stored stored {m_name, m_size, sha256()};
    const int fd = m_fd;
    // From here the destructor does nothing, so the failure paths below remove the temporary file
    // themselves.
    m_fd = -1;
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int saved = errno;
        ::unlink(m_temp.c_str());
        errno = saved;
        failWith("sync");
    }
    if (::rename(m_temp.c_str(), (m_folder + '/' + m_name).c_str()) != 0) {
        const int saved = errno;
        ::unlink(m_temp.c_str());
        errno = saved;
        failWith("rename");
    }
    // The rename is an entry in the folder; without this sync a crash could lose it.
    syncFolder(m_folder);
    return stored;
}

BlobStore::Reader::~Reader()
{
    ::close(m_fd);
}

bool BlobStore::Reader::read(int64_t offset, size_t length, std::string* out) const
{
    out->resize(length);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(m_fd, out->data() + done, length - done, off_t(offset + int64_t(done)));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended early: a range that is not there in full fails.
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

long BlobStore::Reader::sendTo(int socket, int64_t offset, size_t length) const
{
    // sendfile advances this local copy, not the descriptor's own offset. It may send less than
    // asked, so the caller must go by the returned count.
    off_t position = off_t(offset);
    return long(::sendfile(socket, m_fd, &position, length));
}

std::shared_ptr<BlobStore::Reader> BlobStore::open(const std::string& name) const
{
    const int fd = ::open(pathOf(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<Reader>(fd, int64_t(info.st_size));
}

void BlobStore::remove(const std::string& name) const
{
    // A blob already gone counts as removed.
    if (::unlink(pathOf(name).c_str()) != 0 && errno != ENOENT)
        failWith("remove");
}

void BlobStore::collectGarbage(const std::set<std::string>& referenced) const
{
    DIR* top = ::opendir(m_folder.c_str());
    if (!top)
        failWith("list");
    while (const dirent* shard = ::readdir(top)) {
        const std::string shardName = shard->d_name;
        // "." drops out by its length, but ".." has two characters and needs its own test.
        if (shardName.size() != 2 || shardName == "..")
            continue;
        const std::string folder = m_folder + '/' + shardName;
        DIR* inner = ::opendir(folder.c_str());
        if (!inner)
            continue;
        while (const dirent* entry = ::readdir(inner)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            // Temporary files go whatever the caller lists, even one still being written, whose
            // keep() would then fail at the rename. Other names that are not valid blob names
            // stay.
            const bool leftover = name.rfind(tempPrefix, 0) == 0;
            if (leftover || (isValidName(name) && !referenced.count(name)))
                ::unlink((folder + '/' + name).c_str());
        }
        ::closedir(inner);
    }
    ::closedir(top);
}

} // namespace kestrovalen::server
