#include "server/BlobStore.h"

#include "kit/crypto/SecretBytes.h"
#include "kit/crypto/Sha256.h"
#include "kit/storage/FileError.h"
#include "kit/storage/PrivateFile.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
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
    if (!isValidName(name))
        throw std::logic_error("blob store: invalid blob name");
    return m_folder + '/' + std::string(name.substr(0, 2)) + '/' + std::string(name);
}

BlobStore::Stored BlobStore::write(std::string_view bytes)
{
    Stored stored;
    stored.name = secureRandomBytes(nameLength / 2).toHex().toStdString();
    stored.size = int64_t(bytes.size());
    stored.sha256 = Sha256::hex(QByteArrayView(bytes.data(), qsizetype(bytes.size()))).toStdString();

    const std::string folder = m_folder + '/' + stored.name.substr(0, 2);
    makeFolder(folder);
    const std::string temp = folder + '/' + tempPrefix + stored.name;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        failWith("create");
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int saved = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            errno = saved;
            failWith("write");
        }
        written += size_t(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        failWith("sync");
    }
    if (::rename(temp.c_str(), pathOf(stored.name).c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        failWith("rename");
    }
    syncFolder(folder);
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
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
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
            const bool leftover = name.rfind(tempPrefix, 0) == 0;
            if (leftover || (isValidName(name) && !referenced.count(name)))
                ::unlink((folder + '/' + name).c_str());
        }
        ::closedir(inner);
    }
    ::closedir(top);
}

} // namespace kestrovalen::server
