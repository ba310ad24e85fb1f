#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kestrovalen::server {

// A folder of opaque files (item blobs, inbox messages, shares). Every file
// name is made here from random bytes and kept in the database; no name ever
// comes from a request.
class BlobStore {
public:
    explicit BlobStore(const QString& folder);

    struct Stored {
        std::string name;
        int64_t size = 0;
        std::string sha256; // lower-case hex
    };

    // Writes the bytes under a new name, durably: private from the first
    // byte, flushed, then renamed into place and the folder flushed.
    [[nodiscard]] Stored write(std::string_view bytes);

    // A file that arrives in pieces (a request body) under a temporary name,
    // private from the first byte; removed again unless kept.
    class Incoming {
    public:
        explicit Incoming(const BlobStore& store);
        ~Incoming();
        Incoming(const Incoming&) = delete;
        Incoming& operator=(const Incoming&) = delete;

        // Throws std::runtime_error when the disk refuses.
        void append(const char* data, size_t size);
        [[nodiscard]] int64_t size() const { return m_size; }
        // Lower-case hex of everything appended; call once, at the end.
        [[nodiscard]] std::string sha256();
        // The whole file, for bodies that are read as a value.
        [[nodiscard]] std::string readAll() const;
        // Flushed, renamed into place and the folder flushed.
        [[nodiscard]] Stored keep();

    private:
        struct Hash;
        std::string m_folder;
        std::string m_name;
        std::string m_temp;
        int m_fd = -1;
        int64_t m_size = 0;
        std::unique_ptr<Hash> m_hash;
        std::string m_digest;
    };

    // An open file for streaming an answer; absent when the file is gone.
    class Reader {
    public:
        explicit Reader(int fd, int64_t size) : m_fd(fd), m_size(size) { }
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        int64_t size() const { return m_size; }
        // Reads up to length bytes at offset; false on a read error.
        [[nodiscard]] bool read(int64_t offset, size_t length, std::string* out) const;
        // Sends up to length bytes at offset straight to a socket, as
        // sendfile(2) does: the count sent, or -1 with errno.
        [[nodiscard]] long sendTo(int socket, int64_t offset, size_t length) const;

    private:
        int m_fd;
        int64_t m_size;
    };
    [[nodiscard]] std::shared_ptr<Reader> open(const std::string& name) const;

    // Removing a file that is already gone is not an error.
    void remove(const std::string& name) const;

    // Deletes leftovers of interrupted writes and files no row names.
    void collectGarbage(const std::set<std::string>& referenced) const;

    [[nodiscard]] static bool isValidName(std::string_view name);

private:
    [[nodiscard]] std::string pathOf(std::string_view name) const;

    std::string m_folder;
};

} // namespace kestrovalen::server
