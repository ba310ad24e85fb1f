#pragma once

#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>

namespace kestrovalen::server {

// Counts changes to the files directly in a folder (the database and its
// log), made by this process or by any other, such as an administrator's
// command run beside the server. Asking costs one non-blocking read and
// touches neither the files nor the database.
class ChangeWatch {
public:
    explicit ChangeWatch(const QString& folder);
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // How many changes were seen so far, every change written before the
    // call included; absent when the folder cannot be watched, and then
    // nothing may be taken as unchanged.
    [[nodiscard]] std::optional<uint64_t> changes();

private:
    int m_fd = -1;
    std::mutex m_mutex;
    uint64_t m_changes = 0;
    bool m_lost = false;
};

} // namespace kestrovalen::server
